// Shared set-up of the pipeline tests: a valid per-frame record over a host-made input frame.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "pipeline/orvane_api.h"
#include "support/test_support.h"

namespace pipelinetest {

constexpr int kWidth = 64;
constexpr int kHeight = 32;

// A record every check accepts: frame 0 of 3, 10-bit 64 x 32 input and output, Q10 identity
// colour matrix, tables inside their ranges, no faces. input may be null.
inline std::unique_ptr<KovraRunInfoT> MakeRunInfo(IBuf* input)
{
    static int settings = 0;
    auto info = std::make_unique<KovraRunInfoT>();
    std::memset(info.get(), 0, sizeof(KovraRunInfoT));
    KovraRunInfoT& r = *info;
    r.frameNum = 3;
    r.ev[0] = 0;
    r.ev[1] = -6000;
    r.ev[2] = -6000;
    r.zoomRatio = 1.0f;
    r.zoomRect = {0, 0, kWidth, kHeight};
    r.isoSpeed = 100;
    r.expoTime = 10000;
    r.ccm[0] = r.ccm[4] = r.ccm[8] = 1024;
    r.awbGain[0] = r.awbGain[1] = r.awbGain[2] = 1024;
    r.gammaNum = kTableSize;
    for (int i = 0; i < kTableSize; ++i) {
        r.gamma[i] = i * 4;
        r.gammaBps[i] = static_cast<uint32_t>(i * 15);
        r.gammaIpe[i] = static_cast<uint32_t>(i * 3);
        r.gtmBps[i] = 1024;
    }
    r.pInputSettingBuffer = &settings;
    r.imageSrcYuv = input;
    r.yuvWidth = kWidth;
    r.yuvHeight = kHeight;
    r.yuvStride = kWidth;
    r.yuvSliceHeight = kHeight;
    r.outWidth = kWidth;
    r.outHeight = kHeight;
    r.outStride = kWidth;
    r.outSliceHeight = kHeight;
    r.yuvSrcBitwidth = 10;
    return info;
}

// Captured lines lose their trailing newlines: so do the needles.
inline std::string LogText(std::string needle)
{
    while (!needle.empty() && needle.back() == '\n') {
        needle.pop_back();
    }
    return needle;
}
inline bool Logged(const std::string& needle) { return LogContains(LogText(needle)); }
inline std::vector<CapturedLogLine> LoggedLines(const std::string& needle) { return LogLines(LogText(needle)); }

// Bytes of the record's 16-bit NV12 input frame.
inline uint32_t InputBytes(const KovraRunInfoT& r) { return static_cast<uint32_t>(r.yuvStride) * r.yuvSliceHeight * 3; }

}  // namespace pipelinetest
