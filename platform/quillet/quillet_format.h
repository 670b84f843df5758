// The sealed tuning-file format of the decryption stand-in, shared by the library and the tools.
//
// A sealed file is a 32-byte header followed by the XChaCha20-Poly1305 ciphertext of the plain
// file and its 16-byte tag. Header: magic "QLTF", version 1, three zero bytes, the 24-byte nonce.
// The header and the module name ("ORVANE") are authenticated with the text, so a file sealed
// for another module, with another key, altered or cut short is refused.
//
// A key file holds the 32-byte key as 64 hexadecimal digits; blank lines and lines starting with
// '#' are ignored.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

constexpr size_t kQuilletKeyBytes = 32;
constexpr size_t kQuilletHeaderBytes = 32;
constexpr size_t kQuilletTagBytes = 16;
constexpr unsigned char kQuilletVersion = 1;
// Largest plain file accepted (the size travels as a 32-bit count).
constexpr size_t kQuilletMaxPlainBytes = 64u << 20;

struct QuilletKey {
    unsigned char bytes[kQuilletKeyBytes];
};

// Must be called before anything else; false when the crypto library cannot start.
bool QuilletInit();

bool QuilletParseKey(const std::string& text, QuilletKey* key);
bool QuilletReadKeyFile(const std::string& path, QuilletKey* key);
std::string QuilletFormatKey(const QuilletKey& key);
void QuilletNewKey(QuilletKey* key);
void QuilletWipe(void* data, size_t size);

bool QuilletSeal(const QuilletKey& key, const char* module, const unsigned char* plain, size_t plainSize,
                 std::vector<unsigned char>* sealed);
// The plain size a sealed image holds, or -1 when its header or size is not ours.
long QuilletPlainSize(const unsigned char* sealed, size_t sealedSize);
// Opens a sealed image into plain (QuilletPlainSize bytes); false, plain wiped, on any refusal.
bool QuilletOpen(const QuilletKey& key, const char* module, const unsigned char* sealed, size_t sealedSize,
                 unsigned char* plain);

// Whole-file helpers; false on any error. A private file is written 0600 whatever the mode of the
// file it replaces.
bool QuilletReadFile(const std::string& path, size_t maxSize, std::vector<unsigned char>* data);
bool QuilletWriteFile(const std::string& path, const unsigned char* data, size_t size, bool privateMode);
