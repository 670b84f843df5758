// A stand-in for libswOrvane.so with the three entry points, for the outcomes of a request that
// the real library does not reach yet (it skips the E-short fusion): every request succeeds.
// The last frame writes the statistics (version text, algoType, status 0) and, unless algoType
// is 3, fills the output buffer with a grey frame; it returns 0.
#include <cstring>

#include "pipeline/orvane_api.h"

namespace {

int g_context = 0;  // the handle points here

constexpr uint32_t kAlgoTypeNoOutput = 3;
constexpr unsigned char kGrey = 128;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int initAlgo(KovraInitInfoT* initInfo, int size, void** algoHandle)
{
    if (initInfo == nullptr || size != kKovraInitInfoSize || algoHandle == nullptr) {
        return -995;
    }
    *algoHandle = &g_context;
    return 0;
}

__attribute__((visibility("default"))) int processAlgo(KovraTotalRunInfo* runInfo, int size, void** algoHandle)
{
    if (runInfo == nullptr || size != kKovraRunInfoSize || algoHandle == nullptr || *algoHandle != &g_context) {
        return -995;
    }
    if (runInfo->frameIdx != runInfo->frameNum - 1) {
        return 0;
    }
    KovraStatInfoT stat = {};
    std::strcpy(stat.version, "stand-in");
    stat.algoType = static_cast<uint8_t>(runInfo->algoType);
    stat.framesReceived = static_cast<uint8_t>(runInfo->frameNum);
    stat.status = 0;
    std::memcpy(&runInfo->processTrace, &stat, sizeof(stat));
    IBuf* out = runInfo->imageOutYuv;
    if (runInfo->algoType != kAlgoTypeNoOutput && out != nullptr) {
        std::memset(out->getAddress(out), kGrey, out->getSize(out));
        out->flushCache(out);
    }
    return 0;
}

__attribute__((visibility("default"))) int destroyAlgo(void** algoHandle)
{
    if (algoHandle != nullptr) {
        *algoHandle = nullptr;
    }
    return 0;
}

}  // extern "C"
