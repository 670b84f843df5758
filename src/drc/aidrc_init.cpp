/*
 * Prepares the network that the DRC runs later, in one of two ways, and undoes it again. On the
 * chip SDK path the request's facts choose a model, its names, sizes and path are written into the
 * handle inside StSoftIspParam, and the handle is then turned into a manager, two tensor buffers
 * and a loaded model. On the other path a reference to a shared manager is taken and counted in a
 * file-wide atomic. The tear-down doesn't read aidrcModelInitStatus: it goes by aidrcUseChipSDK,
 * the handle's pointers and the counter.
 */
#include "drc/aidrc_init.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/device_root.h"
#include "common/file_utils.h"
#include "common/log.h"
#include "common/securec.h"
#include "drc/model_select.h"
#include "gpu/npu_engine.h"
#include "gpu/nqe_engine.h"
#include "qrnn/qrnn_adapter.h"

namespace {

constexpr int kNetSize = 512;
constexpr int kNetInChannels = 6;
constexpr int kNetOutChannels = 1;
constexpr int kVividPair = 6;
// Manager references NQEInitlize took and no tear-down has dropped yet (the records are copied
// between requests, so the count is not kept in them).
std::atomic<int> g_nqeReferences{0};

struct TensorNames {
    const char* src;
    const char* dst;
};

// Exact names pick their pair; anything else is an RGB_BASE model.
TensorNames TensorNamesOf(const char* modelName, const AidrcNetCfgParams& net)
{
    if (strcmp(modelName, "model_aidrc_vivid") == 0) {
        return {net.modelVividSrcName, net.modelVividDstName};
    }
    if (strcmp(modelName, "model_aidrc_rgb_base_portrait") == 0) {
        return {net.modelRGBBaceProtraitSrcName, net.modelRGBBaceProtraitDstName};
    }
    return {net.modelRGBBaceSrcName, net.modelRGBBaceDstName};
}

// npuInData1 and npuInData2 point into the tensor buffers, so once those are destroyed the
// addresses are stale and have to be cleared with them.
void DestroyPartial(AidrcNNHandle* handle)
{
    SingleInFloatModelDestroy(handle);
    handle->npuInData1 = nullptr;
    handle->npuInData2 = nullptr;
}

// The config keeps the caller's name pointer. The names passed in are arrays in the handle, so
// they outlive the config.
NNTensorBufferConfig TensorConfig(int channels, int width, int height, const char* name)
{
    NNTensorBufferConfig config;
    memset(&config, 0, sizeof(config));
    config.batch = 1;
    config.channels = channels;
    config.width = width;
    config.height = height;
    config.layout = 0;
    config.option20 = 1;
    config.option24 = 1;
    config.name = name;
    return config;
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// 0 or -989 (a text did not fit).
int SetAidrcHandleParams(StSoftIspParam* softIsp, const char* modelName)
{
    AidrcNNHandle* handle = &softIsp->aidrcNNHandle;
    const AidrcNetCfgParams& net = softIsp->xmlCfgParams.aidrcNetCfgParams;
    handle->inCh = kNetInChannels;
    handle->inHeight = kNetSize;
    handle->inWidth = kNetSize;
    handle->outCh = kNetOutChannels;
    handle->outHeight = kNetSize;
    handle->outWidth = kNetSize;
    handle->isUseQnnNPU = softIsp->isUseQnnNPU;
    handle->usage = handle->isUseQnnNPU != 0 ? 1 : 2;
    handle->sdkVersion = 1;
    LOGI("handle usage=%d isUseQnnNPU=%d", handle->usage, handle->isUseQnnNPU);
    const TensorNames names = TensorNamesOf(modelName, net);
    const int er1 = strcpy_s(handle->srcTensorName, sizeof(handle->srcTensorName), names.src);
    const int er2 = strcpy_s(handle->dstTensorName, sizeof(handle->dstTensorName), names.dst);
    LOGI("inWidth:%d, inHeight:%d, outCh:%d, outHeight:%d, outWidth:%d", handle->inWidth, handle->inHeight,
         handle->outCh, handle->outHeight, handle->outWidth);
    const int err3 = strcpy_s(handle->modelName, sizeof(handle->modelName), modelName);
    // Folder and name are joined with nothing between them, so net.modelPath has to end in its
    // separator: "models/" and "model_aidrc_vivid" give "models/model_aidrc_vivid.bin".
    const int srcR2 = sprintf_s(handle->modelPath, sizeof(handle->modelPath), "%s%s.bin", net.modelPath, modelName);
    if (srcR2 < 0 || er1 != EOK || er2 != EOK || err3 != EOK) {
        LOGE("sprintf_s function failed! srcR2:%d, er1:%d, er2:%d, err3:%d", srcR2, er1, er2, err3);
        return -989;
    }
    return 0;
}

}  // namespace

// The manager comes first because the buffers and the load are made through it. Texts, sizes,
// usage and sdkVersion must already be in the handle, as SetAidrcHandleParams leaves them.
int SingleInFloatModelCreate(AidrcNNHandle* handle)
{
    if (handle == nullptr) {
        LOGE("check params handle is nullptr");
        return -994;
    }
    if (handle->inHeight < 1 || handle->inCh < 1 || handle->inWidth < 1 || handle->outCh < 1 ||
        handle->outHeight < 1 || handle->outWidth < 1) {
        LOGE("check params DebandingModelCreate error, handle->inHeight:%d, handle->inCh:%d, handle->inWidth:%d,  "
             "          handle->outCh:%d, handle->outHeight:%d, handle->outWidth:%d",
             handle->inHeight, handle->inCh, handle->inWidth, handle->outCh, handle->outHeight, handle->outWidth);
        return -994;
    }
    NNModelManagerConfig managerConfig;
    memset(&managerConfig, 0, sizeof(managerConfig));
    managerConfig.usage = handle->usage;
    managerConfig.option = 0;
    managerConfig.sdkVersion = handle->sdkVersion;
    handle->modelManager = NNModelManagerCreateWithConfig(&managerConfig);
    LOGI("CreateManager sdkVersion:%d", managerConfig.sdkVersion);
    if (handle->modelManager == nullptr) {
        LOGE("ModelManager create is failed!!");
        return -994;
    }
    const NNTensorBufferConfig inConfig =
        TensorConfig(handle->inCh, handle->inWidth, handle->inHeight, handle->srcTensorName);
    const NNTensorBufferConfig outConfig =
        TensorConfig(handle->outCh, handle->outWidth, handle->outHeight, handle->dstTensorName);
    handle->srcTensorBuf = NNTensorBufferCreateWithConfig(handle->modelManager, &inConfig);
    // The output buffer is tried only when the input buffer exists; otherwise its pointer is set
    // to null, so the check and the destroy below never see a leftover value.
    handle->dstTensorBuf =
        handle->srcTensorBuf != nullptr ? NNTensorBufferCreateWithConfig(handle->modelManager, &outConfig) : nullptr;
    if (handle->srcTensorBuf == nullptr || handle->dstTensorBuf == nullptr) {
        LOGE("TensorBuffer malloc is failed!!");
        DestroyPartial(handle);
        return -1000;
    }
    handle->npuInData1 = static_cast<float*>(NNTensorBufferGetData(handle->srcTensorBuf));
    // Despite its name, npuInData2 is the data of the output tensor.
    handle->npuInData2 = static_cast<float*>(NNTensorBufferGetData(handle->dstTensorBuf));
    if (handle->npuInData1 == nullptr || handle->npuInData2 == nullptr) {
        LOGE("NNTensorBufferGetData is failed!!, npuInData1:%p, npuInData2:%p", static_cast<void*>(handle->npuInData1),
             static_cast<void*>(handle->npuInData2));
        DestroyPartial(handle);
        return -1000;
    }
    LOGI("srcTensorBuf info  channel:%d height:%d width:%d, outW:%d, outH:%d, outC:%d", handle->inCh,
         handle->inHeight, handle->inWidth, handle->outWidth, handle->outHeight, handle->outCh);
    LOGI("LoadModelFromBuffer, the modelPath %s", handle->modelPath);
    const std::string path = DevicePath(handle->modelPath);
    const size_t size = GetFileSize(path.c_str());
    // load.modelSize has 32 bits: a larger file would lose its upper bits in the cast below and be
    // loaded as a shorter one.
    if (size == 0 || size > UINT32_MAX) {
        LOGE("GetFileSize failed");
        DestroyPartial(handle);
        return -994;
    }
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        LOGE("fopen failed");
        DestroyPartial(handle);
        return -991;
    }
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size]());
    // A failed allocation counts as zero bytes read. As size is at least 1 here, it fails the
    // comparison below and ends in the same -991 as a short read.
    const size_t readSize = bytes != nullptr ? fread(bytes.get(), 1, size, file.get()) : 0;
    if (readSize != size) {
        LOGE("fread failed readSize = %zu, size = %zu", readSize, size);
        DestroyPartial(handle);
        return -991;
    }
    NNModelLoadConfig load;
    memset(&load, 0, sizeof(load));
    load.modelName = handle->modelName;
    load.modelData = bytes.get();
    load.modelSize = static_cast<uint32_t>(size);
    load.tag = kNNConfigTag;
    load.formatVersion = 1;
    load.option = 4;
    load.flags = 0;
    load.inputCount = 1;
    load.outputCount = 1;
    // The same two configs that made the buffers describe the model's tensors, so names and shapes
    // can't drift apart.
    load.inputs = &inConfig;
    load.outputs = &outConfig;
    int ret;
    {
        ScopedTimedSection section("SingleInFloat_NNModelLoadFromBuffer", __FUNCTION__, __LINE__);
        ret = NNModelLoadFromBuffer(handle->modelManager, &load, 1);
    }
    if (ret != 0) {
        LOGE("LoadFromBuffer Fail! ret=%d, \n", ret);
        DestroyPartial(handle);
        return -991;
    }
    return 0;
}

// Collects the request's facts, lets ChooseAidrcModelPair pick the index of a model entry, fills
// the handle with that entry's name and creates the model. It returns nothing, so callers have to
// look at aidrcModelInitStatus; when softIsp itself is null there is nowhere to put a status and
// only the log tells.
void AIDRCInitlize(StSoftIspParam* softIsp, KovraRunInfoT* runInfo)
{
    ScopedTimedSection total("__AIDRCInitlize", __FUNCTION__, __LINE__);
    if (softIsp == nullptr || runInfo == nullptr) {
        LOGE("error SetAidrcHandleParams params check stSoft:%p runInfo:%p", static_cast<void*>(softIsp),
             static_cast<void*>(runInfo));
        LOGE("SetAidrcHandleParams error");
        if (softIsp != nullptr) {
            softIsp->aidrcModelInitStatus = -989;
        }
        return;
    }
    const AidrcConfig& cfg = softIsp->xmlCfgParams.drcCfgParams.sd[0].aidrc;
    const KovraStatInfoT& stat = softIsp->kovraStatInfo;
    AidrcModelFacts facts = {};
    facts.isVividColor = static_cast<int>(runInfo->isVividColor);
    facts.usePortraitModeRule = false;
    facts.useAEType = cfg.useAEType != 0;
    facts.aeTargetType = stat.aeTargetType;
    facts.faceNum = static_cast<int>(runInfo->faceNum);
    facts.maskValidFlag = runInfo->segReadyFlag;
    // Limits the index to 0 .. kMaxFrameNum - 1 before isoSpeed is read: -1 becomes 0, and
    // kMaxFrameNum becomes kMaxFrameNum - 1.
    const int ref = std::min(std::max(runInfo->refFrameIndex, 0), kMaxFrameNum - 1);
    facts.iso = stat.isoSpeed[ref];
    facts.isoThrd = cfg.isoThrd;
    // Used for the log only; the choice works from facts. It is false just when useAEType is set
    // and aeTargetType is 3.
    const bool enPortraitMode = !(facts.useAEType && facts.aeTargetType == 3);
    LOGI("isVividColor: %d", facts.isVividColor);
    LOGI("faceNum: %d", facts.faceNum);
    LOGI("maskValidFlag: %d", facts.maskValidFlag);
    LOGI("aeTargetType: %d", facts.aeTargetType);
    LOGI("enPortraitMode: %d", enPortraitMode ? 1 : 0);
    static const char* const kPairLines[] = {
        nullptr,
        "middle iso enPortraitMode modelName2:%s, modelVersion2:%s",
        "high iso modelName3:%s, modelVersion3:%s",
        "high iso enPortraitMode modelName4:%s, modelVersion4:%s",
        "portrait modelName5:%s, modelVersion5:%s",
        "portrait enPortraitMode modelName6:%s, modelVersion6:%s",
        "isVividColor modelName7:%s, modelVersion7:%s",
    };
    // Starts at 1 because entry 0 is null and can't serve as a format. Each other entry takes
    // exactly two strings, the name and the version.
    for (int k = 1; k <= kVividPair; ++k) {
        LogPrint(LOG_PRIO_INFO, kLogTag, kPairLines[k], cfg.models[k].modelName, cfg.models[k].modelVersion);
    }
    const AidrcModelNameVersion& pair = cfg.models[ChooseAidrcModelPair(facts)];
    if (SetAidrcHandleParams(softIsp, pair.modelName) != 0) {
        LOGE("SetAidrcHandleParams error");
        softIsp->aidrcModelInitStatus = -989;
        return;
    }
    int ret;
    {
        ScopedTimedSection section("__aidrcModelCreate", __FUNCTION__, __LINE__);
        ret = SingleInFloatModelCreate(&softIsp->aidrcNNHandle);
    }
    if (ret != 0) {
        LOGE("create aidrcModel error");
        softIsp->aidrcModelInitStatus = -998;
        return;
    }
    softIsp->aidrcModelInitStatus = 0;
    LOGI("initAIDRCParallel chips sdk TaskRuturn is success");
}

void NQEInitlize(StSoftIspParam* softIsp)
{
    ScopedTimedSection section("__GetNQEManager", __FUNCTION__, __LINE__);
    if (softIsp == nullptr) {
        return;
    }
    if (CreateNQEManager() != nullptr) {
        // Counted only after success, so the tear-down can't release a reference that was never
        // granted.
        g_nqeReferences.fetch_add(1);
        softIsp->aidrcModelInitStatus = 0;
        LOGI("initAIDRCParallelTaskRuturn is success");
    } else {
        LOGE("Create NQE manager fail.");
        softIsp->aidrcModelInitStatus = -1000;
    }
}

void ReleaseAidrcModel(StSoftIspParam* softIsp)
{
    const AidrcNNHandle& handle = softIsp->aidrcNNHandle;
    // The pointers are tested besides the flag, so a handle that still holds an adapter object is
    // destroyed even when aidrcUseChipSDK is 0.
    if (softIsp->aidrcUseChipSDK != 0 || handle.modelManager != nullptr || handle.srcTensorBuf != nullptr ||
        handle.dstTensorBuf != nullptr) {
        SingleInFloatModelDestroy(&softIsp->aidrcNNHandle);
        return;
    }
    int held = g_nqeReferences.load();
    // Takes one reference off without going below zero. A failed exchange reloads held, so with a
    // count of 1 and two callers, the winner moves it from 1 to 0 and keeps held at 1, while the
    // other reads 0 and leaves the loop. A plain subtraction would reach -1.
    while (held > 0 && !g_nqeReferences.compare_exchange_weak(held, held - 1)) {
    }
    // held is the count before the decrement, so a positive value means this call owns the
    // reference it gives back.
    if (held > 0) {
        ReleaseNQEManager();
    }
}
