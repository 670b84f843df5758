// Benchmarks of the stages that exist, at 4000x3000: the GPU de-process of a frame, the back
// end's gamma and RGB to 10-bit NV12 kernel, the Gaussian blurs of an 8-bit plane (CPU 9 taps,
// blocking GPU 13 taps, the long-kernel GPU blur), the fusion entry, the DRC's peak of the fused
// planes and the final YUV blend (on the calling thread), resampling, de-interleaving and mask
// morphology, the AI DRC's network input planes (GPU) and its 512 x 512 packing with the stand-in
// tone network, the network output to the gain map (512 x 512, one core) and the de-gamma of the
// ISP rendering for the pyramid blend, and the tracked pool over the test host's memory. The GPU
// cases run on the OpenCL device the runtime picks (PoCL here). Memory floors: the bytes read and
// written at 84 GB/s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "android/properties.h"
#include "burst/maker.h"
#include "common/device_root.h"
#include "common/mem_pool.h"
#include "config/tuning_loader.h"
#include "drc/aidrc_driver.h"
#include "drc/aidrc_init.h"
#include "drc/aidrc_input.h"
#include "drc/aidrc_net.h"
#include "drc/drc_apply.h"
#include "drc/drc_stages.h"
#include "drc/gain_map.h"
#include "drc/gainmap_upsample.h"
#include "drc/gamma_apply.h"
#include "drc/slight_drc.h"
#include "filter/gaussian_gpu.h"
#include "filter/gaussian_stride.h"
#include "filter/mask_morphology.h"
#include "fusion/fusion_eshort.h"
#include "fusion/fusion_params.h"
#include "fusion/ghost_detect.h"
#include "fusion/hole_fill.h"
#include "fusion/kovra_rgb_dre.h"
#include "fusion/mask_fusion.h"
#include "fusion/mask_hole.h"
#include "fusion/rgb_slf_eshort.h"
#include "fusion/rgb_warp.h"
#include "gpu/opencl_handle.h"
#include "gpu/rvt_session.h"
#include "host/colour_model.h"
#include "host/request_buffers.h"
#include "host/test_host.h"
#include "nn_model.h"
#include "pipeline/deprocess.h"
#include "pipeline/orvane_api.h"
#include "pipeline/output_backend.h"
#include "resample/deinterlace.h"
#include "resample/resample.h"
#include "resample/scale_blocks.h"
#include "registration/klt_context.h"
#include "registration/klt_select.h"
#include "registration/klt_track.h"
#include "common/thread/worker_pool.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kStride = 4032;  // 64-sample rows
constexpr int kSlice = 3008;
constexpr int kGreyStride = 2048;
constexpr int kBits = 12;
constexpr const char* kTag = "OrvaneBench";

bool GpuReady()
{
    static const bool ready = [] {
        const std::string kernelFile = std::string(ORVANE_BENCH_KERNEL_DIR) + "/orvane.cl";
        return InitRvtRuntime("ORVANE", kernelFile.c_str()) && InitRVTOpenCLHandle();
    }();
    return ready;
}

// memcpy bandwidth into touched memory, bytes copied per millisecond (with the whole request's entries).
double MemcpyBytesPerMs();

// Pool blocks of one benchmark, freed when it ends.
class Blocks {
public:
    Blocks()
    {
        testhost::ResetMemory();
        SetMemAllocator(testhost::Allocator());
    }
    ~Blocks()
    {
        for (void* block : blocks_) {
            FreeWithTag(block, kTag);
        }
        CleanOpenclResource();
        testhost::ResetHost();
    }
    template <typename T>
    T* Alloc(size_t count)
    {
        void* block = MallocWithTag(static_cast<int>(count * sizeof(T)), kTag);
        if (block != nullptr) {
            blocks_.push_back(block);
        }
        return static_cast<T*>(block);
    }

private:
    std::vector<void*> blocks_;
};

// Deterministic samples below 2^bits.
void Fill(uint16_t* samples, size_t count, int bits)
{
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        samples[i] = static_cast<uint16_t>((state >> 8) & ((1u << bits) - 1));
    }
}

void BM_DeProcess4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    const size_t srcSamples = static_cast<size_t>(kStride) * (kSlice + kSlice / 2);
    uint16_t* src = blocks.Alloc<uint16_t>(srcSamples);
    uint16_t* rgb = blocks.Alloc<uint16_t>(static_cast<size_t>(kStride) * kHeight * 3);
    unsigned char* grey = blocks.Alloc<unsigned char>(static_cast<size_t>(kGreyStride) * kHeight / 2);
    uint16_t* deGtm = blocks.Alloc<uint16_t>(kDeGtmLutSize);
    uint16_t* deGamma = blocks.Alloc<uint16_t>(1u << kBits);
    unsigned char* brightness = blocks.Alloc<unsigned char>(1u << kBits);
    if (src == nullptr || rgb == nullptr || grey == nullptr || deGtm == nullptr || deGamma == nullptr ||
        brightness == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(src, srcSamples, kBits);
    const testhost::Curve gammaBps = testhost::DefaultGammaBps();
    const std::vector<int32_t> gamma(gammaBps.begin(), gammaBps.end());
    CalcDeGammaTable(gamma.data(), kBits, deGamma);
    for (int i = 0; i < kDeGtmLutSize; ++i) {
        deGtm[i] = 4096;
    }
    for (int i = 0; i < (1 << kBits); ++i) {
        brightness[i] = static_cast<unsigned char>(i >> (kBits - 8));
    }
    const int maxValue = (1 << kBits) - 1;
    SetDeProcessBlocksPerItem(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const int ret = DeProcessAndNV12ToRGBAndDownScale2X2GPU(src, rgb, grey, deGtm, deGamma, brightness, kWidth,
                                                                kHeight, kSlice, kStride, kGreyStride, maxValue,
                                                                1 << (14 - kBits), 64, maxValue, 1 << kBits, kBits, 1);
        if (ret != 0) {
            state.SkipWithError("the de-process failed");
            break;
        }
    }
    SetDeProcessBlocksPerItem(0);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
// 2x2 blocks per work-item.
BENCHMARK(BM_DeProcess4000x3000)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackEndRgbToP010_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    const size_t rgbSamples = static_cast<size_t>(kStride) * kHeight * 3;
    uint16_t* rgb = blocks.Alloc<uint16_t>(rgbSamples);
    uint16_t* yuv = blocks.Alloc<uint16_t>(static_cast<size_t>(kStride) * kHeight * 3 / 2);
    uint16_t* table = blocks.Alloc<uint16_t>(kRgbMaxValue + 1);
    if (rgb == nullptr || yuv == nullptr || table == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(rgb, rgbSamples, kRgbBits);
    for (int i = 0; i <= kRgbMaxValue; ++i) {
        table[i] = static_cast<uint16_t>(i);
    }
    for (auto _ : state) {
        if (GammaAndRgbToYuvP010Gpu(rgb, yuv, table, kWidth, kHeight, kStride, kRgbMaxValue) != 0) {
            state.SkipWithError("the back end kernel failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_BackEndRgbToP010_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak of the three fused planes that KovraDrc measures first (72 MB read).
void BM_KovraDrcPeak(benchmark::State& state)
{
    Blocks blocks;
    const size_t samples = static_cast<size_t>(kStride) * kHeight * 3;
    uint16_t* planes = blocks.Alloc<uint16_t>(samples);
    if (planes == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(planes, samples, 15);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MaxOfPlanesU16(planes, kWidth, kHeight, kStride));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 3 * 2);
}
BENCHMARK(BM_KovraDrcPeak)->Unit(benchmark::kMillisecond)->UseRealTime();

// The AI DRC's last two steps at 4000x3000: the quarter gain map up-sampled with detail
// enhancement and the de-shoot (half-size kernels, then five box passes into drcMap in three
// launches), then applied to the three planes (luma fusion, correction, map, gain, interleave).
// About 1.25 GB moved by the unfused passes: floor about 11 ms at 114 GB/s.
void BM_UpsampleAndApply(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    const DrcPlaneGeometry g = DrcGeometryOf(kWidth, kHeight);
    const size_t plane = static_cast<size_t>(kStride) * kHeight;
    DrcMem mem = {};
    mem.imgYD4 = blocks.Alloc<uint16_t>(g.H());
    mem.imgGray = blocks.Alloc<uint16_t>(g.H());
    mem.drcMap = blocks.Alloc<uint16_t>(plane);
    mem.gainMap = blocks.Alloc<uint8_t>(g.H());
    uint16_t* quarter = blocks.Alloc<uint16_t>(g.Q());
    mem.drcMapDs = quarter;
    uint16_t* rgb = blocks.Alloc<uint16_t>(3 * plane);
    uint16_t* guide = blocks.Alloc<uint16_t>(plane);
    uint16_t* temp = blocks.Alloc<uint16_t>(3 * plane);
    uint16_t* imageDrc = blocks.Alloc<uint16_t>(plane);
    uint16_t* imageY = blocks.Alloc<uint16_t>(plane);
    if (mem.imgYD4 == nullptr || mem.imgGray == nullptr || mem.drcMap == nullptr || mem.gainMap == nullptr ||
        quarter == nullptr || rgb == nullptr || guide == nullptr || temp == nullptr || imageDrc == nullptr ||
        imageY == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(mem.imgGray, g.H(), kBits);
    for (size_t i = 0; i < g.H(); ++i) {
        mem.imgYD4[i] = static_cast<uint16_t>(mem.imgGray[i] << 4);
    }
    Fill(quarter, g.Q(), 11);
    Fill(guide, plane, 14);
    mem.applyWork = temp;  // the application's work block, lent to the up-sampling as the driver does
    DrcFrameParam hdr = {};
    hdr.use_de_shoot = 1;
    hdr.lime.detailGainInt = 256;
    hdr.lime.detailEps = 0.01f;
    hdr.lime.upsample_interception = 1.0f;
    for (auto _ : state) {
        state.PauseTiming();
        Fill(rgb, 3 * plane, kBits);
        state.ResumeTiming();
        if (UpsampleGainMapMeanDeGPU(&hdr, &mem, kWidth, kHeight, kStride, kBits) != 0) {
            state.SkipWithError("up-sampling failed");
            return;
        }
        DeCpuParam de = {};
        de.width = kWidth;
        de.height = kHeight;
        de.stride = kStride;
        de.bits = 14;
        de.maxValue = 16383;
        de.maxU16 = 65535;
        de.maxValueThDark = 4095;
        de.vWeight = 64;
        de.drcMap = mem.drcMap;
        de.rgbData = rgb;
        de.guideImageDrc = guide;
        de.tempData = temp;
        de.imageDrc = imageDrc;
        de.imageY = imageY;
        if (YVFusionAndCorrectDrcLumaGpu(&de, nullptr) != 0) {
            state.SkipWithError("application failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(1250) * 1000 * 1000);
    // The floor at this run's memcpy rate (a copied byte is read and written).
    state.counters["floor_ms"] = 1.25e9 / (2.0 * MemcpyBytesPerMs());
}
BENCHMARK(BM_UpsampleAndApply)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole DRC stage (RunRgbDrc: model choice, working planes, parameters, the network steps,
// up-sampling and application) on a fused 12 MP frame with the sample tuning and the model the
// request's task loads beside the fusion (loaded once, outside the timing). For regressions.
void BM_KovraDrc(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    OrvanePropertySet("vendor.orvane.debug.donotdecrypt", "1");
    auto config = std::make_unique<XmlCfgParams>();
    std::memset(config.get(), 0, sizeof(XmlCfgParams));
    const std::string dir = std::string(ORVANE_BENCH_SOURCE_DIR) + "/data/tuning/plain/";
    if (KovraGetXmlConfig(dir.c_str(), config.get()) < 0) {
        state.SkipWithError("sample tuning not loaded");
        return;
    }
    Blocks blocks;
    const size_t plane = static_cast<size_t>(kStride) * kHeight;
    uint16_t* rgb = blocks.Alloc<uint16_t>(3 * plane);
    if (rgb == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    // The model task's record: the tuning, the reference frame's ISO (the driver's choice).
    auto softIsp = std::make_unique<StSoftIspParam>();
    std::memset(softIsp.get(), 0, sizeof(StSoftIspParam));
    std::memcpy(&softIsp->xmlCfgParams, config.get(), sizeof(XmlCfgParams));
    softIsp->aidrcUseChipSDK = 1;
    softIsp->kovraStatInfo.isoSpeed[0] = 100;
    auto runInfo = std::make_unique<KovraRunInfoT>();
    std::memset(runInfo.get(), 0, sizeof(KovraRunInfoT));
    AIDRCInitlize(softIsp.get(), runInfo.get());
    if (softIsp->aidrcModelInitStatus != 0) {
        state.SkipWithError("model not loaded");
        ReleaseAidrcModel(softIsp.get());
        return;
    }
    const testhost::Curve gammaIpe = testhost::DefaultGammaIpe();
    const std::vector<int32_t> points(gammaIpe.begin(), gammaIpe.end());
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    for (auto _ : state) {
        state.PauseTiming();
        Fill(rgb, 3 * plane, kBits);
        std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
        std::memcpy(&tag->xmlCfgParams, config.get(), sizeof(XmlCfgParams));
        tag->aidrcConfig = &tag->xmlCfgParams.drcCfgParams.sd[0].aidrc;
        tag->rgbData = rgb;
        tag->width = tag->rgbWidth = kWidth;
        tag->height = tag->rgbHeight = kHeight;
        tag->stride = tag->rgbStride = kStride;
        tag->bitWidthDark = kBits;
        tag->bitWidthFull = 14;
        tag->maxValueThDark = (1 << kBits) - 1;
        tag->rawInfo.isoSpeed = 100;
        tag->rawInfo.expoTime = 50;
        tag->aidrcUseChipSDK = 1;
        tag->aidrcNNHandle = &softIsp->aidrcNNHandle;
        if (GammaDefInitFromRunInfo(points.data(), static_cast<int>(points.size()), 10, &tag->gammaDefParam) != 0) {
            state.SkipWithError("gamma points refused");
            break;
        }
        state.ResumeTiming();
        const int status = RunRgbDrc(tag.get());
        state.PauseTiming();
        GammaDefUninit(&tag->gammaDefParam);
        if (tag->drcMap != nullptr) {
            FreeWithTag(tag->drcMap, "RunRgbDrc");
            tag->drcMap = nullptr;
        }
        state.ResumeTiming();
        if (status != 0) {
            state.SkipWithError("RunRgbDrc failed");
            break;
        }
    }
    ReleaseAidrcModel(softIsp.get());
    OrvanePropertySet("vendor.orvane.debug.donotdecrypt", "");
}
BENCHMARK(BM_KovraDrc)->Unit(benchmark::kMillisecond)->UseRealTime();

// The final blend of luma and chroma (mode 2) of a 4000x3000 result with the rendering, and the
// 8-bit write into the host's output (the result and the rendering read, 8 bits written: 90 MB).
void BM_YuvDrcBlending(benchmark::State& state)
{
    Blocks blocks;
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    auto runInfo = std::make_unique<KovraRunInfoT>();
    std::memset(runInfo.get(), 0, sizeof(KovraRunInfoT));
    const size_t nv12 = static_cast<size_t>(kStride) * kHeight * 3 / 2;
    uint16_t* yuv = blocks.Alloc<uint16_t>(nv12);
    uint16_t* seg = blocks.Alloc<uint16_t>(nv12);
    IBuf* out = testhost::CreateBuffer(static_cast<uint32_t>(kStride) * kHeight * 3 / 2);
    if (yuv == nullptr || seg == nullptr || out == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(yuv, nv12, 10);
    Fill(seg, nv12, 10);
    record->imageSegYuv = seg;
    record->dreInput.width = kWidth;
    record->dreInput.height = kHeight;
    record->dreInput.stride = kStride;
    record->rawInfo.isoSpeed = 100;
    record->rawInfo.expoTime = 50;
    DrcSdParams& block = record->xmlCfgParams.drcCfgParams.sd[0];
    block.drcBlendCount = 1;
    block.drcBlend[0] = {2, {0, 512, 896, 0, 256, 0}};
    runInfo->yuvWidth = runInfo->outWidth = kWidth;
    runInfo->yuvHeight = runInfo->outHeight = kHeight;
    runInfo->outStride = kStride;
    runInfo->outSliceHeight = kHeight;
    runInfo->imageOutYuv = out;
    for (auto _ : state) {
        if (YuvDrcBlending(runInfo.get(), record.get(), yuv) != 0) {
            state.SkipWithError("the blend failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 3 / 2 * 5);
    testhost::DestroyBuffer(out);
}
BENCHMARK(BM_YuvDrcBlending)->Unit(benchmark::kMillisecond)->UseRealTime();
// The whole fusion stage on the last frame: the three in-place de-interleaves (two on tasks
// beside the reference's), the parameter record, the fusion's buffers and, when the synthetic
// frames pass the exposure-gain check, the GPU stages (the "fused" counter says which). Each
// iteration starts from freshly touched E-short images (the stage frees them).
void BM_KovraRgbDRE4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    const size_t samples = static_cast<size_t>(kStride) * kHeight * 3;
    const size_t bytes = samples * sizeof(uint16_t);
    auto record = std::make_unique<StSoftIspParam>();
    auto runInfo = std::make_unique<KovraRunInfoT>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    std::memset(runInfo.get(), 0, sizeof(KovraRunInfoT));
    TaskHolder modelTask;
    record->aidrcModelInitTask = &modelTask;
    FrameOrderT& order = record->frameOrder;
    order.numNormalFrm = 1;
    order.numEShortFrm = 2;
    order.eShortFrmIdx[0] = 1;
    order.eShortFrmIdx[1] = 2;
    KovraStatInfoT& stat = record->kovraStatInfo;
    const HMatrix identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    for (int f = 0; f < 3; ++f) {
        stat.isoSpeed[f] = 100;
        stat.expoTime[f] = f == 0 ? 50 : 400;
        std::memcpy(reinterpret_cast<unsigned char*>(&stat.regInfo) + offsetof(StMfnrRegInfo, hMatrix) +
                        f * sizeof(HMatrix),
                    &identity, sizeof(identity));
    }
    std::memcpy(reinterpret_cast<unsigned char*>(&stat.regInfo) + offsetof(StMfnrRegInfo, hMatrixEShort12), &identity,
                sizeof(identity));
    // The sample tuning (plain), so that every fusion stage gets the words it accepts.
    OrvanePropertySet("vendor.orvane.debug.donotdecrypt", "1");
    const int tuning = KovraGetXmlConfig(ORVANE_BENCH_TUNING_DIR, &record->xmlCfgParams);
    OrvanePropertySet("vendor.orvane.debug.donotdecrypt", "");
    if (tuning != 0) {
        state.SkipWithError("sample tuning not loaded");
        return;
    }
    StDreInput& dre = record->dreInput;
    dre.width = kWidth;
    dre.height = kHeight;
    dre.stride = kStride;
    dre.eShortFusionEnable = 1;
    dre.rgbData = blocks.Alloc<uint16_t>(samples);
    if (dre.rgbData == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(dre.rgbData, samples, 14);
    int64_t fused = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 2; ++i) {
            dre.imageEShortRgb[i] = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), kTag));
            if (dre.imageEShortRgb[i] != nullptr) {
                std::memset(dre.imageEShortRgb[i], i + 1, bytes);
            }
        }
        state.ResumeTiming();
        const int ret = KovraRgbDRE(runInfo.get(), record.get(), dre.rgbData, nullptr);
        state.PauseTiming();
        if (modelTask != nullptr) {
            modelTask->WaitFinish();
        }
        fused += stat.eShortFusionSkipped == 0 ? 1 : 0;
        for (uint16_t*& image : dre.imageEShortRgb) {
            FreeWithTag(image, kTag);
            image = nullptr;
        }
        state.ResumeTiming();
        if (ret != 0) {
            state.SkipWithError("the fusion stage failed");
            break;
        }
    }
    state.counters["fused"] = static_cast<double>(fused) / std::max<int64_t>(state.iterations(), 1);
    modelTask.reset();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes) * 3);
}
BENCHMARK(BM_KovraRgbDRE4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
// The Gaussian blurs of one 4000x3000 8-bit plane (stride 4032). A blur moves at least its pass
// pair: read the source, write and read the intermediate, write the result (48 MB).
void FillBytes(unsigned char* plane, size_t count)
{
    uint32_t state = 777;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        plane[i] = static_cast<unsigned char>(state >> 24);
    }
}

void BlurStrideOpt(benchmark::State& state, int kLength)
{
    if (kLength >= 12 && !GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    const size_t bytes = static_cast<size_t>(kStride) * kHeight;
    unsigned char* src = blocks.Alloc<unsigned char>(bytes);
    unsigned char* dst = blocks.Alloc<unsigned char>(bytes);
    if (src == nullptr || dst == nullptr) {
        state.SkipWithError("pool refused");
        return;
    }
    FillBytes(src, bytes);
    for (auto _ : state) {
        if (GaussianBlurStrideOpt(src, dst, kWidth, kHeight, kStride, kStride, kLength, 0.0f) != 0) {
            state.SkipWithError("blur failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * kWidth * kHeight);
}

// kLength 9: the 9-tap CPU blur at full size, on the calling thread.
void BM_GaussianBlurStrideOptCpuK9(benchmark::State& state)
{
    BlurStrideOpt(state, 9);
}
BENCHMARK(BM_GaussianBlurStrideOptCpuK9)->Unit(benchmark::kMillisecond)->UseRealTime();

// kLength 13: the blocking 13-tap GPU blur at full size.
void BM_GaussianBlurStrideOptGpuK13(benchmark::State& state)
{
    BlurStrideOpt(state, 13);
}
BENCHMARK(BM_GaussianBlurStrideOptGpuK13)->Unit(benchmark::kMillisecond)->UseRealTime();

// kLength 55 on OpenCL buffers: reduction by 4, 13-tap passes, bilinear return, the caller's
// clFinish and the record's release. It moves 24 MB: the plane in and out, the small planes.
void BM_GaussianBlurStrideGpuK55(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    const size_t bytes = static_cast<size_t>(kStride) * kHeight;
    unsigned char* src = blocks.Alloc<unsigned char>(bytes);
    unsigned char* dst = blocks.Alloc<unsigned char>(bytes);
    cl_mem srcMem = nullptr;
    cl_mem dstMem = nullptr;
    cl_int status = CL_SUCCESS;
    if (src == nullptr || dst == nullptr ||
        ConvertToClmem(GetOpenclHandle(), reinterpret_cast<char*>(src), bytes, &srcMem, &status) != CL_SUCCESS ||
        ConvertToClmem(GetOpenclHandle(), reinterpret_cast<char*>(dst), bytes, &dstMem, &status) != CL_SUCCESS) {
        state.SkipWithError("no buffers");
        return;
    }
    FillBytes(src, bytes);
    for (auto _ : state) {
        GaussianBlurParams params = {};
        params.width = kWidth;
        params.height = kHeight;
        params.strideIn = kStride;
        params.strideOut = kStride;
        params.kLength = 55;
        params.sigma = 0.0f;
        int ret = GaussianBlurStrideGPU(srcMem, 0, dstMem, 0, &params);
        clFinish(GetOpenclHandle()->cmdQueueGPU);
        ReleaseBlurParams(&params);
        if (ret != 0) {
            state.SkipWithError("blur failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kWidth * kHeight);
    ReleaseClMem(&srcMem);
    ReleaseClMem(&dstMem);
}
BENCHMARK(BM_GaussianBlurStrideGpuK55)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tracked allocation and its release, through the host's allocator.
void BM_PoolMallocFree(benchmark::State& state)
{
    Blocks blocks;
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        void* block = MallocWithTag(size, kTag);
        if (block == nullptr) {
            state.SkipWithError("pool allocation failed");
            break;
        }
        benchmark::DoNotOptimize(block);
        FreeWithTag(block, kTag);
    }
}
BENCHMARK(BM_PoolMallocFree)->Arg(4 << 10)->Arg(1 << 20)->Arg(kStride * kSlice * 3);

// Allocation with many live blocks: the lookups the pool does for every address.
void BM_PoolWithLiveBlocks(benchmark::State& state)
{
    Blocks blocks;
    for (int64_t i = 0; i < state.range(0); ++i) {
        blocks.Alloc<unsigned char>(4096);
    }
    for (auto _ : state) {
        void* block = MallocWithTag(4096, kTag);
        if (block == nullptr) {
            state.SkipWithError("pool allocation failed");
            break;
        }
        benchmark::DoNotOptimize(GetIBufByAddr(block));
        FreeWithTag(block, kTag);
    }
}
BENCHMARK(BM_PoolWithLiveBlocks)->Arg(16)->Arg(256);

}  // namespace

// ---- resampling, de-interleaving and mask morphology (the DRC's and the fusion's CPU members) ----

namespace {

template <typename T>
std::vector<T> BenchPlane(size_t count, int bits)
{
    std::vector<T> plane(count);
    std::vector<uint16_t> samples(count);
    Fill(samples.data(), count, bits);
    for (size_t i = 0; i < count; ++i) {
        plane[i] = static_cast<T>(samples[i]);
    }
    return plane;
}

// The fusion's three in-place calls at once: two threads and the calling one, each on its own
// 4000 x 3000 image (72 MB; read, temporary written and read, image written: 864 MB in all).
// Argument 0: the test host maps a fresh buffer for every block of that size, so each call's
// temporary is faulted in and torn down again; 1: the host carves blocks from one kept pool
// buffer, as a camera pool does, and the temporaries reuse its pages.
void BM_DeInterlaceThreeInPlace_4000x3000(benchmark::State& state)
{
    Blocks blocks;
    if (state.range(0) == 1) {
        testhost::MemorySettings settings;
        settings.poolBufferSize = 1u << 30;
        testhost::SetMemorySettings(settings);
    }
    const size_t samples = static_cast<size_t>(kWidth) * kHeight * 3;
    uint16_t* images[3];
    for (uint16_t*& image : images) {
        image = blocks.Alloc<uint16_t>(samples);
        if (image == nullptr) {
            state.SkipWithError("pool allocation failed");
            return;
        }
        Fill(image, samples, 14);
    }
    for (auto _ : state) {
        RetStatus status[3] = {0, 0, 0};
        std::thread first([&] { status[1] = DeInterlace(images[1], nullptr, kWidth, kHeight, kWidth); });
        std::thread second([&] { status[2] = DeInterlace(images[2], nullptr, kWidth, kHeight, kWidth); });
        status[0] = DeInterlace(images[0], nullptr, kWidth, kHeight, kWidth);
        first.join();
        second.join();
        if (status[0] != 0 || status[1] != 0 || status[2] != 0) {
            state.SkipWithError("DeInterlace failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(samples) * 2 * 4 * 3);
}
BENCHMARK(BM_DeInterlaceThreeInPlace_4000x3000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4 x 4 means of a 4000 x 3000 plane: 24 MB read, 1.5 MB written.
void BM_MeanDownSampleU16x4_4000x3000(benchmark::State& state)
{
    const std::vector<uint16_t> src = BenchPlane<uint16_t>(static_cast<size_t>(kStride) * kHeight, 14);
    std::vector<uint16_t> dst(static_cast<size_t>(kWidth / 4) * (kHeight / 4));
    for (auto _ : state) {
        MeanDownSampleU16(src.data(), dst.data(), kWidth, kHeight, kStride, kWidth / 4, 4);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * (static_cast<int64_t>(kWidth) * kHeight * 2 + dst.size() * 2));
}
BENCHMARK(BM_MeanDownSampleU16x4_4000x3000)->Unit(benchmark::kMillisecond);

// The gain map 1000 x 750 into 4 x 4 blocks: 1.5 MB read, 24 MB written.
void BM_UpSampleNearestX16S16_1000x750(benchmark::State& state)
{
    const int w = kWidth / 4;
    const int h = kHeight / 4;
    const std::vector<int16_t> src = BenchPlane<int16_t>(static_cast<size_t>(w) * h, 12);
    std::vector<int16_t> dst(static_cast<size_t>(kWidth) * kHeight);
    for (auto _ : state) {
        UpSampleNearestX16S16(src.data(), dst.data(), w, h, w, kWidth);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size() + dst.size()) * 2);
}
BENCHMARK(BM_UpSampleNearestX16S16_1000x750)->Unit(benchmark::kMillisecond);

// Interleaved RGB 4000 x 3000 to 4032 x 3024: 72 MB read, 73 MB written.
void BM_ResizeBilinearRgbU16_4000x3000_to_4032x3024(benchmark::State& state)
{
    const int dw = 4032;
    const int dh = 3024;
    const std::vector<uint16_t> src = BenchPlane<uint16_t>(static_cast<size_t>(kWidth) * kHeight * 3, 14);
    std::vector<uint16_t> dst(static_cast<size_t>(dw) * dh * 3);
    for (auto _ : state) {
        ResizeBilinearRgbU16(src.data(), dst.data(), kWidth, kHeight, kWidth, dw, dh, dw);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size() + dst.size()) * 2);
}
BENCHMARK(BM_ResizeBilinearRgbU16_4000x3000_to_4032x3024)->Unit(benchmark::kMillisecond);

// A face mask of 1000 x 750 widened by r in x and y; the cost must not grow with r.
void BM_ErosionDilation_1000x750(benchmark::State& state)
{
    Blocks blocks;
    const int w = 1000;
    const int h = 750;
    const int r = static_cast<int>(state.range(0));
    std::vector<unsigned char> mask(static_cast<size_t>(w) * h, 0);
    for (int y = 300; y < 340; ++y) {
        for (int x = 400; x < 480; ++x) {
            mask[static_cast<size_t>(y) * w + x] = 255;
        }
    }
    std::vector<unsigned char> plane(mask.size());
    for (auto _ : state) {
        state.PauseTiming();
        plane = mask;
        state.ResumeTiming();
        if (ErosionDilation(plane.data(), w, h, w, r, r, 255) != 0) {
            state.SkipWithError("ErosionDilation failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mask.size()) * 2);
}
BENCHMARK(BM_ErosionDilation_1000x750)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

// ---- the network stage's gain map ----

// The request's curve: the test camera's power-2.2 10-bit gamma.
GammaDefParam BenchGammaDef()
{
    const testhost::Curve curve = testhost::DefaultGammaIpe();
    const std::vector<int32_t> points(curve.begin(), curve.end());
    GammaDefParam def = {};
    GammaDefInitFromRunInfo(points.data(), static_cast<int>(points.size()), 10, &def);
    return def;
}

// 512 x 512, run 0, default slight DRC, neutral GTM, gain limit on; quarter map 1000 x 750.
void BM_NetOutputToGainMap(benchmark::State& state)
{
    Blocks blocks;
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    auto hdr = std::make_unique<DrcFrameParam>();
    std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
    std::memset(hdr.get(), 0, sizeof(DrcFrameParam));
    DrcBlendingParams blend = {};
    DrcBlendingInfo info = {};
    info.drcBlendingParams = &blend;
    tag->drcBlendingInfo = &info;
    tag->bitWidthDark = kBits;
    tag->maxPlane0 = 4095;
    tag->maxValueThDark = 4095;
    tag->gammaDefParam = BenchGammaDef();
    uint8_t stat[64] = {};
    hdr->aidrcStatInfo = stat;
    hdr->iso = 100;
    hdr->expoTime = 50;
    hdr->gtm.v[kGtmDivisor] = 1.0f;
    hdr->gtm.v[kGtmMaxGainFactor] = 2.0f;
    hdr->lime.gtmMinScale = 100;
    hdr->gainLimit = {0, 5, 1000, 0.65f};
    InitSlightDrc(&hdr->slightDrc);
    const int qw = kWidth / 4, qh = kHeight / 4, qs = 1024;
    DrcMem mem = {};
    mem.drcMapDs = blocks.Alloc<uint16_t>(static_cast<size_t>(qh) * qs);
    mem.drcGuideD16 = blocks.Alloc<int16_t>(static_cast<size_t>(qh) * qs);
    if (mem.drcMapDs == nullptr || mem.drcGuideD16 == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    std::vector<uint32_t> luma(kNetSamples);
    std::vector<float> out(kNetSamples);
    for (int i = 0; i < kNetSamples; ++i) {
        luma[i] = static_cast<uint32_t>(200 + (i * 7919u) % 3800);
        out[i] = 2.0f * std::pow(luma[i] / 4095.0f, 1.0f / 2.2f) - 1.0f;
    }
    for (auto _ : state) {
        if (NetOutputToGainMap(out.data(), luma.data(), tag.get(), &mem, hdr.get(), qw, qh, qs, false) != 0) {
            state.SkipWithError("the gain map failed");
            break;
        }
    }
    GammaDefUninit(&tag->gammaDefParam);
}
BENCHMARK(BM_NetOutputToGainMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ISP rendering (14-bit NV12, 4000 x 3000) to its 512 x 512 luma: the fused GPU step (luma of
// the linear colours, the curve, the 4 x 4 mean) and the CPU resize of the quarter plane. Floor
// about 1.4 ms (the 60 MB through the kernel and 70 MB through the CPU passes).
void BM_DeGammaDrc(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    const size_t nv12 = static_cast<size_t>(kStride) * kHeight * 3 / 2;
    uint16_t* yuv = blocks.Alloc<uint16_t>(nv12);
    uint16_t* out = blocks.Alloc<uint16_t>(kNetSamples);
    if (yuv == nullptr || out == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(yuv, nv12, 14);
    GammaDefParam def = BenchGammaDef();
    for (auto _ : state) {
        if (DeGammaDrc(&def, yuv, out, nullptr, nullptr, 512, 512, 512, kWidth, kHeight, kStride, 14) != 0) {
            state.SkipWithError("the de-gamma failed");
            break;
        }
    }
    GammaDefUninit(&def);
}
BENCHMARK(BM_DeGammaDrc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// ---- the E-short preparation: RGB Lanczos warp and ghost-map mix ----
// Memory floors: the bytes read and written at 114 GB/s (GPU device) or 84 GB/s (CPU).

namespace {

// Three 4000x3000 planes (stride 4032) warped in place: per plane a copy into the scratch plane
// and the warp back (each reads and writes a plane: 4 x 24 MB), 290 MB for the three. Argument
// 0: the test host maps a fresh buffer for the scratch plane of every call (faulted in, torn
// down); 1: blocks carved from one kept pool buffer, as a camera pool does.
void BM_RunRGBWarp_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    if (state.range(0) == 1) {
        testhost::MemorySettings settings;
        settings.poolBufferSize = 1u << 30;
        testhost::SetMemorySettings(settings);
    }
    const size_t samples = static_cast<size_t>(kStride) * kHeight * 3;
    uint16_t* planes = blocks.Alloc<uint16_t>(samples);
    if (planes == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(planes, samples, 14);
    Pic pic = {};
    if (InitPicWithMemU16(&pic, planes, static_cast<int>(samples * 2), kWidth, kHeight, kStride, 3) != 0) {
        state.SkipWithError("picture refused");
        return;
    }
    // About 0.2 degrees, 2.3 px and 1.7 px, a slight tilt: the sample burst's hand shake.
    const float h[9] = {0.99999f, -0.0035f, 2.3f, 0.0035f, 0.99999f, -1.7f, 1e-7f, -1e-7f, 1.0f};
    const WarpBlock block = {};
    for (auto _ : state) {
        if (RunRGBWarp(&pic, &pic, h, &block, 1, 0) != 0) {
            state.SkipWithError("warp failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 2 * 4 * 3);
}
BENCHMARK(BM_RunRGBWarp_4000x3000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ghost-map weight of one 12 MP frame with the sample tuning's blurs (13 and 49 taps) and
// weights: the two strided blurs and the 16-bit mix (about 100 MB moved in all). Argument as for
// the warp: 0 fresh work planes from the host every call, 1 carved from one kept pool buffer.
void BM_GetMaskMulScale_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    if (state.range(0) == 1) {
        testhost::MemorySettings settings;
        settings.poolBufferSize = 1u << 30;
        testhost::SetMemorySettings(settings);
    }
    const size_t n = static_cast<size_t>(kStride) * kHeight;
    StRgbSLFParam rgbSLF = {};
    rgbSLF.width = kWidth;
    rgbSLF.height = kHeight;
    rgbSLF.stride = kStride;
    rgbSLF.ghostMap = blocks.Alloc<unsigned char>(n);
    rgbSLF.ghostMapBlur = blocks.Alloc<uint16_t>(n);
    if (rgbSLF.ghostMap == nullptr || rgbSLF.ghostMapBlur == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    FillBytes(rgbSLF.ghostMap, n);
    StDreParam dre = {};
    dre.w[kDreGhostBlurSigma].f = 5.0f;
    dre.w[kDreGhostBlurSigma + 1].f = 10.0f;
    dre.w[kDreGhostBlurLength].i = 13;
    dre.w[kDreGhostBlurLength + 1].i = 49;
    dre.w[kDreGhostMixWeight].i = 153;
    dre.w[kDreGhostMixWeight + 1].i = 76;
    dre.w[kDreGhostMixWeight + 2].i = 27;
    for (auto _ : state) {
        if (GetMaskMulScale(&rgbSLF, &dre) != 0) {
            state.SkipWithError("mix failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 8);
}
BENCHMARK(BM_GetMaskMulScale_4000x3000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 4 x 4 mean reduction in front of the ghost map's long blur: 12 MB read, 0.75 MB written.
void BM_MeanDownSampleX16U8_4000x3000(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(kStride) * kHeight;
    std::vector<unsigned char> src(n);
    FillBytes(src.data(), n);
    const int pitch = ReducedPitch(kWidth / 4);
    std::vector<unsigned char> dst(static_cast<size_t>(pitch) * (kHeight / 4));
    for (auto _ : state) {
        MeanDownSampleX16U8Core(src.data(), dst.data(), kWidth, kHeight, kStride, pitch);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * (static_cast<int64_t>(kWidth) * kHeight + dst.size()));
}
BENCHMARK(BM_MeanDownSampleX16U8_4000x3000)->Unit(benchmark::kMillisecond);

// The bilinear x4 return of the ghost map's long blur: 0.75 MB read, 12 MB written.
void BM_UpscaleX16U8_1000x750(benchmark::State& state)
{
    const int w = kWidth / 4;
    const int h = kHeight / 4;
    const int pitch = ReducedPitch(w);
    std::vector<unsigned char> src(static_cast<size_t>(pitch) * h);
    FillBytes(src.data(), src.size());
    std::vector<unsigned char> dst(static_cast<size_t>(kStride) * kHeight);
    for (auto _ : state) {
        UpscaleX16U8BlinearCore(src.data(), dst.data(), w, h, pitch, kStride);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * (static_cast<int64_t>(kWidth) * kHeight + w * h));
}
BENCHMARK(BM_UpscaleX16U8_1000x750)->Unit(benchmark::kMillisecond);

// The mix alone: three 8-bit planes read, one 16-bit plane written (60 MB).
void BM_MixGhostMapU16_4000x3000(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(kStride) * kHeight;
    std::vector<unsigned char> g(n);
    std::vector<unsigned char> b(n);
    std::vector<unsigned char> a(n);
    std::vector<uint16_t> out(n);
    FillBytes(g.data(), n);
    FillBytes(b.data(), n);
    FillBytes(a.data(), n);
    const int16_t weights[3] = {153, 76, 27};
    for (auto _ : state) {
        MixGhostMapU16(g.data(), b.data(), a.data(), out.data(), kWidth, kHeight, kStride, weights);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 5);
}
BENCHMARK(BM_MixGhostMapU16_4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- the fusion's mask and ghost stages on the GPU, 4000 x 3000 at stride 4032 ----
// Memory floor: the bytes each stage reads and writes at 114 GB/s.

namespace {

constexpr size_t kFusionN = static_cast<size_t>(kStride) * kHeight;

// The weight mask: three 14-bit planes converted in place, then read with the table for the four
// outputs (about 290 MB).
void BM_GetMaskFusionGPU_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    auto* planes = blocks.Alloc<uint16_t>(3 * kFusionN);
    auto* weight = blocks.Alloc<uint16_t>(kFusionN);
    auto* grey = blocks.Alloc<uint16_t>(kFusionN);
    auto* under = blocks.Alloc<uint8_t>(kFusionN);
    auto* over = blocks.Alloc<uint8_t>(kFusionN);
    Fill(planes, 3 * kFusionN, 14);
    StFusionEShortParam fusion = {};
    InitPicWithMemU16(&fusion.rgbChRef, planes, static_cast<int>(6 * kFusionN), kWidth, kHeight, kStride, 3);
    fusion.width = kWidth;
    fusion.height = kHeight;
    fusion.stride = kStride;
    fusion.bitWidth = 12;
    fusion.fusionWeightRamp[0] = 0.9f;
    fusion.fusionWeightRamp[1] = 0.99f;
    fusion.maskFusionRatio = 0.98f;
    fusion.weightFusionMask = weight;
    fusion.grayDataRef = grey;
    fusion.maskUnderExposure = under;
    fusion.maskOverExposure = over;
    (void)GetMaskFusionGPU(&fusion, 2);  // PoCL builds each kernel at its first launch
    for (auto _ : state) {
        state.PauseTiming();
        Fill(planes, 3 * kFusionN, 14);  // the conversion works in place
        state.ResumeTiming();
        if (GetMaskFusionGPU(&fusion, 2) != 0) {
            state.SkipWithError("GetMaskFusionGPU failed");
            break;
        }
    }
    DestroyFusionParams();
    const int64_t n = static_cast<int64_t>(kWidth) * kHeight;
    state.SetBytesProcessed(state.iterations() * (n * 6 * 2 + n * 6 + n * 2 * 2 + n * 2));
}
BENCHMARK(BM_GetMaskFusionGPU_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame's ghost detection: alpha and beta weights, then the detection, which reads both
// frames and the weights and writes the E-short planes back and the ghost map (about 420 MB).
void BM_RGBGhostDetectionEShort_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    auto* ref = blocks.Alloc<uint16_t>(3 * kFusionN);
    auto* warp = blocks.Alloc<uint16_t>(3 * kFusionN);
    auto* grey = blocks.Alloc<uint16_t>(kFusionN);
    auto* ghostMap = blocks.Alloc<uint8_t>(kFusionN);
    Fill(ref, 3 * kFusionN, 12);
    Fill(grey, kFusionN, 12);
    StRgbSLFParam rgbSLF = {};
    rgbSLF.bitWidth = 12;
    rgbSLF.width = kWidth;
    rgbSLF.height = kHeight;
    rgbSLF.stride = kStride;
    rgbSLF.ghostMap = ghostMap;
    rgbSLF.grayDataRef = grey;
    for (float& g : rgbSLF.exposureGain.gainCurrent) {
        g = 0.5f;
    }
    StGhostDetectParam& ghost = rgbSLF.ghostDetectParam;
    ghost.factor = 1024;
    ghost.dark_level = 192;
    ghost.c = 120;
    for (int i = 0; i < kNoiseSigmaEntries; ++i) {
        ghost.noiseSigma[i] = static_cast<uint16_t>(512 + 64 * i);
    }
    StDreParam dre = {};
    dre.w[kDreDarkLevelGain].i = 1000;
    dre.w[kDreNoiseGain].i = 1250;
    dre.w[kDreCGain].i = 30;
    for (int wd : {kDreBetaRamp, kDreGhostWeightRamp, kDreAlphaRamp}) {
        dre.w[wd].f = 0.9f;
        dre.w[wd + 1].f = 0.99f;
    }
    StRgbSlfFrame frame = {};
    InitPicWithMemU16(&frame.refPic, ref, static_cast<int>(6 * kFusionN), kWidth, kHeight, kStride, 3);
    InitPicWithMemU16(&frame.warpPic, warp, static_cast<int>(6 * kFusionN), kWidth, kHeight, kStride, 3);
    Fill(warp, 3 * kFusionN, 14);
    (void)RGBGhostDetectionEShort(&rgbSLF, &frame, &dre, 1);  // kernel builds
    for (auto _ : state) {
        state.PauseTiming();
        Fill(warp, 3 * kFusionN, 14);
        state.ResumeTiming();
        if (RGBGhostDetectionEShort(&rgbSLF, &frame, &dre, 1) != 0) {
            state.SkipWithError("RGBGhostDetectionEShort failed");
            break;
        }
    }
    DestroyFusionParams();
    const int64_t n = static_cast<int64_t>(kWidth) * kHeight;
    // Weights: grey and reference read, alpha and beta written; detection: both frames read, the
    // E-short written back, the weights read, the ghost map written.
    state.SetBytesProcessed(state.iterations() * ((n * 2 + n * 6 + n * 4) + (n * 12 + n * 6 + n * 4 + n)));
}
BENCHMARK(BM_RGBGhostDetectionEShort_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The under-exposure mask widened: 4 x 4 mean down, 21 x 21 maximum, nearest up (about 25 MB).
void BM_DilMaxGPU_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    auto* mask = blocks.Alloc<uint8_t>(kFusionN);
    for (size_t i = 0; i < kFusionN; ++i) {
        mask[i] = (i * 2654435761u) % 97 == 0 ? 255 : 0;
    }
    OpenclHandle* handle = GetOpenclHandle();
    (void)DilMaxGPU(mask, kWidth, kHeight, kStride, 10);  // kernel builds
    (void)clFinish(handle->cmdQueueGPU);
    for (auto _ : state) {
        if (DilMaxGPU(mask, kWidth, kHeight, kStride, 10) != 0 || clFinish(handle->cmdQueueGPU) != CL_SUCCESS) {
            state.SkipWithError("DilMaxGPU failed");
            break;
        }
    }
    DestroyFusionParams();
    const int64_t n = static_cast<int64_t>(kWidth) * kHeight;
    state.SetBytesProcessed(state.iterations() * (n + n / 16 * 3 + n));
}
BENCHMARK(BM_DilMaxGPU_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hole mask over two ghost maps with its two counters (about 48 MB).
void BM_GetMaskHoleGPU_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    auto* planes = blocks.Alloc<uint16_t>(3 * kFusionN);
    auto* g0 = blocks.Alloc<uint8_t>(kFusionN);
    auto* g1 = blocks.Alloc<uint8_t>(kFusionN);
    auto* hole = blocks.Alloc<uint8_t>(kFusionN);
    for (size_t i = 0; i < kFusionN; ++i) {
        g0[i] = static_cast<uint8_t>(i * 7);
        g1[i] = static_cast<uint8_t>(i * 13);
    }
    StFusionEShortParam fusion = {};
    InitPicWithMemU16(&fusion.rgbChRef, planes, static_cast<int>(6 * kFusionN), kWidth, kHeight, kStride, 3);
    fusion.width = kWidth;
    fusion.height = kHeight;
    fusion.stride = kStride;
    fusion.ghostMap[0] = g0;
    fusion.ghostMap[1] = g1;
    fusion.holeFillParam.enable = 1;
    fusion.holeFillParam.holeTh = 240;
    fusion.holeFillParam.maskHole = hole;
    (void)GetMaskHoleGPU(&fusion, 2);  // kernel builds
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < kFusionN; ++i) {
            hole[i] = (i & 3) == 0 ? 0 : 255;
        }
        state.ResumeTiming();
        if (GetMaskHoleGPU(&fusion, 2) != 0) {
            state.SkipWithError("GetMaskHoleGPU failed");
            break;
        }
    }
    DestroyFusionParams();
    const int64_t n = static_cast<int64_t>(kWidth) * kHeight;
    state.SetBytesProcessed(state.iterations() * n * 4);
}
BENCHMARK(BM_GetMaskHoleGPU_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The network input planes of the AI DRC from the fused 4000x3000 planes: 72 MB read, 24 MB of
// half planes written and read about three times, 6 MB of quarter planes written (~170 MB).
void BM_GetInputImgForAidrcGPU(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    uint16_t* rgb = blocks.Alloc<uint16_t>(static_cast<size_t>(kStride) * kHeight * 3);
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
    AidrcConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.isInputGrayImgYVFusion = static_cast<uint8_t>(state.range(0));
    tag->aidrcConfig = &cfg;
    tag->rgbWidth = kWidth;
    tag->rgbHeight = kHeight;
    tag->maxValueThDark = 4095;
    tag->bitWidthDark = kBits;
    if (rgb == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    Fill(rgb, static_cast<size_t>(kStride) * kHeight * 3, kBits);
    DrcFrameParam hdr;
    DrcMem mem;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(&hdr, 0, sizeof(hdr));
        std::memset(&mem, 0, sizeof(mem));
        hdr.gtm.v[kGtmSAvgLow] = 20;
        hdr.gtm.v[kGtmSAvgHigh] = 80;
        hdr.gtm.v[kGtmVWeightAtHigh] = 128;
        if (InitDrcMem(&mem, &hdr, 0, nullptr, nullptr, rgb, nullptr, tag.get()) != 0) {
            state.SkipWithError("InitDrcMem failed");
            return;
        }
        state.ResumeTiming();
        ST_FUNC_ENABLE fe = {0, 0};
        const int ret = GetInputImgForAidrcGPU(&mem, &hdr, fe, kWidth, kHeight, kStride, 16, 4095, kBits, tag.get());
        state.PauseTiming();
        UninitDrcMem(&mem, &hdr);
        state.ResumeTiming();
        if (ret != 0) {
            state.SkipWithError("GetInputImgForAidrcGPU failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(170) * 1000 * 1000);
}
BENCHMARK(BM_GetInputImgForAidrcGPU)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 512 x 512 side of the network stage: maxima, tensor packing of the rgb layout and the
// stand-in's tone network on it (a fixed cost per request).
void BM_NetInputAndRun(benchmark::State& state)
{
    nnmodel::Model model;
    std::string error;
    if (!nnmodel::ParseModelText("input Placeholder f32 512 512 6\noutput output f32 512 512 1\n"
                                 "tone output:0 Placeholder:0 layout=rgb skin=5 clo=0.7 gain=1.2 radius=12 "
                                 "eps=0.01 lift=0.1 gamma=2.2 knee=0.5 highlight=1\n",
                                 &model, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
    AidrcConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    tag->aidrcConfig = &cfg;
    tag->bitWidthDark = kBits;
    tag->maxValueThDark = 16383;
    tag->dreRatio = 0.5f;
    tag->reCalcPercent = 10;
    std::vector<uint32_t> planes(4 * static_cast<size_t>(kNetPlaneSamples));
    uint32_t seed = 7;
    for (uint32_t& v : planes) {
        seed = seed * 1664525u + 1013904223u;
        v = (seed >> 8) % 16384;
    }
    std::vector<float> skin(kNetPlaneSamples, 0.25f);
    std::vector<float> tensor(static_cast<size_t>(kNetPlaneSamples) * 6);
    std::vector<float> output(kNetPlaneSamples);
    for (auto _ : state) {
        NetMaxima m;
        CalcNetMaxima(tag.get(), nullptr, planes.data(), &m);
        PackInputTensor("model_aidrc_rgb_base", planes.data(), skin.data(), 1.0f, m, tensor.data(), 6);
        const void* in[] = {tensor.data()};
        void* out[] = {output.data()};
        nnmodel::RunModel(model, in, out);
        benchmark::DoNotOptimize(output.data());
    }
}
BENCHMARK(BM_NetInputAndRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the E-short fusion and the hole filling, 4000 x 3000 at stride 4032 ----

namespace {

// A fusion record over pool planes: reference and two warped frames at the reference scale,
// ghost maps (a quarter of the pixels ghosted), blurred ghost maps, the masks; sample tuning.
struct FusionBench {
    StFusionEShortParam f = {};
    bool ok = false;
};

FusionBench MakeFusionBench(Blocks* blocks)
{
    FusionBench b;
    StFusionEShortParam& f = b.f;
    auto* ref = blocks->Alloc<uint16_t>(3 * kFusionN);
    auto* w0 = blocks->Alloc<uint16_t>(3 * kFusionN);
    auto* w1 = blocks->Alloc<uint16_t>(3 * kFusionN);
    f.ghostMap[0] = blocks->Alloc<uint8_t>(kFusionN);
    f.ghostMap[1] = blocks->Alloc<uint8_t>(kFusionN);
    f.ghostMapBlur[0] = blocks->Alloc<uint16_t>(kFusionN);
    f.ghostMapBlur[1] = blocks->Alloc<uint16_t>(kFusionN);
    f.maskUnderExposure = blocks->Alloc<uint8_t>(kFusionN);
    f.weightFusionMask = blocks->Alloc<uint16_t>(kFusionN);
    f.grayDataRef = blocks->Alloc<uint16_t>(kFusionN);
    if (ref == nullptr || w0 == nullptr || w1 == nullptr || f.ghostMap[1] == nullptr || f.grayDataRef == nullptr ||
        f.ghostMapBlur[1] == nullptr || f.weightFusionMask == nullptr || f.maskUnderExposure == nullptr) {
        return b;
    }
    Fill(ref, 3 * kFusionN, 12);
    Fill(w0, 3 * kFusionN, 14);
    Fill(w1, 3 * kFusionN, 14);
    Fill(f.ghostMapBlur[0], kFusionN, 16);
    Fill(f.ghostMapBlur[1], kFusionN, 15);
    Fill(f.grayDataRef, kFusionN, 12);
    for (size_t i = 0; i < kFusionN; ++i) {
        f.ghostMap[0][i] = (i * 2654435761u) % 4 == 0 ? 255 : 0;
        f.ghostMap[1][i] = (i * 40503u) % 4 == 0 ? 255 : 0;
        f.maskUnderExposure[i] = static_cast<uint8_t>(i);
        f.weightFusionMask[i] = 1024;
    }
    const int bytes = static_cast<int>(6 * kFusionN);
    InitPicWithMemU16(&f.rgbChRef, ref, bytes, kWidth, kHeight, kStride, 3);
    InitPicWithMemU16(&f.rgbChWarp[0], w0, bytes, kWidth, kHeight, kStride, 3);
    InitPicWithMemU16(&f.rgbChWarp[1], w1, bytes, kWidth, kHeight, kStride, 3);
    f.width = kWidth;
    f.height = kHeight;
    f.stride = kStride;
    f.numFrame = 2;
    f.bitWidth = 12;
    f.dGhostParams[3].i = 512;
    f.dGhostParams[4].i = 513;
    f.dGhostParams[5].i = 10240;
    f.dGhostParams[6].i = 10240;
    f.selectParams[0].i = 900;
    f.selectParams[1].i = 900;
    f.selectParams[2].i = 15;
    f.selectParams[3].f = 5.0f;
    f.selectParams[4].i = 0;
    f.selectParams[5].i = 3840;
    b.ok = true;
    return b;
}

double NowMs();

// Memory traffic of every core copying at once, bytes read plus written per millisecond (best of
// a few rounds of 256 MiB split over the hardware threads): the device's kernels run on all cores.
double ParallelCopyTrafficPerMs()
{
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t part = (size_t{256} << 20) / threads;
    std::vector<unsigned char> from(part * threads, 1);
    std::vector<unsigned char> to(part * threads, 2);
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> pool;
        const double start = NowMs();
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] { memcpy(to.data() + t * part, from.data() + t * part, part); });
        }
        for (std::thread& worker : pool) {
            worker.join();
        }
        best = std::min(best, NowMs() - start);
    }
    return 2.0 * static_cast<double>(part * threads) / best;
}

// Both kernels and the blur of the selected weight (about 660 MB: the first kernel reads both
// frames, ghost maps, blurred maps and the mask; the second reads them again with the reference
// and the two weights and writes the reference and the weight back). Floor at 114 GB/s: 5.8 ms;
// floor_ms: those bytes at the all-core copy traffic of the run.
void BM_FusionEShortGPU_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    FusionBench b = MakeFusionBench(&blocks);
    if (!b.ok) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    (void)FusionEShortGPU(&b.f);  // kernel builds
    const double start = NowMs();
    for (auto _ : state) {
        if (FusionEShortGPU(&b.f) != 0) {
            state.SkipWithError("FusionEShortGPU failed");
            break;
        }
    }
    const double perCall = (NowMs() - start) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    DestroyFusionParams();
    const int64_t bytes = static_cast<int64_t>(kWidth) * kHeight * 55;
    state.SetBytesProcessed(state.iterations() * bytes);
    const double floor = static_cast<double>(bytes) / ParallelCopyTrafficPerMs();
    state.counters["floor_ms"] = floor;
    state.counters["per_floor"] = perCall / floor;
}
BENCHMARK(BM_FusionEShortGPU_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hole filling with a 1 % hole mask (a 400 x 300 hole inside an over-exposed 1000 x 800
// area) and the sample tuning's sizes: window 320, erosion 3, surface blur 35, box 20.
void BM_FillFusionHoleGPU_4000x3000(benchmark::State& state)
{
    if (!GpuReady()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    Blocks blocks;
    FusionBench b = MakeFusionBench(&blocks);
    auto* over = blocks.Alloc<uint8_t>(kFusionN);
    auto* hole = blocks.Alloc<uint8_t>(kFusionN);
    if (!b.ok || over == nullptr || hole == nullptr) {
        state.SkipWithError("pool allocation failed");
        return;
    }
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kStride; ++x) {
            const size_t i = static_cast<size_t>(y) * kStride + x;
            over[i] = x >= 1000 && x < 2000 && y >= 1000 && y < 1800 ? 255 : 0;
            hole[i] = x >= 1300 && x < 1700 && y >= 1250 && y < 1550 ? 255 : 0;
        }
    }
    StHoleFillParam& fill = b.f.holeFillParam;
    fill.enable = 1;
    fill.widowSize = 320;
    fill.erosionR = 3;
    fill.surfaceBlurR = 35;
    fill.boxFilterR = 20;
    fill.maxValueTh = 32766;
    fill.grayMax = b.f.grayDataRef;
    fill.maskOverExpo = over;
    fill.maskHole = hole;
    // The request's worker pool, which the fill's CPU box mean runs on.
    const bool pool = multi_thread_init_opt() == 0;
    (void)FillFusionHoleGPU(&b.f, &fill);  // kernel builds
    for (auto _ : state) {
        if (FillFusionHoleGPU(&b.f, &fill) != 0) {
            state.SkipWithError("FillFusionHoleGPU failed");
            break;
        }
    }
    if (pool) {
        multi_thread_deinit_opt();
    }
    DestroyFusionParams();
}
BENCHMARK(BM_FillFusionHoleGPU_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();


// ---- the whole request ----
//
// The test host, 4000x3000 bursts of 5 and 6 frames made once by the burst maker, initAlgo once,
// then requests on that handle: the first and the steady request, next to the memory floor
// measured in the same run (a memcpy of the burst's bytes plus one read and write of each image
// the road passes over, at the memcpy bandwidth measured then). Also initAlgo with PoCL's cache
// cold, warm and with the kept program binary only, the peak RSS of a request, and the time per
// pixel of steady 5-frame requests from 1 MP to 12 MP. PoCL's cache lives in a folder of the
// bench's own (POCL_CACHE_DIR, set before the first OpenCL call) so that it can be emptied.

constexpr int kRequestSteadyRuns = 3;
constexpr const char* kProgramCacheFolder = "/data/vendor/camera/cache/";

std::string BenchPoclCacheDir()
{
    return std::string(ORVANE_BENCH_BINARY_DIR) + "/bench-pocl-cache";
}

// PoCL reads POCL_CACHE_DIR once, at its first use.
const bool g_poclCacheSet = [] {
    setenv("POCL_CACHE_DIR", BenchPoclCacheDir().c_str(), 1);
    return true;
}();

void RemoveFolderContents(const std::string& folder)
{
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(folder, code)) {
        std::filesystem::remove_all(entry.path(), code);
    }
}

double NowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuMs()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-3;
}

// VmRSS or VmHWM of /proc/self/status, MiB.
double StatusMiB(const char* key)
{
    FILE* file = fopen("/proc/self/status", "r");
    if (file == nullptr) {
        return 0;
    }
    char line[256];
    double kib = 0;
    const size_t keyLength = strlen(key);
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            kib = atof(line + keyLength + 1);
        }
    }
    fclose(file);
    return kib / 1024.0;
}

// Resets VmHWM to the current RSS.
void ResetPeakRss()
{
    FILE* file = fopen("/proc/self/clear_refs", "w");
    if (file != nullptr) {
        fputs("5", file);
        fclose(file);
    }
}

struct RequestBurst {
    burst::BurstDescription description;
    std::vector<std::vector<uint16_t>> frames;
};

// A burst of the default scene with `frames` entries of the default plan (the two E-short frames
// always among them), width x height.
RequestBurst MakeRequestBurst(int width, int height, int frames)
{
    burst::BurstOptions options;
    options.width = width;
    options.height = height;
    options.samples = 1;
    options.previews = false;
    if (frames == 5) {
        options.plan = {{0, 0}, {0, 0}, {0, 0}, {-3000, 0}, {-3000, 0}};
    }
    RequestBurst r;
    std::string error;
    burst::Scene scene;
    if (!burst::PlanBurst(options, &r.description, &error) || !burst::LoadScene(r.description, &scene, &error)) {
        fprintf(stderr, "burst: %s\n", error.c_str());
        return RequestBurst();
    }
    for (int i = 0; i < r.description.frameCount; ++i) {
        burst::FloatImage view;
        std::vector<uint16_t> nv12;
        if (!burst::RenderFrame(scene, r.description, i, &view, &nv12, &error)) {
            fprintf(stderr, "burst: %s\n", error.c_str());
            return RequestBurst();
        }
        r.frames.push_back(std::move(nv12));
    }
    return r;
}

const RequestBurst& Burst12Mp(int frames)
{
    static const RequestBurst five = MakeRequestBurst(kWidth, kHeight, 5);
    static const RequestBurst six = MakeRequestBurst(kWidth, kHeight, 6);
    return frames == 5 ? five : six;
}

size_t BurstBytes(const RequestBurst& b)
{
    size_t bytes = 0;
    for (const std::vector<uint16_t>& frame : b.frames) {
        bytes += frame.size() * sizeof(uint16_t);
    }
    return bytes;
}

// The images the road must pass over, bytes: per frame its 16-bit NV12 input (read), linear
// 16-bit RGB and 2x2 grey image (written once, read once); the fused 16-bit RGB of the
// reference; the 8-bit NV12 output.
size_t RoadImageBytes(const RequestBurst& b)
{
    const size_t pixels = static_cast<size_t>(b.description.width) * b.description.height;
    const size_t perFrame = pixels * 3 + pixels * 6 + pixels / 4;
    return perFrame * b.frames.size() + pixels * 6 + pixels * 3 / 2;
}

// memcpy bandwidth into touched memory, bytes per millisecond (best of a few copies of 64 MiB).
double MemcpyBytesPerMs()
{
    const size_t bytes = size_t{64} << 20;
    std::vector<unsigned char> from(bytes, 1);
    std::vector<unsigned char> to(bytes, 2);
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        const double start = NowMs();
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        best = std::min(best, NowMs() - start);
    }
    return static_cast<double>(bytes) / best;
}

double FloorMs(const RequestBurst& b, double bytesPerMs)
{
    return static_cast<double>(BurstBytes(b) + RoadImageBytes(b)) / bytesPerMs;
}

// The library's side of a run: the init record over the test host.
struct RequestHandle {
    std::string tuning = std::string(ORVANE_BENCH_SOURCE_DIR) + "/data/tuning/sealed/";
    std::string kernels = std::string(ORVANE_BENCH_KERNEL_DIR) + "/";
    KovraInitInfoT init = {};
    void* handle = nullptr;

    int Init()
    {
        init.configFilePath = tuning.c_str();
        init.clFilePath = kernels.c_str();
        init.memAllocator = const_cast<MemAllocatorT*>(testhost::Allocator());
        init.raw2yuvClient = testhost::IpeClient();
        init.dispatchOps = testhost::DispatchOps();
        return initAlgo(&init, kKovraInitInfoSize, &handle);
    }
    int Destroy() { return destroyAlgo(&handle); }
};

// One request over a burst on an initialised handle: the host's buffers, every processAlgo;
// the wall time of the processAlgo calls, or a negative value when a call failed.
double RunRequest(const RequestBurst& b, RequestHandle* h)
{
    const burst::BurstDescription& d = b.description;
    std::vector<unsigned char> hostTable = burst::HostTableBytes(d);
    std::vector<unsigned char> metadata(static_cast<size_t>(std::max(d.metadataSize, 0)), 0);
    const int count = static_cast<int>(b.frames.size());
    std::vector<KovraRunInfoT> records(count);
    for (int i = 0; i < count; ++i) {
        burst::FillRunInfo(d, i, &records[i]);
    }
    testhost::RequestBuffers buffers;
    testhost::CreateRequestBuffers(records[0].outWidth, records[0].outHeight, records[0].outStride,
                                   records[0].outSliceHeight, 0, b.frames, &buffers);
    if (buffers.output == nullptr) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (buffers.inputs[i] == nullptr) {
            return -1;
        }
        testhost::BindRequestBuffers(&buffers, i, i >= d.outputFromFrame, d.dispatcherInfo, &records[i]);
        records[i].pInputSettingBuffer = metadata.data();
        records[i].hostTable = hostTable.data();
    }
    const double start = NowMs();
    for (int i = 0; i < count; ++i) {
        const int status = processAlgo(&records[i], kKovraRunInfoSize, &h->handle);
        if (status != 0) {
            fprintf(stderr, "processAlgo frame %d: %d\n", i, status);
            return -1;
        }
    }
    return NowMs() - start;
}

// initAlgo and destroyAlgo once, wall and CPU time of initAlgo.
bool TimedInit(double* wallMs, double* cpuMs)
{
    // The starts before leave dirty pages (PoCL's cache, the kept binary); written out first, so
    // that a start's own file syncs do not wait for them.
    sync();
    RequestHandle h;
    const double cpu = CpuMs();
    const double start = NowMs();
    const int status = h.Init();
    *wallMs = NowMs() - start;
    *cpuMs = CpuMs() - cpu;
    h.Destroy();
    return status == 0;
}

// A fresh test host and an initialised handle for requests on burst b; false (the case skipped)
// when the burst is missing or initAlgo fails.
bool StartRequests(benchmark::State& state, const RequestBurst& b, RequestHandle* h)
{
    if (b.frames.empty()) {
        state.SkipWithError("the burst maker failed");
        return false;
    }
    testhost::ResetHost();
    if (h->Init() != 0) {
        state.SkipWithError("initAlgo failed");
        return false;
    }
    return true;
}

void BM_WholeRequest12Mp(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const RequestBurst& b = Burst12Mp(frames);
    RequestHandle h;
    if (!StartRequests(state, b, &h)) {
        return;
    }
    double first = 0;
    std::vector<double> steady;
    double peakMiB = 0;
    double baseMiB = 0;
    for (auto _ : state) {
        first = RunRequest(b, &h);
        for (int i = 0; i < kRequestSteadyRuns && first >= 0; ++i) {
            baseMiB = StatusMiB("VmRSS");
            ResetPeakRss();
            const double ms = RunRequest(b, &h);
            peakMiB = std::max(peakMiB, StatusMiB("VmHWM") - baseMiB);
            if (ms < 0) {
                first = -1;
            }
            steady.push_back(ms);
        }
        state.SetIterationTime(first / 1e3);
    }
    h.Destroy();
    testhost::ResetHost();
    if (first < 0) {
        state.SkipWithError("a request failed");
        return;
    }
    std::sort(steady.begin(), steady.end());
    const double floor = FloorMs(b, MemcpyBytesPerMs());
    const double burstMiB = static_cast<double>(BurstBytes(b)) / (1 << 20);
    state.counters["first_ms"] = first;
    state.counters["steady_best_ms"] = steady.front();
    state.counters["steady_median_ms"] = steady[steady.size() / 2];
    state.counters["floor_ms"] = floor;
    state.counters["steady_per_floor"] = steady.front() / floor;
    state.counters["first_per_steady"] = first / steady.front();
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["burst_MiB"] = burstMiB;
    state.counters["peak_per_burst"] = peakMiB / burstMiB;
}
BENCHMARK(BM_WholeRequest12Mp)->Arg(5)->Arg(6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// initAlgo with PoCL's cache and the kept binaries emptied (cold), with PoCL's cache filled
// (warm), with PoCL's cache emptied but the kept binary there (kept), and with both (kept_warm).
// Wall and CPU time of initAlgo alone (a source build's binary is written at destroyAlgo). Warm
// and kept starts take turns, so that both see the same load; best and median of each. PoCL's
// cache is emptied by moving its contents aside and removing them after the last start: files
// deleted just before would make the file system's inode allocation skip over them while PoCL
// writes the kept binary's files back, a cost of the bench, not of the start.
void BM_InitAlgo(benchmark::State& state)
{
    if (RVT::GetRuntimeUsers(GetRvtSession()) > 0) {
        state.SkipWithError("the OpenCL runtime is already up: run this case alone (--benchmark_filter=InitAlgo)");
        return;
    }
    testhost::ResetHost();
    const std::string keptDir = DevicePath(kProgramCacheFolder);
    const std::string poclDir = BenchPoclCacheDir();
    const std::string asideDir = poclDir + "-aside";
    std::error_code code;
    std::filesystem::remove_all(asideDir, code);
    int asideCount = 0;
    auto emptyPoclCache = [&] {
        const std::string to = asideDir + "/" + std::to_string(asideCount++);
        std::filesystem::create_directories(to, code);
        for (const auto& entry : std::filesystem::directory_iterator(poclDir, code)) {
            std::filesystem::rename(entry.path(), to + "/" + entry.path().filename().string(), code);
        }
    };
    constexpr int kPairs = 5;
    double coldWall = 0, coldCpu = 0;
    std::vector<double> warmWall, warmCpu, keptWall, keptCpu;
    bool ok = true;
    for (auto _ : state) {
        RemoveFolderContents(poclDir);
        RemoveFolderContents(keptDir);
        ok = TimedInit(&coldWall, &coldCpu) && ok;  // its destroyAlgo keeps the binary
        for (int i = 0; i < kPairs; ++i) {
            double wall = 0, cpu = 0;
            emptyPoclCache();
            ok = TimedInit(&wall, &cpu) && ok;
            keptWall.push_back(wall);
            keptCpu.push_back(cpu);
            RemoveFolderContents(keptDir);
            ok = TimedInit(&wall, &cpu) && ok;  // keeps the binary again
            warmWall.push_back(wall);
            warmCpu.push_back(cpu);
        }
        // The kept binary with PoCL's cache filled by the starts before.
        double keptWarmWall = 0, keptWarmCpu = 0;
        ok = TimedInit(&keptWarmWall, &keptWarmCpu) && ok;
        state.counters["kept_warm_ms"] = keptWarmWall;
        state.counters["kept_warm_cpu_ms"] = keptWarmCpu;
        state.SetIterationTime(coldWall / 1e3);
    }
    std::filesystem::remove_all(asideDir, code);
    testhost::ResetHost();
    if (!ok) {
        state.SkipWithError("initAlgo failed");
        return;
    }
    auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["cold_ms"] = coldWall;
    state.counters["cold_cpu_ms"] = coldCpu;
    state.counters["warm_ms"] = best(warmWall);
    state.counters["warm_median_ms"] = median(warmWall);
    state.counters["warm_cpu_ms"] = best(warmCpu);
    state.counters["kept_ms"] = best(keptWall);
    state.counters["kept_median_ms"] = median(keptWall);
    state.counters["kept_cpu_ms"] = best(keptCpu);
    state.counters["kept_per_warm"] = best(keptWall) / best(warmWall);
    state.counters["kept_per_warm_median"] = median(keptWall) / median(warmWall);
}
BENCHMARK(BM_InitAlgo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Steady 5-frame requests from 1 MP to 12 MP: nanoseconds per pixel.
void BM_RequestPerPixel(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    const RequestBurst generated = width == kWidth ? RequestBurst() : MakeRequestBurst(width, height, 5);
    const RequestBurst& b = width == kWidth ? Burst12Mp(5) : generated;
    RequestHandle h;
    if (!StartRequests(state, b, &h)) {
        return;
    }
    double best = 1e30;
    bool ok = RunRequest(b, &h) >= 0;
    for (auto _ : state) {
        for (int i = 0; i < kRequestSteadyRuns && ok; ++i) {
            const double ms = RunRequest(b, &h);
            ok = ms >= 0;
            best = std::min(best, ms);
        }
        state.SetIterationTime(best / 1e3);
    }
    h.Destroy();
    testhost::ResetHost();
    if (!ok) {
        state.SkipWithError("a request failed");
        return;
    }
    const double pixels = static_cast<double>(width) * height;
    state.counters["MP"] = pixels / 1e6;
    state.counters["steady_ms"] = best;
    state.counters["ns_per_pixel"] = best * 1e6 / pixels;
}
BENCHMARK(BM_RequestPerPixel)->Arg(1152)->Arg(2000)->Arg(3000)->Arg(kWidth)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);


// The host's loading of a 6-frame 12 MP burst from its frame files into its input buffers:
// Arg 0 reads each file into a byte vector, assembles the samples and copies them into the buffer
// (the command-line host's former way), Arg 1 reads each file straight into its buffer. The files are written once
// (warm page cache); each run makes fresh buffers, as a request's host does.
void BM_HostLoadsBurst(benchmark::State& state)
{
    const RequestBurst& b = Burst12Mp(6);
    if (b.frames.empty()) {
        state.SkipWithError("the burst maker failed");
        return;
    }
    const std::string folder = std::string(ORVANE_BENCH_BINARY_DIR) + "/bench-burst-files";
    static const bool written = [&] {
        std::filesystem::create_directories(folder);
        std::string error;
        bool ok = true;
        for (size_t i = 0; i < b.frames.size(); ++i) {
            ok = burst::WriteFrameFile(folder + "/frame_" + std::to_string(i) + ".nv12", b.frames[i], &error) && ok;
        }
        return ok;
    }();
    if (!written) {
        state.SkipWithError("cannot write the frame files");
        return;
    }
    const bool straight = state.range(0) != 0;
    const burst::BurstDescription& d = b.description;
    const size_t samples = b.frames[0].size();
    testhost::ResetHost();
    for (auto _ : state) {
        testhost::RequestBuffers buffers;
        std::string error;
        bool ok = true;
        if (straight) {
            testhost::CreateEmptyRequestBuffers(d.outWidth, d.outHeight, d.outStride, d.outSliceHeight, 0,
                                                std::vector<size_t>(b.frames.size(), samples), &buffers);
            for (size_t i = 0; i < b.frames.size(); ++i) {
                IBuf* input = buffers.inputs[i];
                ok = burst::ReadFrameFileInto(folder + "/frame_" + std::to_string(i) + ".nv12", samples,
                                              static_cast<uint16_t*>(input->getAddress(input)), &error) && ok;
                testhost::SyncToDevice(input);
            }
        } else {
            // The former reader: the file's bytes, then the samples assembled from them.
            std::vector<std::vector<uint16_t>> frames(b.frames.size());
            for (size_t i = 0; i < b.frames.size(); ++i) {
                FILE* file = fopen((folder + "/frame_" + std::to_string(i) + ".nv12").c_str(), "rb");
                std::vector<unsigned char> bytes(samples * 2);
                ok = file != nullptr && fread(bytes.data(), 1, bytes.size(), file) == bytes.size() && ok;
                if (file != nullptr) {
                    fclose(file);
                }
                frames[i].resize(samples);
                for (size_t k = 0; k < samples; ++k) {
                    frames[i][k] = static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
                }
            }
            testhost::CreateRequestBuffers(d.outWidth, d.outHeight, d.outStride, d.outSliceHeight, 0, frames, &buffers);
        }
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    testhost::ResetHost();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BurstBytes(b)));
}
BENCHMARK(BM_HostLoadsBurst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- registration ----

// A 12 MP frame's half-size grey image: saddle-shaped corners everywhere, moved by (dx, dy).
std::vector<unsigned char> RegistrationGrey(int w, int h, double dx, double dy)
{
    std::vector<unsigned char> img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double u = x - dx, v = y - dy;
            const double p = std::sin(0.11 * u + 0.3 * std::sin(0.013 * v)) * std::cos(0.07 * v + 0.2 * std::sin(0.017 * u));
            img[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(128.0 + 100.0 * p);
        }
    }
    return img;
}

// The KLT registration of a 4000 x 3000 request on its 2000 x 1500 grey images, with the built-in
// tuning: 0 the feature selection on the reference image, 1 the first tracking call (reference
// pyramid, gradients, the frame's pyramid, tracking), 2 a steady frame's tracking, 3 the E-short
// pair's tracking with the first E-short image's pyramid kept from its own registration, 4 the
// same with that pyramid built again.
void BM_RegistrationKlt2000x1500(benchmark::State& state)
{
    const int part = static_cast<int>(state.range(0));
    const int w = kWidth / 2, h = kHeight / 2;
    Blocks blocks;
    (void)multi_thread_init_opt();
    static const std::vector<unsigned char> ref = RegistrationGrey(w, h, 0.0, 0.0);
    static const std::vector<unsigned char> frame = RegistrationGrey(w, h, 1.7, -0.9);
    static const std::vector<unsigned char> eShort2 = RegistrationGrey(w, h, 3.1, 0.4);
    MfnrTcParams tuning = {};
    tuning.min_eigenvalue = 3;
    tuning.min_determinant = 0.01f;
    tuning.min_displacement = 0.01f;
    tuning.max_iterations = 10;
    tuning.max_residue = 20.0f;
    tuning.step_factor = 1.0f;
    tuning.subsampling = 2;
    tuning.divnum_x = 16;
    tuning.divnum_y = 16;
    tuning.fnum_block = 3;
    tuning.multipleBackPoint = 1;
    auto* tc = blocks.Alloc<KLTTrackingContext>(1);
    const int32_t sizes[4] = {11, 11, 11, 4};
    const int n = 16 * 16 * 3;
    auto* listBlock = blocks.Alloc<unsigned char>(static_cast<size_t>(KLTFeatureListBytes(n)));
    auto* imgTmp = blocks.Alloc<int16_t>(static_cast<size_t>(4) * w * h);
    if (tc == nullptr || listBlock == nullptr || imgTmp == nullptr || KLTCreateTrackingContext(&tuning, tc, sizes) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    KLTFitBorderToFrame(tc, kWidth, kHeight);
    tc->pre_smooth_rad = 0;
    auto* list = reinterpret_cast<KLTFeatureList*>(listBlock);
    std::vector<KLTFeature> selected(n);
    bool ok = KLTCreateFeatureList(n, static_cast<int>(KLTFeatureListBytes(n)), list) == 0 &&
              KltSelectGoodFeatures(tc, ref.data(), imgTmp, w, w, h, list) == 0;
    for (int i = 0; ok && i < n; ++i) {
        selected[i] = *list->feature[i];
    }
    auto restore = [&] {
        for (int i = 0; i < n; ++i) {
            *list->feature[i] = selected[i];
        }
    };
    ok = ok && KltTrackFeatures(tc, ref.data(), frame.data(), w, w, h, list) == 0;
    for (auto _ : state) {
        if (!ok) {
            break;
        }
        state.PauseTiming();
        restore();
        if (part == 1 || part == 3 || part == 4) {
            tc->refPyramidValid = 0;
        }
        if (part == 3) {
            restore();
            tc->keepTrackedPyramid = 1;
            ok = KltTrackFeatures(tc, ref.data(), frame.data(), w, w, h, list) == 0;
            tc->refPyramidValid = 0;
            tc->useKeptPyramid = 1;
            restore();
        }
        state.ResumeTiming();
        const unsigned char* reference = part >= 3 ? frame.data() : ref.data();
        const unsigned char* other = part >= 3 ? eShort2.data() : frame.data();
        const int ret = part == 0 ? KltSelectGoodFeatures(tc, ref.data(), imgTmp, w, w, h, list)
                                  : KltTrackFeatures(tc, reference, other, w, w, h, list);
        ok = ok && ret == 0;
        if (part != 0) {
            tc->refPyramidValid = 1;
        }
    }
    if (!ok) {
        state.SkipWithError("registration failed");
    }
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidImage), tc->nPyramidLevels);
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidGradX), tc->nPyramidLevels);
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidGradY), tc->nPyramidLevels);
    KLTFreePyramid(reinterpret_cast<void**>(tc->keptPyramid), tc->keptLevels);
    multi_thread_deinit_opt();
}
BENCHMARK(BM_RegistrationKlt2000x1500)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
