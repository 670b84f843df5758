// The base-buffer helper that the OpenCL handle and the framework adapter share: which block gets
// the base itself, which a region, what enters the map and what a failure leaves.
#include <map>
#include <unordered_map>

#include "gpu/pool_cl_mem.h"
#include "gpu_test_env.h"

namespace {

constexpr uint32_t kPoolSize = 16384;

size_t SizeOf(cl_mem mem)
{
    size_t size = 0;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
    return size;
}

cl_mem ParentOf(cl_mem mem)
{
    cl_mem parent = nullptr;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr), CL_SUCCESS);
    return parent;
}

// An import that makes a plain device buffer of the pool size and counts its calls.
struct CountingImport {
    int* calls;
    cl_mem operator()(cl_int* status) const
    {
        ++*calls;
        return clCreateBuffer(GetOpenclHandle()->context, CL_MEM_READ_WRITE, kPoolSize, nullptr, status);
    }
};

template <typename BaseMap>
void BlocksShareOneBase()
{
    ASSERT_TRUE(GpuReady());
    BaseMap bases;
    int imports = 0;
    cl_int status = 1;
    ClearLog();
    // First block at offset 0 of a pool buffer without a base: the whole import, outside the map.
    const PoolPlace first = {5, 7, 0, kPoolSize, 4096};
    cl_mem whole = PoolBlockClMem(bases, first.bufferId, first, CountingImport{&imports}, "test", "import", &status);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(SizeOf(whole), kPoolSize);
    EXPECT_EQ(ParentOf(whole), nullptr);
    EXPECT_TRUE(bases.empty());

    // A block inside: a region of a new base, which enters the map; the next block reuses it,
    // the one at offset 0 too.
    const PoolPlace inside = {5, 7, 4096, kPoolSize, 4096};
    cl_mem a = PoolBlockClMem(bases, inside.bufferId, inside, CountingImport{&imports}, "test", "import", &status);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(bases.size(), 1u);
    cl_mem base = bases.begin()->second;
    EXPECT_EQ(ParentOf(a), base);
    EXPECT_EQ(LogLines("insert new base clMem<7, ").size(), 1u);
    const PoolPlace again = {5, 7, 8192, kPoolSize, 128};
    const PoolPlace start = {5, 7, 0, kPoolSize, 256};
    cl_mem b = PoolBlockClMem(bases, again.bufferId, again, CountingImport{&imports}, "test", "import", &status);
    cl_mem z = PoolBlockClMem(bases, start.bufferId, start, CountingImport{&imports}, "test", "import", &status);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(ParentOf(b), base);
    EXPECT_EQ(ParentOf(z), base);
    EXPECT_NE(z, base);
    EXPECT_EQ(SizeOf(z), 256u);
    EXPECT_EQ(imports, 2);
    EXPECT_EQ(LogLines("insert new base").size(), 1u);

    // A region the device refuses (origin off its alignment): the error, the map unchanged.
    const PoolPlace misaligned = {6, 9, 4, kPoolSize, 64};
    status = CL_SUCCESS;
    EXPECT_EQ(PoolBlockClMem(bases, misaligned.bufferId, misaligned, CountingImport{&imports}, "test", "import", &status), nullptr);
    EXPECT_NE(status, CL_SUCCESS);
    EXPECT_TRUE(LogContains("clCreateSubBuffer failed!"));
    EXPECT_EQ(bases.size(), 1u);

    // An import that fails, or gives nothing without an error.
    auto failing = [](cl_int* s) -> cl_mem {
        *s = CL_OUT_OF_RESOURCES;
        return nullptr;
    };
    auto empty = [](cl_int*) -> cl_mem { return nullptr; };
    EXPECT_EQ(PoolBlockClMem(bases, misaligned.bufferId, misaligned, failing, "Caller", "importFn", &status), nullptr);
    EXPECT_EQ(status, CL_OUT_OF_RESOURCES);
    EXPECT_TRUE(LogContains("Caller, Error: importFn failed status=-5"));
    EXPECT_EQ(PoolBlockClMem(bases, misaligned.bufferId, misaligned, empty, "Caller", "importFn", &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(bases.size(), 1u);

    for (cl_mem mem : {whole, a, b, z, base}) {
        EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
    }
}

TEST(PoolClMem, BlocksOfOnePoolBufferShareOneBaseInEitherMap)
{
    BlocksShareOneBase<std::map<uint32_t, cl_mem>>();
    BlocksShareOneBase<std::unordered_map<uint32_t, cl_mem>>();
}

}  // namespace
