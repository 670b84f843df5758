// The decryption library stand-in (libQuillet.so): opens the tuning files sealed by
// tools/quillet-seal. The key comes from "/vendor/etc/camera/orvane_tuning.key" under the same
// device root as the library itself, found from the library's own location
// (<root>/vendor/lib64/libQuillet.so).
#include <dlfcn.h>
#include <new>
#include <string>
#include <vector>

#include "android/android_platform.h"
#include "quillet_format.h"

namespace {
constexpr const char* kTag = "Quillet";
// The slash at the end lets the text after a match be read as the bare file name.
constexpr const char* kLibDir = "/vendor/lib64/";
constexpr const char* kKeyPath = "/vendor/etc/camera/orvane_tuning.key";

// Asks the loader which object holds this very function, then cuts that path before the library
// directory. A library at "/tmp/dev/vendor/lib64/libQuillet.so" gives "/tmp/dev"; one at
// "/vendor/lib64/libQuillet.so" gives an empty root, which still counts as success and leaves the
// key path absolute.
bool DeviceRootOfLibrary(std::string* root)
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&DeviceRootOfLibrary), &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    std::string self(info.dli_fname);
    // The last match is taken because the root may itself contain the same directory names. A
    // further slash after it means a subdirectory such as "/vendor/lib64/hw/", which is refused.
    size_t at = self.rfind(kLibDir);
    if (at == std::string::npos || self.find('/', at + std::string(kLibDir).size()) != std::string::npos) {
        return false;
    }
    *root = self.substr(0, at);
    return true;
}

bool Refuse(const char* what, const char* path)
{
    __android_log_print(6, kTag, "DecryptFile refused %s: %s", path, what);
    return false;
}
}  // namespace

// The buffer is allocated with new unsigned char[] and released by the caller with delete[].
extern "C" __attribute__((visibility("default"))) bool DecryptFile(const char* moduleName, const char* path,
                                                                    unsigned char** buffer, unsigned int* size)
{
    // Both outputs are cleared before the argument checks, so a refusal leaves null and 0 in
    // whichever of them the caller passed.
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (size != nullptr) {
        *size = 0;
    }
    if (moduleName == nullptr || path == nullptr || buffer == nullptr || size == nullptr) {
        return Refuse("null argument", path ? path : "(null)");
    }
    if (!QuilletInit()) {
        return Refuse("crypto library unavailable", path);
    }
    std::string root;
    if (!DeviceRootOfLibrary(&root)) {
        return Refuse("library not under a device root", path);
    }
    QuilletKey key;
    if (!QuilletReadKeyFile(root + kKeyPath, &key)) {
        return Refuse("no usable key file", path);
    }
    std::vector<unsigned char> sealed;
    if (!QuilletReadFile(path, kQuilletMaxPlainBytes + kQuilletHeaderBytes + kQuilletTagBytes, &sealed)) {
        // Once the key is loaded, every way out has to wipe it first.
        QuilletWipe(key.bytes, sizeof(key.bytes));
        return Refuse("file unreadable or too large", path);
    }
    long plainSize = QuilletPlainSize(sealed.data(), sealed.size());
    if (plainSize < 0) {
        QuilletWipe(key.bytes, sizeof(key.bytes));
        return Refuse("not a sealed tuning file", path);
    }
    // A sealed empty file has plain size 0 but still gets one byte, so success hands back a
    // non-null buffer. The nothrow form turns lack of memory into a refusal instead of an
    // exception crossing the C interface.
    unsigned char* plain = new (std::nothrow) unsigned char[plainSize > 0 ? plainSize : 1];
    bool opened = plain != nullptr && QuilletOpen(key, moduleName, sealed.data(), sealed.size(), plain);
    // Wiped before the result is looked at, which covers success and failure alike.
    QuilletWipe(key.bytes, sizeof(key.bytes));
    if (!opened) {
        delete[] plain;
        return Refuse("authentication failed", path);
    }
    *buffer = plain;
    *size = static_cast<unsigned int>(plainSize);
    return true;
}
