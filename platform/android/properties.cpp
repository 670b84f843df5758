/*
 * Keeps name and value strings in one process-wide map behind a mutex. The getter copies a value
 * into the caller's buffer, and the file loader passes each parsed line to OrvanePropertySet, so
 * its length rule holds for loaded values too. That rule is what lets the getter copy without a
 * size argument.
 */
#include "android/properties.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {
struct Store {
    std::mutex mutex;
    std::map<std::string, std::string> values;
};
Store& TheStore()
{
    static Store* store = new Store;  // never destroyed: read at exit too
    return *store;
}

// Text of only blanks gives an empty string.
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int __system_property_get(const char* name, char* value)
{
    if (value == nullptr) {
        return 0;
    }
    // Emptied before the lookup, so an unset name leaves a valid empty string.
    value[0] = '\0';
    if (name == nullptr) {
        return 0;
    }
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.values.find(name);
    if (it == store.values.end()) {
        return 0;
    }
    size_t n = it->second.size();  // at most kPropValueMax - 1, checked by the setter
    // The extra byte copies the terminator; the returned length leaves it out.
    memcpy(value, it->second.c_str(), n + 1);
    return static_cast<int>(n);
}

int OrvanePropertySet(const char* name, const char* value)
{
    if (name == nullptr || name[0] == '\0') {
        return -1;
    }
    std::string v = value ? value : "";
    // 91 characters plus the terminator fill the 92 bytes; 92 characters are refused.
    if (v.size() > static_cast<size_t>(kPropValueMax - 1)) {
        return -1;
    }
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (v.empty()) {
        store.values.erase(name);
    } else {
        store.values[name] = v;
    }
    return 0;
}

void OrvanePropertyClearAll()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.values.clear();
}

int OrvanePropertyLoadFile(const char* path)
{
    FILE* f = path ? fopen(path, "r") : nullptr;
    if (f == nullptr) {
        return -1;
    }
    int count = 0;
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
        std::string text = Trim(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        // The first '=' splits the line, so "a=b=c" sets a to "b=c".
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = Trim(text.substr(0, eq));
        std::string v = Trim(text.substr(eq + 1));
        // A line "a=" unsets a and is counted too, since the setter returns 0.
        if (OrvanePropertySet(name.c_str(), v.c_str()) == 0) {
            ++count;
        }
    }
    fclose(f);
    return count;
}
