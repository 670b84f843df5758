// The library's three exported functions: start-up of a handle (initAlgo), the checks and frame-0
// set-up of each frame before the request driver (processAlgo), and tear-down (destroyAlgo).
//
// Handles share the task-framework runtime and the worker pool. Each handle is one user of the
// runtime (the framework counts its users) and brings five workers; the last handle to go also
// stops the workers that were busy when earlier handles left and returns the replay buffers.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/log.h"
#include "drc/aidrc_init.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "common/thread/worker_pool.h"
#include "config/tuning_loader.h"
#include "gpu/npu_engine.h"
#include "gpu/nqe_engine.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_handle.h"
#include "gpu/rvt_session.h"
#include "pipeline/algo_context.h"
#include "pipeline/crop_geometry.h"
#include "pipeline/dispatcher.h"
#include "pipeline/orvane_api.h"
#include "pipeline/request_driver.h"
#include "pipeline/run_checks.h"
#include "pipeline/run_info_dump.h"
#include "pipeline/stat_info.h"
#include "registration/mfnr_types.h"

namespace {

constexpr const char* kBypassProperty = "vendor.orvane.bypassAlgo";
constexpr const char* kReturnErrorProperty = "vendor.debug.orvane.returnError";
constexpr const char* kPoolDebugProperty = "vendor.debug.orvane.totalMemAllocatorSize";
constexpr const char* kAdspEnvName = "ADSP_LIBRARY_PATH";
constexpr const char* kAdspPath = "/vendor/lib64/rfsa/";
constexpr const char* kSessionName = "ORVANE";
constexpr const char* kKernelFileName = "orvane.cl";
constexpr size_t kMaxConfigPathLength = 480;
constexpr size_t kConfigPathBufferSize = 500;

// Human-parsing buffers.
constexpr int64_t kDenseLandmarkBytes = 67600;
constexpr int64_t kPoseListBytes = 120;
constexpr int kFaceWindowAlign = 4;
constexpr int kFaceWindowSnap = 3;  // a widened left or top edge this close to 0 becomes 0

// Contexts that initAlgo started and destroyAlgo has not ended.
std::mutex g_handleMutex;
std::vector<const AlgoContext*> g_liveContexts;

bool IsLiveContext(const void* context)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    return std::find(g_liveContexts.begin(), g_liveContexts.end(), context) != g_liveContexts.end();
}

bool BypassSet()
{
    int bypass = 0;
    GetIntProperty(&bypass, kBypassProperty);
    if (bypass == 1) {
        LOGW("bypass ORVANEAlgo initAlgo ORVANEbypass=%d\n", bypass);
        return true;
    }
    return false;
}

void LogEnter(const char* function)
{
    LOGI("Enter %s", function);
    LOGI("%s", kVersionLine);
}

void NotifyFailure(const StSoftIspParam* record0)
{
    DispatcherNotify(record0, kRefYuvSegMaskSection, -1);
}

template <typename T>
void FreeAndClear(T*& pointer, const char* tag)
{
    if (pointer != nullptr) {
        FreeWithTag(pointer, tag);
        pointer = nullptr;
    }
}

// The handle whose OpenCL buffers this thread makes and releases, for one entry-point call.
class ClOwnerScope {
public:
    explicit ClOwnerScope(const void* owner) : previous_(GetClMemOwner()) { SetClMemOwner(owner); }
    ~ClOwnerScope() { SetClMemOwner(previous_); }
    ClOwnerScope(const ClOwnerScope&) = delete;
    ClOwnerScope& operator=(const ClOwnerScope&) = delete;

private:
    const void* previous_;
};

// ---- task slots ----

TaskHolder** SlotOf(StSoftIspParam* record, int index)
{
    TaskHolder** slots[] = {&record->bodyAndFaceSegTask, &record->refOfflineIPETask, &record->aidrcModelInitTask};
    return slots[index];
}
constexpr int kSlotCount = 3;

int CreateTaskSlots(StSoftIspParam* record)
{
    static const char* const kFailures[kSlotCount] = {"bodyAndFaceSegTask malloc error!",
                                                      "refOfflineIPETask malloc error!",
                                                      "refOfflineIPETask malloc error!"};
    for (int i = 0; i < kSlotCount; ++i) {
        TaskHolder** slot = SlotOf(record, i);
        *slot = new (std::nothrow) TaskHolder();
        if (*slot == nullptr) {
            LOGE("%s", kFailures[i]);
            return -1000;
        }
    }
    return 0;
}

// Deletes the holders of the slots (their tasks must have finished).
void DeleteTaskSlots(StSoftIspParam* record)
{
    for (int i = 0; i < kSlotCount; ++i) {
        TaskHolder** slot = SlotOf(record, i);
        delete *slot;
        *slot = nullptr;
    }
}

// ---- initAlgo ----

void StoreHostInterfaces(AlgoContext* context, const KovraInitInfoT* initInfo)
{
    StSoftIspParam* records[] = {&context->softIsp0, &context->softIsp1};
    for (StSoftIspParam* record : records) {
        record->raw2yuvClient = initInfo->raw2yuvClient;
        record->memAllocator = initInfo->memAllocator;
        record->hasDispatchOps = 0;
        if (initInfo->dispatchOps != nullptr) {
            record->dispatchOps = *initInfo->dispatchOps;
            record->hasDispatchOps = 1;
        }
    }
    if (initInfo->dispatchOps != nullptr) {
        const DispatchOpsT& ops = context->softIsp0.dispatchOps;
        LOGI("HUMANDEBUG handle=%p RegisterDispatcherSection=%p NotifyDispatcherSection=%p", ops.handle,
             ops.RegisterDispatcherSection, reinterpret_cast<void*>(ops.NotifyDispatcherSection));
    } else {
        LOGW("HUMANDEBUG dispatchOps is nullptr");
    }
}

int LoadTuning(AlgoContext* context, const char* configFilePath)
{
    StSoftIspParam& record0 = context->softIsp0;
    LOGI("configFilePath =  %s\n", configFilePath);
    const size_t length = strlen(configFilePath);
    if (length > kMaxConfigPathLength) {
        LOGE("configFilePath is %s! It's too long\n", configFilePath);
        return -998;
    }
    char buffer[kConfigPathBufferSize] = {0};
    if (strncpy_s(buffer, sizeof(buffer), configFilePath, length + 1) != EOK) {
        LOGE("strncpy_s is failed.");
        return -989;
    }
    LOGI("xml_file_name = %s.\n", buffer);
    const int ret = KovraGetXmlConfig(buffer, &record0.xmlCfgParams);
    if (ret > 0) {
        REPORT_STAT_MESSAGE(record0.kovraStatInfo.messageText, "%s", kTuningWarning);
        record0.tuningWarned = 1;
    } else if (ret < 0) {
        REPORT_STAT_MESSAGE(record0.kovraStatInfo.messageText, "Error: xml is error!\n");
        return ret;
    }
    return 0;
}

int ShareConfiguration(AlgoContext* context, const char* configFilePath)
{
    StSoftIspParam& record0 = context->softIsp0;
    StSoftIspParam& record1 = context->softIsp1;
    record0.configFilePath = configFilePath;
    record1.configFilePath = configFilePath;
    record0.instanceNum = 0;
    record1.instanceNum = 1;
    record0.aidrcUseChipSDK = record0.xmlCfgParams.aidrcUseChipSDK;
    record0.isUseQnnNPU = record0.xmlCfgParams.isUseQnnNPU;
    if (memcpy_s(&record1.xmlCfgParams, sizeof(record1.xmlCfgParams), &record0.xmlCfgParams,
                 sizeof(record0.xmlCfgParams)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

// Steps after the context exists. *sessionStarted tells the failure handling what to stop.
int StartContext(AlgoContext* context, const KovraInitInfoT* initInfo, bool* sessionStarted)
{
    int ret = InitGloble(context);
    if (ret != 0) {
        return ret;
    }
    const std::string kernelPath = std::string(initInfo->clFilePath) + kKernelFileName;
    TimedSection section;
    TimedSectionBegin(&section, "__InitSession");
    *sessionStarted = InitRvtRuntime(kSessionName, kernelPath.c_str());
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    if (!*sessionStarted) {
        LOGE("Init ORVANE Session for RVT Failed!");
        return -994;
    }
    StoreHostInterfaces(context, initInfo);
    if (!InitRVTOpenCLHandle()) {
        LOGE("InitOpenCL Handle Failed!");
        return -994;
    }
    // Made here rather than at a stage's first launch; a kernel missing later fails its launch.
    if (CreateAllKernels(GetOpenclHandle()) != CL_SUCCESS) {
        LOGW("kernels not created at init");
    }
    ret = LoadTuning(context, initInfo->configFilePath);
    if (ret != 0) {
        return ret;
    }
    ret = ShareConfiguration(context, initInfo->configFilePath);
    if (ret != 0) {
        return ret;
    }
    ret = CreateTaskSlots(&context->softIsp0);
    if (ret != 0) {
        return ret;
    }
    // A failed start has already stopped the workers it started.
    if (multi_thread_init_opt() != 0) {
        LOGE("multi_thread_init_opt return error!");
        return -994;
    }
    return 0;
}

// ---- human-parsing buffers ----

// A zeroed pool block; null with *status -1000 (no block, or more bytes than the pool takes) or
// -999 (the fill failed; the block is still returned, for its owner to free).
void* AllocZeroed(int64_t bytes, const char* tag, int* status)
{
    void* block = bytes > 0 && bytes <= INT_MAX ? MallocWithTag(static_cast<int>(bytes), tag) : nullptr;
    if (block == nullptr) {
        LOGE("malloc ptr is fail");
        *status = -1000;
        return nullptr;
    }
    if (memset_s(block, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        LOGE("memset_s is fail");
        *status = -999;
    }
    return block;
}

int AlignDown4(int64_t value)
{
    return static_cast<int>(value / kFaceWindowAlign * kFaceWindowAlign);
}

// A widened left or top edge: 0 when it is 3 or less, else rounded down to a multiple of 4, at
// most the output size.
int NearEdge(int64_t edge, int limit)
{
    return edge <= kFaceWindowSnap ? 0 : AlignDown4(std::min<int64_t>(edge, limit));
}

// A widened right or bottom edge: edge + 3 rounded down to a multiple of 4, inside [0, limit].
int FarEdge(int64_t edge, int limit)
{
    return static_cast<int>(std::clamp<int64_t>(AlignDown4(edge + kFaceWindowSnap), 0, limit));
}

// One face's segmentation window in output pixels: the face widened by a third of its size on
// each side, every edge inside the output (an empty window is possible).
void FaceWindow(const FaceRectT& face, int outWidth, int outHeight, FaceSegInfoT* entry)
{
    const int64_t d = (static_cast<int64_t>(face.right) - face.left) / 3;
    const int64_t e = (static_cast<int64_t>(face.bottom) - face.top) / 3;
    entry->left = NearEdge(face.left - d, outWidth);
    entry->top = NearEdge(face.top - e, outHeight);
    entry->right = FarEdge(face.right + d, outWidth);
    entry->bottom = FarEdge(face.bottom + e, outHeight);
}

// Frees every buffer of the library's own record of the human-parsing buffers and clears it. The
// record is packed: its pointers are read by value.
void DestoryHumanParInfo(StSoftIspParam* record0)
{
    HumanParInfoT& owned = record0->humanParInfo;
    const char* tag = "DestoryHumanParInfo";
    void* const buffers[] = {owned.dstBodyMaskImg.data, owned.dstSkinMaskImg.data, owned.denseLandmarkList,
                             owned.poseList};
    for (void* buffer : buffers) {
        if (buffer != nullptr) {
            FreeWithTag(buffer, tag);
        }
    }
    FaceSegInfoT* const list = owned.faceSegList;
    if (list != nullptr) {
        for (int i = 0; i < kMaxFaceNum; ++i) {
            unsigned char* const mask = list[i].mask;
            if (mask != nullptr) {
                FreeWithTag(mask, tag);
            }
        }
        FreeWithTag(list, tag);
    }
    (void)memset_s(&owned, sizeof(owned), 0, sizeof(owned));
    record0->humanParInfoFlag = 0;
}

// Allocates the human-parsing buffers into the caller's record; everything allocated is also
// recorded in record0->humanParInfo, from where it is freed.
int InitHumanParInfo(KovraRunInfoT* runInfo, StSoftIspParam* record0)
{
    HumanParInfoT& info = runInfo->humanParInfo;
    HumanParInfoT& owned = record0->humanParInfo;
    const char* tag = "InitHumanParInfo";
    const int w4 = runInfo->outWidth / 4;
    const int h4 = runInfo->outHeight / 4;
    info.dstBodyMaskImg.width = w4;
    info.dstBodyMaskImg.height = h4;
    info.dstSkinMaskImg.width = w4;
    info.dstSkinMaskImg.height = h4;
    info.dstSkinMaskImg.data = nullptr;
    const int64_t maskBytes = std::max<int64_t>(static_cast<int64_t>(w4) * h4, 1);
    int status = 0;
    owned.dstBodyMaskImg.data = static_cast<unsigned char*>(AllocZeroed(maskBytes, tag, &status));
    info.dstBodyMaskImg.data = owned.dstBodyMaskImg.data;
    if (status == 0) {
        owned.dstSkinMaskImg.data = static_cast<unsigned char*>(AllocZeroed(maskBytes, tag, &status));
        info.dstSkinMaskImg.data = owned.dstSkinMaskImg.data;
    }
    if (status == 0) {
        owned.denseLandmarkList = AllocZeroed(kDenseLandmarkBytes, tag, &status);
        info.denseLandmarkList = owned.denseLandmarkList;
    }
    if (status == 0) {
        owned.poseList = AllocZeroed(kPoseListBytes, tag, &status);
        info.poseList = owned.poseList;
    }
    if (status == 0) {
        const int64_t listBytes = static_cast<int64_t>(sizeof(FaceSegInfoT)) * kMaxFaceNum;
        owned.faceSegList = static_cast<FaceSegInfoT*>(AllocZeroed(listBytes, tag, &status));
        info.faceSegList = owned.faceSegList;
    }
    const int faces = static_cast<int>(std::min<uint32_t>(runInfo->faceNum, kMaxFaceNum));
    for (int i = 0; status == 0 && i < faces; ++i) {
        const FaceRectT& face = runInfo->face[i].faceRect;
        FaceSegInfoT& entry = owned.faceSegList[i];
        FaceWindow(face, runInfo->outWidth, runInfo->outHeight, &entry);
        LOGI("runInfo->face[%d]=(%d, %d, %d, %d) humanParInfo->faceSegList=(%d, %d, %d, %d)", i, face.left, face.top,
             face.right, face.bottom, entry.left, entry.right, entry.top, entry.bottom);
        const int64_t bytes = static_cast<int64_t>(entry.right - entry.left) * (entry.bottom - entry.top);
        if (bytes > 0) {
            entry.mask = bytes <= INT_MAX ? static_cast<unsigned char*>(MallocWithTag(static_cast<int>(bytes), tag))
                                          : nullptr;
            if (entry.mask == nullptr) {
                LOGE("malloc ptr is fail");
                status = -1000;
            }
        }
    }
    if (status == 0) {
        record0->humanParInfoFlag = 1;
    }
    return status;
}

// Frame 0 of a request with faces: the values the face mapping and the human-parsing buffers
// rely on are checked first, with the record checks' own messages.
int CheckFaceSetup(KovraRunInfoT* runInfo, char* messageText)
{
    if (runInfo->faceNum > static_cast<uint32_t>(kMaxFaceNum)) {
        LOGE("Error: faceNum is %d\n", static_cast<int>(runInfo->faceNum));
        REPORT_STAT_MESSAGE(messageText, "Error: frameIndex %d, faceNum is %d\n", runInfo->frameIdx,
                            static_cast<int>(runInfo->faceNum));
        return -995;
    }
    if (CheckZoomParams(runInfo, messageText) != 0) {
        LOGE("Error: CheckWidthAndHeight failed!");
        return -995;
    }
    if (CheckBufferParams(runInfo, messageText) != 0) {
        LOGE("Error: CheckBufferParams failed!");
        return -995;
    }
    if (CheckFaceRects(runInfo, messageText) != 0) {
        LOGE("Error: Face params!\n");
        return -995;
    }
    return 0;
}

// A request refused before the driver runs is closed as the driver closes one: the tasks of an
// abandoned request awaited first, then the statistics and the release of the request.
void CloseRefusedRequest(KovraRunInfoT* runInfo, AlgoContext* context, int32_t status)
{
    StSoftIspParam* record0 = &context->softIsp0;
    WaitSlotTask(record0->bodyAndFaceSegTask, nullptr);
    WaitSlotTask(record0->refOfflineIPETask, nullptr);
    if (WaitSlotTask(record0->aidrcModelInitTask, nullptr)) {
        ReleaseAidrcModel(record0);
    }
    (void)EndProcessAlgo(runInfo, &context->runInfo0, record0, &context->runInfo1, &context->softIsp1, &status);
}

// The frame-0 set-up of processAlgo: previous human-parsing buffers released, faces mapped into
// the zoomed output and the new human-parsing buffers allocated. A request the checks refuse
// here is closed at once, so that this call's processTrace carries its status and message.
int SetUpFaces(KovraRunInfoT* runInfo, AlgoContext* context)
{
    StSoftIspParam* record0 = &context->softIsp0;
    DestoryHumanParInfo(record0);
    if (runInfo->faceNum < 1) {
        return 0;
    }
    if (CheckFaceSetup(runInfo, record0->kovraStatInfo.messageText) != 0) {
        NotifyFailure(record0);
        CloseRefusedRequest(runInfo, context, -995);
        return -995;
    }
    if (ZoomRectExpand(runInfo) != 0) {
        LOGE("Error: ZoomRectExpand return %d! \n", -995);
        NotifyFailure(record0);
        return -994;
    }
    const int ret = InitHumanParInfo(runInfo, record0);
    if (ret != 0) {
        LOGE("Error: InitHumanParInfo return %d! \n", ret);
        NotifyFailure(record0);
        return ret;
    }
    return 0;
}

void AssignInstanceId(StSoftIspParam* record0, const KovraRunInfoT* runInfo)
{
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    if (sprintf_s(record0->instanceId, sizeof(record0->instanceId), "OrvaneAlgo%d_%d%02d%02d_%02d%02d%02d",
                  static_cast<int>(runInfo->algoType), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec) < 0) {
        LOGE("sprintf_s instanceId error!");
    }
    LOGI("Assign stSoftISPParam->instanceId as %s\n", record0->instanceId);
}

// ---- destroyAlgo ----

void ReleaseTaskSlots(StSoftIspParam* record0)
{
    WaitSlotTask(record0->bodyAndFaceSegTask, nullptr);
    WaitSlotTask(record0->refOfflineIPETask, nullptr);
    if (WaitSlotTask(record0->aidrcModelInitTask, nullptr)) {
        ReleaseAidrcModel(record0);
    }
    DeleteTaskSlots(record0);
}

void ReleaseFrames(AlgoContext* context)
{
    StSoftIspParam& record0 = context->softIsp0;
    const KovraRunInfoT& copy0 = context->runInfo0;
    record0.framesDone = 0;
    const int frames = std::clamp(copy0.frameNum, 0, kPerFramePointers);
    for (int i = 0; i < frames; ++i) {
        if (record0.framePtrs[i] != record0.framePtrs2[i]) {
            record0.framePtrs[i] = nullptr;
        }
    }
    const int ref = record0.frameOrder.indexRefFrm;
    if ((copy0.cameraID == 4 || copy0.cameraID == 6) && ref >= 0 && ref < kPerFramePointers) {
        FreeAndClear(record0.framePtrs2[ref], "destroyAlgo");
    }
    StSoftIspParam* records[] = {&context->softIsp0, &context->softIsp1};
    for (StSoftIspParam* record : records) {
        UninitKovra(record);
        ImgMemoryFree(&record->alignArea.mfnr);
    }
}

// Removes the context from the live ones; true when it was the last.
bool ForgetContext(const AlgoContext* context)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    g_liveContexts.erase(std::remove(g_liveContexts.begin(), g_liveContexts.end(), context), g_liveContexts.end());
    return g_liveContexts.empty();
}

// A handle's five workers; the last handle also stops the workers left behind (busy when an
// earlier handle left) and returns the replay buffers.
void LeaveWorkerPool(bool lastHandle)
{
    multi_thread_deinit_opt();
    if (lastHandle) {
        int count = MultiThreadWorkerCount();
        while (count > 0) {
            multi_thread_deinit_opt();
            const int left = MultiThreadWorkerCount();
            if (left == count) {
                break;
            }
            count = left;
        }
        ReleasePushBackBuffers();
    }
}

}  // namespace

extern "C" {

int initAlgo(KovraInitInfoT* initInfo, int size, void** algoHandle)
{
    LogEnter(__FUNCTION__);
    if (BypassSet()) {
        return 0;
    }
    if (SetEnvIfDifferent(kAdspEnvName, kAdspPath) != 0) {
        LOGE("ORVANE: %s: failed to ADSP_LIBRARY_PATH\n", __FUNCTION__);
        return -995;
    }
    InitLogSwitches();
    int poolDebug = 0;
    GetIntProperty(&poolDebug, kPoolDebugProperty);
    SetMemPoolDebugFlag(&poolDebug);
    int ret = CheckInitParams(initInfo, size);
    if (ret != 0) {
        return ret;
    }
    if (algoHandle == nullptr) {
        LOGE("Error: parameter is NULL\n");
        return -995;
    }
    SetMemAllocator(initInfo->memAllocator);
    auto* context = static_cast<AlgoContext*>(MallocWithTag(static_cast<int>(sizeof(AlgoContext)), "initAlgo"));
    *algoHandle = context;
    if (context == nullptr) {
        LOGE("MALLOC buffer failed ");
        return -1000;
    }
    bool sessionStarted = false;
    ret = StartContext(context, initInfo, &sessionStarted);
    if (ret != 0) {
        DeleteTaskSlots(&context->softIsp0);
        if (sessionStarted) {
            UninitRvtRuntime();
        }
        FreeWithTag(context, "initAlgo");
        *algoHandle = nullptr;
        return ret;
    }
    std::lock_guard<std::mutex> lock(g_handleMutex);
    g_liveContexts.push_back(context);
    return 0;
}

int processAlgo(KovraTotalRunInfo* runInfo, int size, void** algoHandle)
{
    LogEnter(__FUNCTION__);
    if (BypassSet()) {
        return 0;
    }
    if (runInfo == nullptr || algoHandle == nullptr || *algoHandle == nullptr) {
        LOGE("Error: parameter is NULL\n");
        return -995;
    }
    if (!IsLiveContext(*algoHandle)) {
        LOGE("Error: handle %p is not a live handle of initAlgo\n", *algoHandle);
        return -995;
    }
    auto* context = static_cast<AlgoContext*>(*algoHandle);
    ClOwnerScope clOwner(context);
    StSoftIspParam* record0 = &context->softIsp0;
    int forceError = 0;
    GetIntProperty(&forceError, kReturnErrorProperty);
    if (forceError == 1) {
        LOGE("processAlgo exceptionBranch = %d ,return %d", forceError, -999);
        NotifyFailure(record0);
        return -999;
    }
    if (size != kKovraRunInfoSize) {
        LOGE("Error: size of KovraTotalRunInfo %d != %d and %d \n", size, kKovraRunInfoSize, kKovraRunInfoSize);
        NotifyFailure(record0);
        return -995;
    }
    if (runInfo->frameNum < 1 && runInfo->algoStatus != KOVRA_CLOSED) {
        LOGE("frameNum error! kovraRunInfoMain->frameNum = %d", runInfo->frameNum);
        NotifyFailure(record0);
        return -995;
    }
    const int replay = PushAndDump(record0, runInfo);
    if (replay != 0) {
        LOGW("PushAndDump return %d", replay);
    }
    if (runInfo->frameIdx == 0) {
        AssignInstanceId(record0, runInfo);
    }
    (void)DumpYuvData(record0, runInfo);
    if (runInfo->frameIdx == 0 && runInfo->algoStatus != KOVRA_CLOSED) {
        // The set-up frees buffers that the tasks of an unclosed request may still write.
        CloseAbandonedRequest(&context->runInfo0, &context->runInfo1, record0, &context->softIsp1);
        ResetRequestState(record0);
        const int ret = SetUpFaces(runInfo, context);
        if (ret != 0) {
            return ret;
        }
    }
    const int ret = RunAlgo(runInfo, &context->runInfo0, &context->runInfo1, record0, &context->softIsp1);
    LOGI("Exit %s", __FUNCTION__);
    return ret;
}

int destroyAlgo(void** algoHandle)
{
    LogEnter(__FUNCTION__);
    // Only a context this library started and has not ended is released. An unknown handle is
    // left alone: 0 under bypass (the host's handle may never have been set), else -995.
    const bool bypass = BypassSet();
    if (algoHandle == nullptr || *algoHandle == nullptr) {
        if (!bypass) {
            LOGE("*algoHandle = NULL");
        }
        return 0;
    }
    if (!IsLiveContext(*algoHandle)) {
        if (bypass) {
            return 0;
        }
        LOGE("Error: handle %p is not a live handle of initAlgo\n", *algoHandle);
        return -995;
    }
    auto* context = static_cast<AlgoContext*>(*algoHandle);
    ClOwnerScope clOwner(context);
    StSoftIspParam* record0 = &context->softIsp0;
    ReleaseTaskSlots(record0);
    ReleaseFrames(context);
    DestoryHumanParInfo(record0);
    int result = 0;
    if (InitGloble(context) != 0) {
        result = -989;
    }
    const bool lastHandle = ForgetContext(context);
    // A request ended by destroyAlgo leaves its OpenCL buffers (this handle's) and cached kernels;
    // the cached kernels must not outlive the runtime the last handle takes down.
    if (CleanOpenclResource() != 0) {
        LOGE("CleanOpenclResource failed!");
    }
    UninitRvtRuntime();
    FreeWithTag(context, "destroyAlgo");
    *algoHandle = nullptr;
    LeaveWorkerPool(lastHandle);
    // While other handles live, their blocks and buffers are in use, not leaked.
    if (lastHandle) {
        ShowMemoryLeak();
    } else if (GetMemPoolDebugFlag() == 1) {
        LOGI("leak report left to the last handle");
    }
    LOGI("Exit %s", __FUNCTION__);
    return result;
}

}  // extern "C"
