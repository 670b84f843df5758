/*
 * Seals and opens small files with libsodium's XChaCha20-Poly1305, and reads and writes the key
 * and data files around that. Sealing lays down the header, draws a nonce into it, then encrypts
 * with the header and module name as associated data. Opening checks size and header first,
 * rebuilds the same associated data from the sealed bytes and decrypts, so both sides must build
 * it identically. No state is kept here apart from libsodium's own, which QuilletInit has to set
 * up first.
 */
#include "quillet_format.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr unsigned char kMagic[4] = {'Q', 'L', 'T', 'F'};
constexpr size_t kNonceOffset = 8;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// With 8 bytes before it and 24 of its own, the nonce ends exactly where the ciphertext starts, at
// 32. These checks stop the build if the format's constants and libsodium's sizes drift apart.
static_assert(kNonceOffset + kNonceBytes == kQuilletHeaderBytes, "header layout");
static_assert(kQuilletKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "key size");
static_assert(kQuilletTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES, "tag size");

// Associated data: the header, then the module name.
std::vector<unsigned char> AssociatedData(const unsigned char* header, const char* module)
{
    // The terminator is left out, so "ORVANE" gives 32 + 6 = 38 bytes. The header's fixed length
    // makes a separator unnecessary.
    const size_t moduleSize = strlen(module);
    std::vector<unsigned char> data(kQuilletHeaderBytes + moduleSize);
    memcpy(data.data(), header, kQuilletHeaderBytes);
    memcpy(data.data() + kQuilletHeaderBytes, module, moduleSize);
    return data;
}

// Gives 0 to 15, or -1 for any other character, so callers need only test the sign.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
}  // namespace

bool QuilletInit()
{
    // sodium_init returns 1 when it has already run, so repeated calls succeed too; only a
    // negative result is failure.
    return sodium_init() >= 0;
}

void QuilletWipe(void* data, size_t size)
{
    // Unlike a plain memset, this is not dropped by the optimiser when the memory is not read
    // again.
    sodium_memzero(data, size);
}

// Joins the trimmed text of all key lines before decoding, so the 64 digits may be split over
// several lines. Blanks inside a line are kept and make the key invalid.
bool QuilletParseKey(const std::string& text, QuilletKey* key)
{
    std::string digits;
    size_t lineStart = 0;
    // Using <= also admits a last line without a newline; stepping past its end then makes
    // lineStart exceed the size and ends the loop.
    while (lineStart <= text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] != '#') {
            size_t last = line.find_last_not_of(" \t\r");
            digits += line.substr(first, last - first + 1);
        }
        lineStart = lineEnd + 1;
    }
    // The length is settled first, since the loop indexes two digits per byte without further
    // checks.
    bool ok = digits.size() == 2 * kQuilletKeyBytes;
    for (size_t i = 0; ok && i < kQuilletKeyBytes; ++i) {
        int high = HexValue(digits[2 * i]);
        int low = HexValue(digits[2 * i + 1]);
        ok = high >= 0 && low >= 0;
        // "3f" becomes (3 << 4) | 15 = 63. A bad digit stores 0 and stops the loop.
        key->bytes[i] = static_cast<unsigned char>(ok ? (high << 4) | low : 0);
    }
    QuilletWipe(&digits[0], digits.size());
    if (!ok) {
        // Bytes decoded before the bad digit must not remain in the caller's key.
        QuilletWipe(key->bytes, sizeof(key->bytes));
    }
    return ok;
}

bool QuilletReadKeyFile(const std::string& path, QuilletKey* key)
{
    std::vector<unsigned char> data;
    // 4096 bytes leaves ample room for 64 digits and comment lines.
    if (!QuilletReadFile(path, 4096, &data)) {
        return false;
    }
    std::string text(data.begin(), data.end());
    QuilletWipe(data.data(), data.size());
    bool ok = QuilletParseKey(text, key);
    QuilletWipe(&text[0], text.size());
    return ok;
}

// The inverse of QuilletParseKey: lower-case digits, high half first, with no newline. The result
// is key text, which the caller has to wipe.
std::string QuilletFormatKey(const QuilletKey& key)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : key.bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

void QuilletNewKey(QuilletKey* key)
{
    crypto_aead_xchacha20poly1305_ietf_keygen(key->bytes);
}

bool QuilletSeal(const QuilletKey& key, const char* module, const unsigned char* plain, size_t plainSize,
                 std::vector<unsigned char>* sealed)
{
    if (module == nullptr || sealed == nullptr || (plain == nullptr && plainSize > 0) ||
        plainSize > kQuilletMaxPlainBytes) {
        return false;
    }
    // The zero fill also supplies header bytes 5 to 7, which QuilletPlainSize requires to be zero.
    // A 100-byte plain file takes 32 + 100 + 16 = 148 bytes.
    sealed->assign(kQuilletHeaderBytes + plainSize + kQuilletTagBytes, 0);
    unsigned char* header = sealed->data();
    memcpy(header, kMagic, sizeof(kMagic));
    header[4] = kQuilletVersion;
    // A nonce must not repeat under one key; 24 random bytes make that negligible without a
    // counter. It has to be drawn before the associated data copies the header.
    randombytes_buf(header + kNonceOffset, kNonceBytes);
    std::vector<unsigned char> ad = AssociatedData(header, module);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(header + kQuilletHeaderBytes, &written, plain, plainSize, ad.data(),
                                               ad.size(), nullptr, header + kNonceOffset, key.bytes);
    return written == plainSize + kQuilletTagBytes;
}

// Checks form only, without the key: a file that passes may still fail authentication in
// QuilletOpen. The minimum of 48 bytes is tested first so that the subtraction cannot wrap.
long QuilletPlainSize(const unsigned char* sealed, size_t sealedSize)
{
    if (sealed == nullptr || sealedSize < kQuilletHeaderBytes + kQuilletTagBytes ||
        sealedSize - kQuilletHeaderBytes - kQuilletTagBytes > kQuilletMaxPlainBytes) {
        return -1;
    }
    if (memcmp(sealed, kMagic, sizeof(kMagic)) != 0 || sealed[4] != kQuilletVersion || sealed[5] != 0 ||
        sealed[6] != 0 || sealed[7] != 0) {
        return -1;
    }
    return static_cast<long>(sealedSize - kQuilletHeaderBytes - kQuilletTagBytes);
}

bool QuilletOpen(const QuilletKey& key, const char* module, const unsigned char* sealed, size_t sealedSize,
                 unsigned char* plain)
{
    long plainSize = QuilletPlainSize(sealed, sealedSize);
    if (plainSize < 0 || module == nullptr || plain == nullptr) {
        return false;
    }
    std::vector<unsigned char> ad = AssociatedData(sealed, module);
    unsigned long long opened = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &opened, nullptr, sealed + kQuilletHeaderBytes,
                                                        sealedSize - kQuilletHeaderBytes, ad.data(), ad.size(),
                                                        sealed + kNonceOffset, key.bytes);
    // The tag covers ciphertext, header and module name, so a change to any of them gives a
    // nonzero rc. The wipe keeps unauthenticated bytes from the caller.
    if (rc != 0 || opened != static_cast<unsigned long long>(plainSize)) {
        QuilletWipe(plain, static_cast<size_t>(plainSize));
        return false;
    }
    return true;
}

bool QuilletReadFile(const std::string& path, size_t maxSize, std::vector<unsigned char>* data)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    // The size limit applies before anything is allocated, and a negative size becomes huge in the
    // cast and is refused.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<unsigned long long>(info.st_size) <= maxSize;
    if (ok) {
        data->resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (ok && done < data->size()) {
            ssize_t n = read(fd, data->data() + done, data->size() - done);
            // Short reads continue from where they stopped; 0 means the file shrank below its
            // measured size, and that fails like an error.
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
        // A file that grew while being read is not taken either.
        unsigned char extra;
        ok = ok && read(fd, &extra, 1) == 0;
    }
    close(fd);
    return ok;
}

namespace {

// Takes over the descriptor and closes it whatever happens, so callers must not close it again.
bool WriteAll(int fd, const unsigned char* data, size_t size)
{
    size_t done = 0;
    bool ok = true;
    while (ok && done < size) {
        ssize_t n = write(fd, data + done, size - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // close comes first in the expression so that it runs even after a failed write; its own error
    // counts as failure too.
    return (close(fd) == 0) && ok;
}

}  // namespace

bool QuilletWriteFile(const std::string& path, const unsigned char* data, size_t size, bool privateMode)
{
    if (!privateMode) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return fd >= 0 && WriteAll(fd, data, size);
    }
    // An existing file keeps its mode through open(O_TRUNC), and whoever holds it open would read
    // the new bytes: write a fresh 0600 file beside it and move it over the old one.
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the X's in place, so temp then holds the real name for the rename and
    // unlink below. Sharing the target's directory keeps the rename within one file system.
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    if (ok) {
        ok = WriteAll(fd, data, size);
    } else {
        // Only this branch closes here, as WriteAll has not taken the descriptor.
        close(fd);
    }
    // rename swaps the file in one step: readers see the old content or the complete new one. On
    // any failure the old file stays and the temporary one is removed.
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}
