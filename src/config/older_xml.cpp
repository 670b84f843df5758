/*
 * Loads an XML file into a tinyxml2 document and copies single named values out of elements.
 * ReadConfig parses the file, through a buffer from the caller's allocator when there is one and
 * directly from the path otherwise; both ways end in FindRoot, which sets rootElement. The getters
 * take an element and an XmlParam, whose name selects the child or attribute and whose value
 * receives the result.
 */
#include "config/older_xml.h"

#include <climits>
#include <cstdio>
#include <memory>

#include "common/log.h"

namespace {
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

uint32_t FindRoot(XmlConfigLoader* loader)
{
    // Passes over the XML declaration and comments. A non-null result also serves as the loaded
    // mark that ReadConfig tests.
    loader->rootElement = loader->document.FirstChildElement();
    if (loader->rootElement == nullptr) {
        ALGO_LOGE("xml find RootElement failed!");
        return QRA_STATUS_NO_ROOT;
    }
    return QRA_STATUS_OK;
}

uint32_t ReadThroughPool(XmlConfigLoader* loader)
{
    FilePtr file(fopen(loader->path.c_str(), "rbe"));
    if (!file) {
        ALGO_LOGE("open failed");
        return QRA_STATUS_FILE_ERROR;
    }
    // The end position is the file size. A failed seek gives -1 and an empty file 0, so the one
    // test below catches both.
    long fileSize = (fseek(file.get(), 0, SEEK_END) == 0) ? ftell(file.get()) : -1;
    if (fileSize < 1) {
        ALGO_LOGE("fileSize %d", static_cast<int>(fileSize));
        return QRA_STATUS_FAILED;
    }
    if (fileSize > INT_MAX) {  // the pool takes an int size
        ALGO_LOGE("fileSize %ld too large", fileSize);
        return QRA_STATUS_FAILED;
    }
    // No room for a terminator is needed because Parse is given the length. Parse copies the text,
    // so the buffer can be released when this function returns.
    PoolUniquePtr<char> buffer =
        MakeMemPoolUniquePtr<char>(static_cast<size_t>(fileSize), loader->allocator, "ReadConfig", nullptr);
    if (!buffer) {
        ALGO_LOGE("tempBuffer malloc");
        return QRA_STATUS_FAILED;
    }
    if (fseek(file.get(), 0, SEEK_SET) != 0 ||
        fread(buffer.get(), 1, static_cast<size_t>(fileSize), file.get()) != static_cast<size_t>(fileSize)) {
        ALGO_LOGE("xml %s read failed!", loader->path.c_str());
        return QRA_STATUS_FILE_ERROR;
    }
    tinyxml2::XMLError err = loader->document.Parse(buffer.get(), static_cast<size_t>(fileSize));
    if (err != tinyxml2::XML_SUCCESS) {
        ALGO_LOGE("xml %s open failed! Error code %d", loader->path.c_str(), static_cast<int>(err));
        return QRA_STATUS_FILE_ERROR;
    }
    return FindRoot(loader);
}

// The named child with text, or null after logging the refusal.
const tinyxml2::XMLElement* FindChild(const tinyxml2::XMLElement* parent, const std::string& name)
{
    if (parent == nullptr) {
        ALGO_LOGE("param = %p", static_cast<const void*>(parent));
        return nullptr;
    }
    const tinyxml2::XMLElement* child = parent->FirstChildElement(name.c_str());
    if (child == nullptr) {
        ALGO_LOGE("param = %p", static_cast<const void*>(child));
    }
    return child;
}
}  // namespace

// Nothing is read here; the allocator is first used in ReadConfig and must still be valid then.
// Whitespace in element text is not collapsed.
XmlConfigLoader::XmlConfigLoader(const std::string& filePath, qra_algo_mem_allocator_t* memAllocator)
    : path(filePath), allocator(memAllocator), document(true, tinyxml2::PRESERVE_WHITESPACE), rootElement(nullptr)
{
}

// After a success, further calls return at once and keep the parsed document. After a failure
// rootElement is still null, so another call tries again.
uint32_t XmlConfigLoader::ReadConfig()
{
    if (rootElement != nullptr) {
        return QRA_STATUS_OK;
    }
    if (allocator != nullptr) {
        return ReadThroughPool(this);
    }
    tinyxml2::XMLError err = document.LoadFile(path.c_str());
    if (err != tinyxml2::XML_SUCCESS) {
        ALGO_LOGE("xml %s LoadFile failed! Error code %d", path.c_str(), static_cast<int>(err));
        return QRA_STATUS_FILE_ERROR;
    }
    return FindRoot(this);
}

uint32_t GetXMLFloatValue(const tinyxml2::XMLElement* parent, XmlParam<float>& param)
{
    const tinyxml2::XMLElement* child = FindChild(parent, param.name);
    if (child == nullptr) {
        return QRA_STATUS_NULL_PARAM;
    }
    // Text that is not a number leaves param.value as the caller set it while the status stays OK,
    // so put a default there before the call.
    child->QueryFloatText(&param.value);
    ALGO_LOGD("%s = %f", param.name.c_str(), param.value);
    return QRA_STATUS_OK;
}

uint32_t GetXMLIntValue(const tinyxml2::XMLElement* parent, XmlParam<int>& param)
{
    const tinyxml2::XMLElement* child = FindChild(parent, param.name);
    if (child == nullptr) {
        return QRA_STATUS_NULL_PARAM;
    }
    child->QueryIntText(&param.value);
    ALGO_LOGD("%s = %d", param.name.c_str(), param.value);
    return QRA_STATUS_OK;
}

uint32_t GetXMLString(const tinyxml2::XMLElement* parent, XmlParam<std::string>& param)
{
    const tinyxml2::XMLElement* child = FindChild(parent, param.name);
    if (child == nullptr) {
        return QRA_STATUS_NULL_PARAM;
    }
    // GetText gives null for an empty element, which std::string cannot take. The value then
    // becomes empty, replacing what the caller had put there.
    const char* text = child->GetText();
    param.value = text ? text : "";
    ALGO_LOGD("%s = %s", param.name.c_str(), param.value.c_str());
    return QRA_STATUS_OK;
}

uint32_t GetXMLIntAttribute(const tinyxml2::XMLElement* element, XmlParam<int>& param)
{
    if (element == nullptr) {
        ALGO_LOGE("param = %p", static_cast<const void*>(element));
        return QRA_STATUS_NULL_PARAM;
    }
    // Read into a local so that param.value changes on success only; a missing or non-integer
    // attribute is reported as a failure.
    int value = 0;
    tinyxml2::XMLError result = element->QueryIntAttribute(param.name.c_str(), &value);
    if (result != tinyxml2::XML_SUCCESS) {
        ALGO_LOGE("result = %d", static_cast<int>(result));
        return QRA_STATUS_FAILED;
    }
    param.value = value;
    return QRA_STATUS_OK;
}

template <typename T>
PoolUniquePtr<T> MakeMemPoolUniquePtr(size_t count, qra_algo_mem_allocator_t* allocator, const char* tag,
                                      malloc_param_v1* param)
{
    // Dividing INT_MAX keeps the test itself from overflowing and ensures that count * sizeof(T)
    // fits the int passed to malloc: a 4-byte T allows up to 536870911 elements.
    const bool usable = count > 0 && allocator != nullptr && allocator->malloc != nullptr &&
                        allocator->free != nullptr && count <= static_cast<size_t>(INT_MAX) / sizeof(T);
    if (!usable) {
        ALGO_LOGE("size = %zu, param = %p, allocator = %p, tag = %s", count, static_cast<void*>(param),
                  static_cast<void*>(allocator), tag ? tag : "");
        return PoolUniquePtr<T>(nullptr, [](T*) {});
    }
    T* block = static_cast<T*>(allocator->malloc(static_cast<int>(count * sizeof(T)), tag, param));
    if (block == nullptr) {
        return PoolUniquePtr<T>(nullptr, [](T*) {});
    }
    // The deleter copies the three pointers, not what they point to, so allocator, tag and param
    // must outlive the returned pointer.
    return PoolUniquePtr<T>(block, [allocator, tag, param](T* address) { allocator->free(address, tag, param); });
}

// The template body is in this source file, so other sources can link only to the types
// instantiated here; a new T needs its own line.
template PoolUniquePtr<char> MakeMemPoolUniquePtr<char>(size_t, qra_algo_mem_allocator_t*, const char*,
                                                         malloc_param_v1*);
template PoolUniquePtr<unsigned char> MakeMemPoolUniquePtr<unsigned char>(size_t, qra_algo_mem_allocator_t*,
                                                                           const char*, malloc_param_v1*);
