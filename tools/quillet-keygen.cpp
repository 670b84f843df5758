// Writes a new key file for the decryption stand-in: 64 hexadecimal digits, mode 0600.
//   quillet-keygen [--force] KEYFILE
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "quillet_format.h"

int main(int argc, char** argv)
{
    bool force = false;
    const char* out = nullptr;
    // An unknown option or a second path clears the output and ends the loop, so both reach the
    // usage message: for "a b", out becomes a, then b resets it to null.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (out == nullptr && argv[i][0] != '-') {
            out = argv[i];
        } else {
            out = nullptr;
            break;
        }
    }
    if (out == nullptr) {
        fprintf(stderr, "usage: %s [--force] KEYFILE\n", argv[0]);
        return 2;
    }
    struct stat info;
    // Without --force an existing path is refused before any key is made, so a key still in use is
    // not overwritten by accident.
    if (!force && stat(out, &info) == 0) {
        fprintf(stderr, "%s exists; use --force to replace it\n", out);
        return 1;
    }
    if (!QuilletInit()) {
        fprintf(stderr, "crypto library unavailable\n");
        return 1;
    }
    QuilletKey key;
    QuilletNewKey(&key);
    std::string text = "# tuning-file key for libQuillet.so\n" + QuilletFormatKey(key) + "\n";
    QuilletWipe(key.bytes, sizeof(key.bytes));
    bool ok = QuilletWriteFile(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
    // Wiped before ok is tested, so the text holding the key digits is cleared whether or not the
    // write succeeded.
    QuilletWipe(&text[0], text.size());
    if (!ok) {
        fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    return 0;
}
