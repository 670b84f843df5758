/*
 * Loads one XML tuning file and answers lookups by key path. LoadConfig obtains the text, either
 * plainly from disk or through DoDecryptFile, parses it into document and keeps the first element
 * as the root. FindNode then walks from that root, and the getters all go through it and convert
 * the element's text. A null root is the shared "nothing loaded" state: FindNode finds nothing, so
 * the getters fall back to their defaults or report false.
 */
#include "config/xml_config.h"

#include <cstring>
#include <dlfcn.h>
#include <sstream>
#include <string>

#include "common/device_root.h"
#include "common/log.h"
#include "common/securec.h"

namespace {
constexpr size_t kFindNodeWorkSize = 255;  // usable key length: 254 characters

// The text of an element whose first child is a text node, else null.
const char* ElementText(const tinyxml2::XMLElement* element)
{
    // tinyxml2 owns the returned text, so it lasts only until the document is parsed again or
    // destroyed.
    return element ? element->GetText() : nullptr;
}

bool NameEquals(const tinyxml2::XMLElement* element, const char* component, size_t length)
{
    // The component is a slice of the key without a terminator, hence the length test before
    // memcmp: "GAMMA" must not match "GAMMA2". An empty component matches nothing, so "/Config/"
    // and "//Config" both yield null.
    const char* name = element->Name();
    return length > 0 && name != nullptr && strlen(name) == length && memcmp(name, component, length) == 0;
}

template <typename T>
bool ReadArray(const char* text, T* values, int count)
{
    if (text == nullptr || (values == nullptr && count > 0)) {
        return false;
    }
    // For an int array with count 3, the text "3 x 5" stores 3, then 0 for the bad token, and
    // leaves values[2] alone because a failed stream ignores further extraction. The result is
    // still true.
    std::istringstream stream{std::string(text)};
    for (int i = 0; i < count; ++i) {
        stream >> values[i];
    }
    return true;
}
}  // namespace

// The first argument makes tinyxml2 translate entities such as &lt; in the text.
CXmlConfig::CXmlConfig() : document(true, tinyxml2::PRESERVE_WHITESPACE), rootElement(nullptr)
{
    memset_s(loadedPath, sizeof(loadedPath), 0, sizeof(loadedPath));
}

bool CXmlConfig::DoDecryptFile(const char* path, std::shared_ptr<unsigned char[]>& buffer, unsigned int& size)
{
    const std::string libPath = DevicePath(kDecryptLibPath);
    // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load and not
    // the later call.
    void* handle = dlopen(libPath.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        LOGE("Fatal Error: load %s Failed, %s!", libPath.c_str(), dlerror());
        return false;
    }
    auto decrypt = reinterpret_cast<DecryptFileFn>(dlsym(handle, kDecryptSymbol));
    if (decrypt == nullptr) {
        LOGE("%s(), failed to load sym %s : %s", "DoDecryptFile", kDecryptSymbol, dlerror());
        dlclose(handle);
        return false;
    }
    // Starts null so that buffer ends up empty if the library hands nothing out.
    unsigned char* plain = nullptr;
    bool result = decrypt(kDecryptModule, path, &plain, &size);
    if (!result) {
        LOGE("DecryptFile %s Failed!,", path);
    }
    // Both sides are ours: the library allocates with new[], so the array delete releases it.
    buffer.reset(plain);
    dlclose(handle);
    return result;
}

bool CXmlConfig::LoadConfig(const char* path)
{
    // At most 255 characters pass, which leaves room for the terminator when the path is copied
    // into loadedPath.
    if (path == nullptr || strlen(path) > kXmlPathMax - 1) {
        return false;
    }
    // The root belongs to document, whose nodes the next parse deletes, so the pointer is dropped
    // first. A load that fails later then leaves no dangling root behind.
    rootElement = nullptr;
    if (strcmp(path, loadedPath) == 0) {
        return false;
    }
    int doNotDecrypt = 0;
    GetIntProperty(&doNotDecrypt, "vendor.orvane.debug.donotdecrypt");
    LOGI("doNotDecryptToORVANE=%d", doNotDecrypt);

    if (doNotDecrypt == 1) {
        if (document.LoadFile(path) != tinyxml2::XML_SUCCESS) {
            return false;
        }
    } else {
        std::shared_ptr<unsigned char[]> buffer;
        unsigned int size = 0;
        if (!DoDecryptFile(path, buffer, size)) {
            LOGE("DecryptFile %s Failed!", path);
            buffer.reset();
            return true;  // nothing loaded: every lookup yields its default
        }
        // Parse copies the text into the document, so the decrypted buffer can be released at
        // once, even though GetString later hands out pointers to text. An empty result counts as
        // a parse error.
        tinyxml2::XMLError parsed = document.Parse(reinterpret_cast<const char*>(buffer.get()), size);
        buffer.reset();
        if (parsed != tinyxml2::XML_SUCCESS) {
            return false;
        }
    }
    // Skips a leading XML declaration or comments, so the root is the first real element.
    rootElement = document.FirstChildElement();
    if (rootElement == nullptr) {
        memset_s(loadedPath, sizeof(loadedPath), 0, sizeof(loadedPath));
        return false;
    }
    strcpy_s(loadedPath, sizeof(loadedPath), path);
    return true;
}

// Descends one level per component. For "/Config/GAMMA/params" it compares "Config" with the root,
// then looks for "GAMMA" among its children and "params" below that. The first sibling with a
// matching name is taken and there is no going back: if the first GAMMA has no params, a second
// GAMMA is not tried.
const tinyxml2::XMLElement* CXmlConfig::FindNode(const char* path) const
{
    if (path == nullptr || path[0] != '/' || strnlen(path, kFindNodeWorkSize) >= kFindNodeWorkSize) {
        return nullptr;
    }
    const tinyxml2::XMLElement* current = rootElement;
    const char* component = path + 1;
    while (current != nullptr) {
        const char* slash = strchr(component, '/');
        size_t length = slash ? static_cast<size_t>(slash - component) : strlen(component);
        const tinyxml2::XMLElement* match = current;
        while (match != nullptr && !NameEquals(match, component, length)) {
            match = match->NextSiblingElement();
        }
        if (match == nullptr || slash == nullptr) {
            return match;
        }
        current = match->FirstChildElement();
        component = slash + 1;
    }
    return nullptr;
}

int CXmlConfig::GetInt(const char* path, int defaultValue) const
{
    const char* text = ElementText(FindNode(path));
    if (text == nullptr) {
        return defaultValue;
    }
    // sscanf_s stores nothing when no number can be read, so the text "auto" gives the default,
    // while "12px" gives 12.
    int value = defaultValue;
    sscanf_s(text, "%d", &value);
    return value;
}

float CXmlConfig::GetFloat(const char* path, float defaultValue) const
{
    const char* text = ElementText(FindNode(path));
    if (text == nullptr) {
        return defaultValue;
    }
    float value = defaultValue;
    sscanf_s(text, "%f", &value);
    return value;
}

const char* CXmlConfig::GetString(const char* path, const char* defaultValue) const
{
    const tinyxml2::XMLElement* element = FindNode(path);
    // The default covers only a missing key; callers must still expect null for an element that
    // exists without text.
    return element ? ElementText(element) : defaultValue;
}

bool CXmlConfig::GetIntArray(const char* path, int* values, int count) const
{
    return ReadArray(ElementText(FindNode(path)), values, count);
}

bool CXmlConfig::GetFloatArray(const char* path, float* values, int count) const
{
    return ReadArray(ElementText(FindNode(path)), values, count);
}
