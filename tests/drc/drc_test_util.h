// Fused-plane fixtures of the DRC tests: a soft-ISP record as the exposure fusion leaves it
// (three 12-bit planes R, G, B with a sentinel in their padding, the reference rendering at the
// output geometry, the sample tuning), its run information and the host's output buffer, over
// the test host's pool (both memory models). Every buffer is a tracked pool block that the test
// releases with UninitKovra, so the fixture can check that nothing is left.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/mem_pool.h"
#include "config/tuning_loader.h"
#include "drc/aidrc_init.h"
#include "pipeline/algo_context.h"
#include "pipeline/backend_test_util.h"
#include "pipeline/pipeline_test_util.h"
#include "support/test_support.h"

namespace drctest {

constexpr uint16_t kPadding = 0xFFFF;

// The sample tuning (plain folder), loaded once.
inline const XmlCfgParams& SampleConfig()
{
    static const std::unique_ptr<XmlCfgParams> config = [] {
        ScopedProperty plain("vendor.orvane.debug.donotdecrypt", "1");
        auto c = std::make_unique<XmlCfgParams>();
        std::memset(c.get(), 0, sizeof(XmlCfgParams));
        const std::string dir = SourceDir() + "/data/tuning/plain/";
        EXPECT_GE(KovraGetXmlConfig(dir.c_str(), c.get()), 0);
        return c;
    }();
    return *config;
}

struct FusedGeometry {
    int width, height, stride;        // RGB planes and the 10-bit NV12 result
    int outStride, outSliceHeight;    // the rendering and the host's output
};

template <typename T>
T* PoolArray(size_t count)
{
    return static_cast<T*>(MallocWithTag(static_cast<int>(count * sizeof(T)), "DrcTest"));
}

class DrcStageTest : public backendtest::PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        testhost::ResetIpe();
        testhost::ResetDispatcher();
    }
    void TearDown() override
    {
        if (record_ != nullptr) {
            ReleaseAidrcModel(record_.get());
            UninitKovra(record_.get());
        }
        if (output_ != nullptr) {
            testhost::DestroyBuffer(output_);
        }
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
        PoolTest::TearDown();
    }

    // planeValue(c, x, y) gives the fused samples; the rendering is a 10-bit pattern.
    template <typename F>
    void MakeFused(const FusedGeometry& g, F planeValue)
    {
        g_ = g;
        const int w = g.width, h = g.height, s = g.stride;
        record_ = backendtest::MakeRecord({w, h, s, h, w, h, g.outStride, g.outSliceHeight}, 14);
        std::memcpy(&record_->xmlCfgParams, &SampleConfig(), sizeof(XmlCfgParams));
        record_->aidrcUseChipSDK = 1;
        StDreInput& dre = record_->dreInput;
        dre.width = static_cast<uint32_t>(w);
        dre.height = static_cast<uint32_t>(h);
        dre.stride = static_cast<uint32_t>(s);
        dre.sliceHeight = h;
        dre.bitWidthDark = 12;
        dre.bitWidthFull = 14;
        dre.maxValueThDark = 32766;
        const size_t plane = static_cast<size_t>(h) * s;
        dre.rgbData = PoolArray<uint16_t>(3 * plane);
        ASSERT_NE(dre.rgbData, nullptr);
        for (int c = 0; c < 3; ++c) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < s; ++x) {
                    dre.rgbData[c * plane + static_cast<size_t>(y) * s + x] =
                        x < w ? static_cast<uint16_t>(planeValue(c, x, y)) : kPadding;
                }
            }
        }
        record_->rawInfo.isoSpeed = 100;
        record_->rawInfo.expoTime = 50;  // light level 200
        const size_t segSamples = static_cast<size_t>(g.outSliceHeight + h / 2) * g.outStride;
        record_->imageSegYuv = PoolArray<uint16_t>(segSamples);
        ASSERT_NE(record_->imageSegYuv, nullptr);
        backendtest::Lcg lcg(5u);
        for (size_t i = 0; i < segSamples; ++i) {
            record_->imageSegYuv[i] = static_cast<uint16_t>(lcg.Below(1024));
        }
        runInfo_ = pipelinetest::MakeRunInfo(nullptr);
        const testhost::Curve gammaIpe = testhost::DefaultGammaIpe();
        std::copy(gammaIpe.begin(), gammaIpe.end(), runInfo_->gammaIpe);
        runInfo_->yuvWidth = runInfo_->outWidth = w;
        runInfo_->yuvHeight = runInfo_->outHeight = h;
        runInfo_->yuvStride = s;
        runInfo_->yuvSliceHeight = h;
        runInfo_->outStride = g.outStride;
        runInfo_->outSliceHeight = g.outSliceHeight;
        runInfo_->isoSpeed = 100;
        runInfo_->expoTime = 50;
        outputBytes_ = static_cast<uint32_t>(g.outStride) * (g.outSliceHeight + (g.outSliceHeight + 1) / 2);
        output_ = testhost::CreateBuffer(outputBytes_);
        ASSERT_NE(output_, nullptr);
        std::memset(Out(), 0x5A, outputBytes_);
        testhost::SyncToDevice(output_);
        runInfo_->imageOutYuv = output_;
        // The model initialisation that runs beside the fusion on the road.
        AIDRCInitlize(record_.get(), runInfo_.get());
        ASSERT_EQ(record_->aidrcModelInitStatus, 0);
    }

    uint16_t Plane(int c, int x, int y) const
    {
        return record_->dreInput.rgbData[static_cast<size_t>(c) * g_.height * g_.stride +
                                         static_cast<size_t>(y) * g_.stride + x];
    }
    unsigned char* Out() const { return static_cast<unsigned char*>(output_->getAddress(output_)); }
    // What the host sees: the device side.
    const unsigned char* HostOut() const { return static_cast<const unsigned char*>(testhost::DeviceView(output_)); }
    uint16_t Seg(int x, int row) const { return record_->imageSegYuv[static_cast<size_t>(row) * g_.outStride + x]; }

    // The expected 8-bit output from a 10-bit NV12 image (luma rows, chroma from chromaRow).
    std::vector<unsigned char> Expected8(const uint16_t* yuv, int pitch, int chromaRow) const
    {
        std::vector<unsigned char> out(outputBytes_, 0x5A);
        for (int y = 0; y < g_.height; ++y) {
            for (int x = 0; x < g_.width; ++x) {
                out[static_cast<size_t>(y) * g_.outStride + x] =
                    static_cast<unsigned char>(std::min(yuv[static_cast<size_t>(y) * pitch + x] >> 2, 255));
            }
        }
        for (int v = 0; v < g_.height / 2; ++v) {
            for (int x = 0; x < g_.width; ++x) {
                out[static_cast<size_t>(g_.outSliceHeight + v) * g_.outStride + x] = static_cast<unsigned char>(
                    std::min(yuv[static_cast<size_t>(chromaRow + v) * pitch + x] >> 2, 255));
            }
        }
        return out;
    }
    std::vector<unsigned char> HostOutput() const { return std::vector<unsigned char>(HostOut(), HostOut() + outputBytes_); }

    FusedGeometry g_ = {};
    std::unique_ptr<StSoftIspParam> record_;
    std::unique_ptr<KovraRunInfoT> runInfo_;
    IBuf* output_ = nullptr;
    uint32_t outputBytes_ = 0;
};

}  // namespace drctest
