// The segmentation SDK stand-in. Handles are heap objects known by address; every call checks
// its handle against the live set first.
#include "kyr_seg_sdk.h"

#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "android/android_platform.h"
#include "kyr_seg_model.h"

namespace {

constexpr const char* kTag = "KyrSegSdk";
constexpr const char* kVersion = "KyrSegBase stand-in 2.0.52";

// One created handle. The live set owns it from a successful create until release deletes it; the
// caller only holds its address.
struct SegHandle {
    std::vector<unsigned char> model;  // the caller's buffer, copied
    KyrSegModel params;
    int modelOption;
};

// The one state of the process. The table functions and the controls hold the mutex for their
// whole run, mask computation included, so calls from several threads run one after another.
struct SdkState {
    std::mutex mutex;
    std::set<SegHandle*> handles;
    KyrSegFaults faults;
    KyrSegCounters counters;
};

KyrSegCounters FreshCounters()
{
    KyrSegCounters counters = {};
    counters.logLevel = -1;
    // -1 stands for no handle created yet, because 0 is itself a valid option.
    counters.lastModelOption = -1;
    return counters;
}

SdkState& State()
{
    // The lambda runs once, on the first call. C++ guards the initialisation of a local static, so
    // two threads arriving first cannot build two states.
    static SdkState* state = [] {
        auto* s = new SdkState;  // never destroyed: calls may come at exit
        s->counters = FreshCounters();
        return s;
    }();
    return *state;
}

int Fail(int status, const char* what)
{
    __android_log_print(6, kTag, "%s: status %d", what, status);
    return status;
}

int CreateHandle(const KyrSegConfig* config, void** handle)
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before any check, so refused calls show up too.
    ++s.counters.createCalls;
    if (handle == nullptr || config == nullptr) {
        return Fail(kKyrSegErrArgument, "create_handle: null argument");
    }
    *handle = nullptr;
    // Tested after *handle is cleared, so an injected failure leaves the caller with null just as
    // a bad model does.
    if (s.faults.createStatus != 0) {
        return Fail(s.faults.createStatus, "create_handle: injected");
    }
    if (config->modelData == nullptr || config->modelSize <= 0) {
        return Fail(kKyrSegErrArgument, "create_handle: no model");
    }
    if (config->modelOption < 0 || config->modelOption > 1) {
        return Fail(kKyrSegErrOption, "create_handle: model option");
    }
    const auto* bytes = static_cast<const unsigned char*>(config->modelData);
    auto* h = new (std::nothrow) SegHandle;
    if (h == nullptr) {
        return Fail(kKyrSegErrArgument, "create_handle: no memory");
    }
    h->model.assign(bytes, bytes + config->modelSize);
    h->modelOption = config->modelOption;
    // Parses the handle's own copy, so the caller's buffer is not needed after this call. The
    // handle is not in the live set yet, which is why a plain delete is enough on failure.
    if (!KyrSegModelParse(h->model.data(), h->model.size(), &h->params)) {
        delete h;
        return Fail(kKyrSegErrModel, "create_handle: not a model");
    }
    s.handles.insert(h);
    s.counters.liveHandles = static_cast<int>(s.handles.size());
    s.counters.lastModelOption = config->modelOption;
    s.counters.lastModelSize = config->modelSize;
    *handle = h;
    return kKyrSegOk;
}

int ReleaseHandle(void* handle)
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counters.releaseCalls;
    // Searches by address without dereferencing it, so an unknown or already released pointer ends
    // as an error status and not as an access to freed memory.
    auto it = s.handles.find(static_cast<SegHandle*>(handle));
    if (it == s.handles.end()) {
        return Fail(kKyrSegErrHandle, "release_handle: unknown handle");
    }
    delete *it;
    s.handles.erase(it);
    s.counters.liveHandles = static_cast<int>(s.handles.size());
    // The injected status changes only the return value. The handle is gone by now, so a second
    // release of it reports an unknown handle.
    return s.faults.releaseStatus != 0 ? Fail(s.faults.releaseStatus, "release_handle: injected") : kKyrSegOk;
}

const char* GetVersion()
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.faults.nullVersion ? nullptr : kVersion;
}

int SetLogLevel(int level)
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.faults.logLevelStatus != 0) {
        return Fail(s.faults.logLevelStatus, "set_log_level: injected");
    }
    s.counters.logLevel = level;
    return kKyrSegOk;
}

bool ImageValid(const KyrSegImage* in)
{
    const int64_t w = in->width;
    const int64_t h = in->height;
    // The chroma half uses h / 2 rounded down, matching the row limit in KyrSegApplyModel. A 640 x
    // 480 image needs 307200 + 240 * 640 = 460800 bytes; a larger buffer is accepted.
    return w >= 1 && h >= 1 && in->width2 == in->width && in->height2 == in->height && in->planeCount == 1 &&
           in->data != nullptr && in->size >= w * h + (h / 2) * w;
}

// Expects an image that passed ImageValid. Holding the mask to at most the image size is what
// gives each mask cell at least one pixel to average.
bool ResultValid(const KyrSegResult* out, const KyrSegImage* in)
{
    const int64_t cells = static_cast<int64_t>(out->maskWidth) * out->maskHeight;
    return out->maskWidth >= 1 && out->maskHeight >= 1 && out->maskWidth <= in->width &&
           out->maskHeight <= in->height && out->kind == kKyrSegResultKind && out->bodyMask != nullptr &&
           out->skinMask != nullptr && out->bodyBytes >= cells && out->skinBytes >= cells;
}

int SegmentImage(void* handle, const KyrSegImage* input, KyrSegResult* output, int count)
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counters.segmentCalls;
    s.counters.lastCount = count;
    // The records are captured before anything is validated, so the counters show what the caller
    // passed even when the call is refused.
    if (input != nullptr) {
        s.counters.lastInput = *input;
    }
    if (output != nullptr) {
        s.counters.lastOutput = *output;
    }
    auto it = s.handles.find(static_cast<SegHandle*>(handle));
    if (it == s.handles.end()) {
        return Fail(kKyrSegErrHandle, "segment_image: unknown handle");
    }
    // The null tests come first because both helpers dereference their arguments, and the image is
    // checked before the result that is measured against it.
    if (input == nullptr || output == nullptr || count != 1 || !ImageValid(input) || !ResultValid(output, input)) {
        return Fail(kKyrSegErrArgument, "segment_image: invalid records");
    }
    // Comes after validation, so bad records still report their own error while a fault is set.
    if (s.faults.segmentStatus != 0) {
        return Fail(s.faults.segmentStatus, "segment_image: injected");
    }
    KyrSegApplyModel((*it)->params, input->data, input->width, input->height, output->maskWidth, output->maskHeight,
                     output->bodyMask, output->skinMask);
    return kKyrSegOk;
}

int GetModelOption(int width, int height, int rotation)
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counters.queryCalls;
    s.counters.lastQuery[0] = width;
    s.counters.lastQuery[1] = height;
    s.counters.lastQuery[2] = rotation;
    // The default of -2 leaves the query working. From -1 on the value replaces the answer, so a
    // fault can also imitate the refusal of a rotation.
    if (s.faults.modelOption >= -1) {
        return s.faults.modelOption;
    }
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        return -1;
    }
    // A quarter turn swaps the sides: 640 x 480 at 90 is shown 480 wide and 640 tall and gives 1,
    // while at 0 it gives 0. A square image gives 0 at each right angle.
    const bool turned = rotation == 90 || rotation == 270;
    const int shownWidth = turned ? height : width;
    const int shownHeight = turned ? width : height;
    return shownHeight > shownWidth ? 1 : 0;
}

}  // namespace

KYRSEG_API int _kyr_segbase_sdk_get_funcstions(KyrSegFunctions* table, int tableSize, int major, int minor,
                                               int patch)
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counters.entryCalls;
    s.counters.lastTableSize = tableSize;
    s.counters.lastVersion[0] = major;
    s.counters.lastVersion[1] = minor;
    s.counters.lastVersion[2] = patch;
    if (table == nullptr) {
        return Fail(kKyrSegErrArgument, "get functions: null table");
    }
    if (tableSize != static_cast<int>(sizeof(KyrSegFunctions))) {
        return Fail(kKyrSegErrTable, "get functions: table size");
    }
    if (s.faults.entryStatus != 0) {
        return Fail(s.faults.entryStatus, "get functions: injected");
    }
    // Written only once the checks have passed, so a failed call leaves the caller's table as it
    // was.
    table->create_handle = CreateHandle;
    table->release_handle = ReleaseHandle;
    table->get_version = GetVersion;
    table->set_log_level = SetLogLevel;
    table->segment_image = s.faults.entryWithoutSegment ? nullptr : SegmentImage;
    table->get_model_option = GetModelOption;
    return kKyrSegOk;
}

KYRSEG_API void KyrSegSetFaults(const KyrSegFaults* faults)
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults = faults != nullptr ? *faults : KyrSegFaults();
}

KYRSEG_API KyrSegCounters KyrSegGetCounters()
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.counters;
}

KYRSEG_API void KyrSegResetCounters()
{
    SdkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.counters = FreshCounters();
    // The handles themselves survive a reset, so their count is taken from the set again after
    // FreshCounters has put it at 0.
    s.counters.liveHandles = static_cast<int>(s.handles.size());
}
