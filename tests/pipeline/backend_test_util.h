// Shared set-up of the tests of the front end's de-process, the reference IPE and the back end:
// pool memory through the test host (GPU fixture of the gpu tests), a soft-ISP record wired to the
// host's allocator, IPE and dispatcher, filled test images and padding sentinels.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/mem_pool.h"
#include "gpu/gpu_test_env.h"
#include "host/test_host.h"
#include "pipeline/algo_context.h"
#include "pipeline/ref_ipe.h"

namespace backendtest {

// A small deterministic generator (tests need repeatable images, not good randomness).
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    uint32_t Next()
    {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }

private:
    uint32_t state_;
};

// GPU fixture over the host's pool; the parameter picks the memory model.
class PoolTest : public PoolGpuTest, public ::testing::WithParamInterface<testhost::Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam()); }
    bool NonCoherent() const { return GetParam() == testhost::Coherence::kNonCoherent; }

    template <typename T>
    T* AllocOf(size_t count)
    {
        return reinterpret_cast<T*>(Alloc(static_cast<int>(count * sizeof(T))));
    }
};

inline std::string CoherenceName(const ::testing::TestParamInfo<testhost::Coherence>& info)
{
    return info.param == testhost::Coherence::kCoherent ? "Coherent" : "NonCoherent";
}

// A zeroed soft-ISP record as initAlgo and InitKovra leave it for these stages.
struct Geometry {
    int inWidth, inHeight, inStride, inSlice;
    int outWidth, outHeight, outStride, outSlice;
};

inline std::unique_ptr<StSoftIspParam> MakeRecord(const Geometry& g, int referenceBits)
{
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    record->memAllocator = const_cast<MemAllocatorT*>(testhost::Allocator());
    record->raw2yuvClient = testhost::IpeClient();
    record->geometry.inWidth = g.inWidth;
    record->geometry.inHeight = g.inHeight;
    record->geometry.inStride = g.inStride;
    record->geometry.inSliceHeight = g.inSlice;
    record->geometry.outWidth = g.outWidth;
    record->geometry.outHeight = g.outHeight;
    record->geometry.outStride = g.outStride;
    record->geometry.outSliceHeight = g.outSlice;
    testhost::MakeIpeHostTable(record->hostTable[0], referenceBits);
    record->hostTableCount = 2;
    record->xmlCfgParams.bypassCfgParams.SemanticSegBypass = 1;
    return record;
}

inline void InstallDispatcher(StSoftIspParam* record)
{
    std::memcpy(&record->dispatchOps, testhost::DispatchOps(), sizeof(DispatchOpsT));
    record->hasDispatchOps = 1;
}

// Samples of a host-made NV12 image (CPU side), luma rows then chroma rows from its slice height.
struct HostImage {
    IBuf* ibuf = nullptr;
    uint16_t* data = nullptr;
    int stride = 0;
    int sliceHeight = 0;
};

inline HostImage MakeHostFrame(int width, int height, int stride, int slice, int bits, uint32_t seed)
{
    HostImage image;
    image.ibuf = testhost::CreateImage(width, height, 1022, stride, slice);
    EXPECT_NE(image.ibuf, nullptr);
    image.data = static_cast<uint16_t*>(image.ibuf->getAddress(image.ibuf));
    image.stride = stride;
    image.sliceHeight = slice;
    Lcg lcg(seed);
    const int rows = slice + (slice + 1) / 2;
    for (int row = 0; row < rows; ++row) {
        for (int x = 0; x < stride; ++x) {
            const bool chromaRow = row >= slice;
            const bool inside = x < width && (chromaRow ? row - slice < height / 2 : row < height);
            image.data[static_cast<size_t>(row) * stride + x] =
                static_cast<uint16_t>(inside ? lcg.Below(1 << bits) : 0xFFFF);
        }
    }
    testhost::SyncToDevice(image.ibuf);
    return image;
}

}  // namespace backendtest
