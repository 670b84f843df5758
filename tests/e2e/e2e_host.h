// The end-to-end tests drive libswOrvane.so as a camera service does: the library is loaded with
// dlopen and reached through its three exported functions only, with the test host's memory
// pool, IPE and dispatcher. This header holds the loaded library, a small rendered burst, the
// host side of one request (input frames, output buffer, publication buffers, per-frame records)
// and the fixture that checks that nothing of the library outlives a test.
#pragma once
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "burst/description.h"
#include "burst/maker.h"
#include "host/request_buffers.h"
#include "host/test_host.h"
#include "pipeline/orvane_api.h"
#include "support/test_support.h"

namespace e2e {

using InitFn = int (*)(KovraInitInfoT*, int, void**);
using ProcessFn = int (*)(KovraTotalRunInfo*, int, void**);
using DestroyFn = int (*)(void**);

struct Library {
    void* handle = nullptr;
    InitFn initAlgo = nullptr;
    ProcessFn processAlgo = nullptr;
    DestroyFn destroyAlgo = nullptr;
};

inline const char* LibraryPath()
{
    return ORVANE_SWORVANE_LIB;
}

// Loaded once and never unloaded: the library keeps process-wide state until exit.
inline const Library& Lib()
{
    static const Library lib = [] {
        Library l;
        l.handle = dlopen(LibraryPath(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (l.handle != nullptr) {
            l.initAlgo = reinterpret_cast<InitFn>(dlsym(l.handle, "initAlgo"));
            l.processAlgo = reinterpret_cast<ProcessFn>(dlsym(l.handle, "processAlgo"));
            l.destroyAlgo = reinterpret_cast<DestroyFn>(dlsym(l.handle, "destroyAlgo"));
        }
        return l;
    }();
    return lib;
}

inline int ThreadCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// ---- the burst ----

// The smallest size at which the registration finds its features (at 160 x 120 it tracks none).
constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct RenderedBurst {
    burst::BurstDescription description;
    std::vector<std::vector<uint16_t>> frames;  // 16-bit NV12 samples with their padding
};

inline RenderedBurst RenderBurst(const burst::BurstOptions& options)
{
    RenderedBurst r;
    std::string error;
    burst::Scene scene;
    if (!burst::PlanBurst(options, &r.description, &error) || !burst::LoadScene(r.description, &scene, &error)) {
        ADD_FAILURE() << error;
        return r;
    }
    for (int i = 0; i < r.description.frameCount; ++i) {
        burst::FloatImage view;
        std::vector<uint16_t> nv12;
        if (!burst::RenderFrame(scene, r.description, i, &view, &nv12, &error)) {
            ADD_FAILURE() << error;
        }
        r.frames.push_back(std::move(nv12));
    }
    return r;
}

// Four frames at EV 0 and two E-short frames at -3000, 12 bits, a scene of many small marks
// that every frame registers on, reference frame refFrame.
inline burst::BurstOptions SmallBurstOptions(int refFrame)
{
    burst::BurstOptions options;
    options.scene = "dots";
    options.width = kWidth;
    options.height = kHeight;
    options.samples = 1;
    options.previews = false;
    options.refFrame = refFrame;
    return options;
}

inline const RenderedBurst& SmallBurst()
{
    static const RenderedBurst rendered = RenderBurst(SmallBurstOptions(0));
    return rendered;
}

// The same burst with frame 1 as the reference.
inline const RenderedBurst& ReferenceOneBurst()
{
    static const RenderedBurst rendered = RenderBurst(SmallBurstOptions(1));
    return rendered;
}

constexpr unsigned char kOutputSentinel = 0x5A;

// The host side of one request: every frame's input buffer and record, one output buffer, the
// host's publication buffers and metadata. The records stay valid for the life of the object
// (the library's reference tasks read the reference frame's record after its call).
class HostRequest {
public:
    explicit HostRequest(const RenderedBurst& burst) : burst_(burst)
    {
        const burst::BurstDescription& d = burst.description;
        hostTable_ = burst::HostTableBytes(d);
        metadata_.assign(static_cast<size_t>(d.metadataSize), 0);
        testhost::CreateRequestBuffers(d.outWidth, d.outHeight, d.outStride, d.outSliceHeight, kOutputSentinel,
                                       burst.frames, &buffers_);
        const int frames = static_cast<int>(burst.frames.size());
        records_.resize(frames);
        for (int i = 0; i < frames; ++i) {
            if (buffers_.inputs[i] == nullptr) {
                ADD_FAILURE() << "no input buffer";
                continue;
            }
            records_[i] = std::make_unique<KovraRunInfoT>();
            KovraRunInfoT& r = *records_[i];
            burst::FillRunInfo(burst.description, i, &r);
            testhost::BindRequestBuffers(&buffers_, i, true, true, &r);
            r.pInputSettingBuffer = metadata_.data();
            r.hostTable = hostTable_.data();
        }
    }
    HostRequest(const HostRequest&) = delete;
    HostRequest& operator=(const HostRequest&) = delete;

    int FrameCount() const { return static_cast<int>(records_.size()); }
    KovraRunInfoT& Record(int frame) { return *records_[frame]; }
    const KovraStatInfoT& Trace(int frame) const { return records_[frame]->processTrace; }
    // The host's publication buffer of the reference rendering (8-bit NV12).
    const std::vector<unsigned char>& RefYuv() const { return buffers_.refYuv; }
    const burst::BurstDescription& Description() const { return burst_.description; }
    const std::vector<uint16_t>& Frame(int frame) const { return burst_.frames[frame]; }

    // Every byte of the output buffer still holds the sentinel.
    bool OutputUntouched() const
    {
        testhost::SyncToCpu(buffers_.output);
        const auto* bytes = static_cast<const unsigned char*>(buffers_.output->getAddress(buffers_.output));
        const uint32_t size = buffers_.output->getSize(buffers_.output);
        for (uint32_t i = 0; i < size; ++i) {
            if (bytes[i] != kOutputSentinel) {
                return false;
            }
        }
        return true;
    }

    // Every byte of the output buffer, as the CPU sees it.
    std::vector<unsigned char> OutputBytes() const
    {
        testhost::SyncToCpu(buffers_.output);
        const auto* bytes = static_cast<const unsigned char*>(buffers_.output->getAddress(buffers_.output));
        return std::vector<unsigned char>(bytes, bytes + buffers_.output->getSize(buffers_.output));
    }

    // processAlgo for frames [first, last), the statuses in order.
    std::vector<int> Run(void** handle, int first = 0, int last = -1)
    {
        std::vector<int> statuses;
        const int end = last < 0 ? FrameCount() : last;
        for (int i = first; i < end; ++i) {
            statuses.push_back(Lib().processAlgo(&Record(i), kKovraRunInfoSize, handle));
        }
        return statuses;
    }

private:
    const RenderedBurst& burst_;
    std::vector<unsigned char> hostTable_;
    std::vector<unsigned char> metadata_;
    testhost::RequestBuffers buffers_;
    std::vector<std::unique_ptr<KovraRunInfoT>> records_;
};

// The statuses of a request fused and written: 0 for every frame.
inline std::vector<int> FusedRequest(int frames)
{
    return std::vector<int>(frames, 0);
}

// The statuses of a request that ends without fusion: 0 for every frame, -988 for the last.
inline std::vector<int> SkippedRequest(int frames)
{
    std::vector<int> statuses(frames, 0);
    statuses.back() = -988;
    return statuses;
}

// ---- the fixture ----

constexpr const char* kPoolDebugProperty = "vendor.debug.orvane.totalMemAllocatorSize";

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(Lib().initAlgo, nullptr) << dlerror();
        ASSERT_NE(Lib().processAlgo, nullptr);
        ASSERT_NE(Lib().destroyAlgo, nullptr);
        ASSERT_FALSE(SmallBurst().frames.empty());
        testhost::ResetHost();
        // Read at initAlgo: destroyAlgo then reports the pool's and the OpenCL layer's leaks.
        poolDebug_ = std::make_unique<ScopedProperty>(kPoolDebugProperty, "1");
        tuningDir_ = SourceDir() + "/data/tuning/sealed/";
        kernelDir_ = KernelDir();
        initInfo_.configFilePath = tuningDir_.c_str();
        initInfo_.clFilePath = kernelDir_.c_str();
        initInfo_.memAllocator = const_cast<MemAllocatorT*>(testhost::Allocator());
        initInfo_.raw2yuvClient = testhost::IpeClient();
        initInfo_.dispatchOps = testhost::DispatchOps();
        WarmUp();
        threadsBefore_ = ThreadCount();
        ClearLog();
    }

    void TearDown() override
    {
        const testhost::MemoryCounters counters = testhost::Counters();
        EXPECT_EQ(counters.liveBlocks, 0) << "library blocks left";
        EXPECT_EQ(counters.liveHostBuffers, 0);
        EXPECT_EQ(ThreadCount(), threadsBefore_) << "threads left";
        poolDebug_.reset();
        testhost::ResetHost();
    }

    int Init(void** handle) { return Lib().initAlgo(&initInfo_, kKovraInitInfoSize, handle); }
    int Destroy(void** handle) { return Lib().destroyAlgo(handle); }

    // destroyAlgo of the last live handle: 0, the handle cleared, the pool's and the OpenCL
    // layer's leak counts 0.
    void DestroyAndExpectClean(void** handle)
    {
        ClearLog();
        EXPECT_EQ(Destroy(handle), 0);
        EXPECT_EQ(*handle, nullptr);
        ExpectNoLeakReported();
    }
    void ExpectNoLeakReported()
    {
        EXPECT_TRUE(LogContains("ALL memory used in MemPool be Free"));
        EXPECT_TRUE(LogContains("ALL memory used in clMem be Free"));
        EXPECT_FALSE(LogContains("there is Memory leak"));
    }

    std::string tuningDir_;
    std::string kernelDir_;
    KovraInitInfoT initInfo_ = {};
    int threadsBefore_ = 0;
    std::unique_ptr<ScopedProperty> poolDebug_;

private:
    // One whole request before the first test, so that threads the OpenCL runtime keeps for the
    // process already exist when the tests count threads.
    void WarmUp()
    {
        static bool done = false;
        if (done) {
            return;
        }
        done = true;
        void* handle = nullptr;
        ASSERT_EQ(Init(&handle), 0);
        {
            HostRequest request(SmallBurst());
            request.Run(&handle);
        }
        ASSERT_EQ(Destroy(&handle), 0);
        testhost::ResetHost();
    }
};

// A test with one live handle, made before it and destroyed (checked clean) after it.
class OneHandleTest : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        ASSERT_EQ(Init(&handle_), 0);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override
    {
        if (handle_ != nullptr) {
            DestroyAndExpectClean(&handle_);
        }
        E2eTest::TearDown();
    }

    void* handle_ = nullptr;
};

}  // namespace e2e
