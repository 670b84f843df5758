// Seals a plain tuning file for the decryption stand-in.
//   quillet-seal [--module NAME] KEYFILE PLAIN.xml SEALED.xml
// The module name defaults to "ORVANE", the one the library asks for.
#include <cstdio>
#include <cstring>
#include <vector>

#include "quillet_format.h"

int main(int argc, char** argv)
{
    const char* module = "ORVANE";
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        // The i + 1 < argc test keeps argv[++i] on a real argument; if the option is repeated, the
        // last name wins.
        if (strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
            module = argv[++i];
        } else {
            files.push_back(argv[i]);
        }
    }
    // Position decides the role: files[0] is the key, files[1] the plain input and files[2] the
    // sealed output.
    if (files.size() != 3) {
        fprintf(stderr, "usage: %s [--module NAME] KEYFILE PLAIN SEALED\n", argv[0]);
        return 2;
    }
    if (!QuilletInit()) {
        fprintf(stderr, "crypto library unavailable\n");
        return 1;
    }
    QuilletKey key;
    if (!QuilletReadKeyFile(files[0], &key)) {
        fprintf(stderr, "%s: not a key file (64 hexadecimal digits)\n", files[0]);
        return 1;
    }
    std::vector<unsigned char> plain;
    if (!QuilletReadFile(files[1], kQuilletMaxPlainBytes, &plain)) {
        fprintf(stderr, "%s: unreadable or larger than %zu bytes\n", files[1], kQuilletMaxPlainBytes);
        // Once the key has been read, an early return has to wipe it first.
        QuilletWipe(key.bytes, sizeof(key.bytes));
        return 1;
    }
    std::vector<unsigned char> sealed;
    bool ok = QuilletSeal(key, module, plain.data(), plain.size(), &sealed);
    // Sealing was the key's last use, so it is wiped before the result is examined, covering
    // success and failure alike.
    QuilletWipe(key.bytes, sizeof(key.bytes));
    // The || skips the write when sealing failed, so the output path is then left alone.
    if (!ok || !QuilletWriteFile(files[2], sealed.data(), sealed.size(), false)) {
        fprintf(stderr, "cannot seal %s into %s\n", files[1], files[2]);
        return 1;
    }
    return 0;
}
