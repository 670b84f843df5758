// Run by the exit-scan test with the tests' environment: the dlopen'd module's thread_local block
// is placed 16 bytes into a page, where GCC 12's address sanitizer reads a glibc block header
// that is not there, and the process then exits through the leak check. Exit 0 and a line when
// the block was placed so; 2 to 4 when the set-up failed.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// No quarantine: a freed chunk is the next one handed out of its size.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

int main(int argc, char** argv)
{
    void* module = argc > 1 ? dlopen(argv[1], RTLD_NOW) : nullptr;
    auto touch = module ? reinterpret_cast<long* (*)()>(dlsym(module, "ExitScanTouchTls")) : nullptr;
    if (touch == nullptr) {
        return 2;
    }
    // The block is malloc(sizeof(long)): take a chunk of that size at offset 16 of a page, free it.
    static auto* kept = new std::vector<void*>;
    kept->reserve(1 << 16);
    void* chunk = nullptr;
    for (int i = 0; i < (1 << 16) && chunk == nullptr; ++i) {
        void* p = malloc(sizeof(long));
        if ((reinterpret_cast<uintptr_t>(p) & 4095) == 16) {
            chunk = p;
        } else {
            kept->push_back(p);
        }
    }
    if (chunk == nullptr) {
        return 3;
    }
    free(chunk);
    long* value = touch();
    if (static_cast<void*>(value) != chunk) {
        return 4;
    }
    *value = 1;
    puts("thread_local block at page offset 16");
    return 0;
}
