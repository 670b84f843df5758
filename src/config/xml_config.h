// One tuning file as a parsed XML document, and lookups by key path with caller defaults.
// A key is a slash-separated element path that starts with the root element itself
// ("/Config/GAMMA/params"); only element text is read, never attributes. The file is stored
// encrypted and decrypted in memory by the outside library "/vendor/lib64/libQuillet.so"
// (under the device root), unless "vendor.orvane.debug.donotdecrypt" is 1.
#pragma once
#include <memory>
#include <tinyxml2.h>

// Entry point of the decryption library. The buffer it hands out is allocated with
// new unsigned char[] and released by the caller with delete[]; the text need not be
// zero-terminated.
using DecryptFileFn = bool (*)(const char* moduleName, const char* path, unsigned char** buffer,
                               unsigned int* size);

constexpr const char* kDecryptLibPath = "/vendor/lib64/libQuillet.so";  // under the device root
constexpr const char* kDecryptSymbol = "DecryptFile";
constexpr const char* kDecryptModule = "ORVANE";
constexpr int kXmlPathMax = 256;  // loadedPath bytes, terminator included

class CXmlConfig {
public:
    CXmlConfig();
    ~CXmlConfig() = default;
    CXmlConfig(const CXmlConfig&) = delete;
    CXmlConfig& operator=(const CXmlConfig&) = delete;

    // True when a document is available for lookups, and also when the file could not be
    // decrypted: then nothing is loaded and every lookup yields its default.
    bool LoadConfig(const char* path);
    // Runs the outside decryption; buffer owns what the library handed out (null on failure).
    bool DoDecryptFile(const char* path, std::shared_ptr<unsigned char[]>& buffer, unsigned int& size);

    // The element named by a key path, or null.
    const tinyxml2::XMLElement* FindNode(const char* path) const;

    // Leading number of the text ("%d" / "%f"); the default when absent or not a number.
    int GetInt(const char* path, int defaultValue) const;
    float GetFloat(const char* path, float defaultValue) const;
    // The text as stored (whitespace kept), null for an element without text; the default when
    // the key is absent. Valid while this object lives.
    const char* GetString(const char* path, const char* defaultValue) const;
    // Reads `count` whitespace-separated numbers with stream extraction: values beyond the text
    // keep what they held, a bad token stores 0 and stops. False (values untouched) when the key
    // is absent or has no text.
    bool GetIntArray(const char* path, int* values, int count) const;
    bool GetFloatArray(const char* path, float* values, int count) const;

private:
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* rootElement;
    char loadedPath[kXmlPathMax];
};
