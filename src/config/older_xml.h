// The older configuration code: a loader that reads one XML file straight from the file system
// or through a buffer of the host's memory pool, and readers of one named child element or
// attribute into a name-and-value record. Logs under "orvane001_ALGO"; reports the older
// framework's status values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <tinyxml2.h>

#include "common/mem_pool.h"
#include "pipeline/host_interface.h"

constexpr uint32_t QRA_STATUS_OK = 0;
constexpr uint32_t QRA_STATUS_FAILED = 0x80000000;     // empty file, no buffer, attribute unreadable
constexpr uint32_t QRA_STATUS_NULL_PARAM = 0x80000002; // null input or missing element
constexpr uint32_t QRA_STATUS_FILE_ERROR = 0x8000000C; // file not opened, loaded or parsed
constexpr uint32_t QRA_STATUS_NO_ROOT = 0x8000000D;    // document without a root element

struct XmlConfigLoader {
    XmlConfigLoader(const std::string& filePath, qra_algo_mem_allocator_t* memAllocator);

    // Loads the file once: without an allocator through the parser's own file reading, with one
    // through a pool buffer. A loader that already has a root returns 0 at once.
    uint32_t ReadConfig();

    std::string path;
    qra_algo_mem_allocator_t* allocator;  // null: the file is read without the pool
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* rootElement;
};

// `value` holds the caller's default before the call.
template <typename T>
struct XmlParam {
    std::string name;
    T value;
};

// Reads the text of the parent's first child element called param.name. The number readers keep
// the default for a missing or non-numeric text; the string reader stores "" for no text.
uint32_t GetXMLFloatValue(const tinyxml2::XMLElement* parent, XmlParam<float>& param);
uint32_t GetXMLIntValue(const tinyxml2::XMLElement* parent, XmlParam<int>& param);
uint32_t GetXMLString(const tinyxml2::XMLElement* parent, XmlParam<std::string>& param);
// Reads the element's attribute param.name as an int.
uint32_t GetXMLIntAttribute(const tinyxml2::XMLElement* element, XmlParam<int>& param);

// An owning array allocated straight through the allocator's callbacks with `tag` and `param`;
// empty for a count of 0 or a null allocator (logged) and for a failed allocation.
template <typename T>
PoolUniquePtr<T> MakeMemPoolUniquePtr(size_t count, qra_algo_mem_allocator_t* allocator, const char* tag,
                                      malloc_param_v1* param);
