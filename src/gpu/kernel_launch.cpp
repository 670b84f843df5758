/*
 * Launches OpenCL kernels by name or by handle, with one cl_kernel per name in a process-wide
 * cache. A launch takes a lease under the OpenCL mutex (a kernel reference and the kernel's lock),
 * drops that mutex, then holds the lock while it sets the arguments and enqueues, because
 * arguments are state of the cl_kernel that two threads would otherwise mix. CreateAllKernels
 * fills the cache ahead of time; ReleaseKernelList empties it, while leases already taken stay
 * valid. The tune mode uses timed launches in place of the plain enqueue.
 */
#include "gpu/kernel_launch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "common/log.h"

namespace {

// Milliseconds that stand for no measurement. At about 115 days it exceeds a real launch time, so
// a launch without profiling data loses the comparison with the best time and is not logged.
constexpr float kNoTime = 1e10f;
// Largest work-group, in work-items over all dimensions, that the tune mode launches. It also
// bounds each side of the search.
constexpr size_t kTuneMaxGroup = 512;

// The cache owns one reference to the kernel, given back by ReleaseKernelList. The lock is shared,
// not held by value, so that a lease keeps the mutex alive after its cache entry is erased.
struct CachedKernel {
    cl_kernel kernel;
    std::shared_ptr<std::mutex> lock;  // held by a launch from its first argument to its enqueue
};

// Name -> kernel, guarded by the OpenCL mutex; never destroyed (task threads may launch at exit).
std::map<std::string, CachedKernel>& KernelCache()
{
    static auto* cache = new std::map<std::string, CachedKernel>;
    return *cache;
}

// Kernels exempt from the local-size search of the tune mode (their sizes were recorded).
const std::unordered_set<std::string>& KernelTuneTable()
{
    static const auto* table = new std::unordered_set<std::string>{
        "clDeinterleavingRGB", "cl_segmentationRAW2RGB", "clFillBlcMatrixVal", "clBoxfilterS16R2New",
        "clFillBlcMap", "clDivLSCAndDeInterlaceBayerLongFrame", "clGetMaskFusionConvertBit",
        "clGetMaskFusionNew", "clRGBGhostDetectionChEShort", "clGaussianR6H", "clGaussianR6V",
        "clRgbLanczosWarpMemcpy", "clRgbLanczosWarpCh", "clGhostmaskCreateLong", "clGhostmaskCreateLongMax",
        "clMaxChanel3MeanDownSample", "clGuidedFilterPart1", "clGuidedFilterPart2", "clUpSampleMaxChannel",
        "clMeanDownSample", "clMedianFilter3x3v2", "clDilMax_3x3", "clBoxfilterU8R3", "clUpSampleMax",
        "clBoxfilterGhostDetectionMaxR1", "clRgbFusionProcessUV", "clCropAndResizeY", "clCropAndResizeUV",
        "clGetMaskHoleFrame2", "clMeanDownSampleU8Div4", "clDilMaxU8R10", "clUpSampleU8X4",
        "clUpscaleX4BilinearU8", "clGetEShortDGhostDataFrame2", "clDownscaleX4Avg", "clGaussianR3H",
        "clGaussianR3V", "clRunDGhostFrame2", "kernel_calc_lsc_opt_new", "kernel_rgbFusion",
        "clMeanDownSampleRGB", "clRgb2Luma", "clyvFusionShift", "kernel_resize_image", "kernel_de_shoot",
        "kernel_raw_surface_blur_r2", "kernel_boxfilter_iter_f_part1", "kernel_boxfilter_iter_f_part3",
    };
    return *table;
}

// A kernel held for one launch: its own reference and its lock.
struct KernelLease {
    // Null until the kernel has been retained, so a lease that failed has nothing to release.
    cl_kernel kernel = nullptr;
    std::shared_ptr<std::mutex> lock;
    KernelLease() = default;
    // A copy would release the same reference twice.
    KernelLease(const KernelLease&) = delete;
    KernelLease& operator=(const KernelLease&) = delete;
    ~KernelLease()
    {
        if (kernel != nullptr) {
            clReleaseKernel(kernel);
        }
    }
};

// Kernels the cache had to make for a launch or a lookup (initAlgo makes them all first).
std::atomic<size_t> g_madeOnDemand{0};

// The cached kernel of the name, made when missing; null when the program has none. Call with
// the OpenCL mutex held.
CachedKernel* FindKernelNoLock(OpenclHandle* handle, const char* kernelName, bool onDemand = true)
{
    auto& cache = KernelCache();
    auto found = cache.find(kernelName);
    if (found != cache.end()) {
        return &found->second;
    }
    cl_int status = CL_SUCCESS;
    // A name that fails is not remembered, so the next call asks the program again.
    cl_kernel kernel = clCreateKernel(handle->program, kernelName, &status);
    if (status != CL_SUCCESS || kernel == nullptr) {
        LOGE("Error: clCreateKernel %s status=%d", kernelName, status);
        return nullptr;
    }
    // Map nodes do not move, so the returned pointer survives the adding of other kernels, but not
    // the clearing of the cache. It may be used only while the mutex is still held.
    CachedKernel& entry = cache[kernelName];
    entry.kernel = kernel;
    entry.lock = std::make_shared<std::mutex>();
    // CreateAllKernels passes false, which keeps the kernels it makes out of this counter.
    if (onDemand) {
        g_madeOnDemand++;
        LOGI("kernel %s made at its first use", kernelName);
    }
    return &entry;
}

// Called after a lease is taken and before the kernel's lock is, with the OpenCL mutex already
// free, so a hook can empty the cache at that point without a deadlock.
std::atomic<KernelLeaseHook> g_leaseHook{nullptr};

// Retains the kernel and copies its lock before the mutex is dropped. Without the extra reference,
// a ReleaseKernelList on another thread could free the kernel between this lookup and the enqueue.
// On false the lease stays empty.
bool LeaseKernel(OpenclHandle* handle, const char* kernelName, KernelLease* lease)
{
    if (handle == nullptr) {
        LOGE("invalid parameter or create opencl context failed!");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(GetOpenclMutex());
        CachedKernel* entry = FindKernelNoLock(handle, kernelName);
        if (entry == nullptr || clRetainKernel(entry->kernel) != CL_SUCCESS) {
            return false;
        }
        lease->kernel = entry->kernel;
        lease->lock = entry->lock;
    }
    if (KernelLeaseHook hook = g_leaseHook.load()) {
        hook();
    }
    return true;
}

// A kernel given by the caller: the cache's lock when it is a cached one, else one shared lock.
bool LeaseGivenKernel(cl_kernel kernel, KernelLease* lease)
{
    // Kernels outside the cache have no lock of their own. They share this one, so launches of
    // different foreign kernels also wait for each other while arguments are set.
    static auto* foreignLock = new std::shared_ptr<std::mutex>(std::make_shared<std::mutex>());
    std::lock_guard<std::mutex> lock(GetOpenclMutex());
    if (clRetainKernel(kernel) != CL_SUCCESS) {
        return false;
    }
    lease->kernel = kernel;
    lease->lock = *foreignLock;
    // Compared by handle, since the caller gives no name. A kernel obtained from GetKernelByName
    // is found here and so shares its lock with the launches by name.
    for (const auto& entry : KernelCache()) {
        if (entry.second.kernel == kernel) {
            lease->lock = entry.second.lock;
            break;
        }
    }
    return true;
}

bool IsEmpty(const char* text)
{
    return text == nullptr || text[0] == '\0';
}

// RoundUp(100, 8) is 107 / 8 = 13 groups, thus 104, while 96 stays 96. A multiple of zero leaves
// the value alone instead of dividing by it.
size_t RoundUp(size_t value, size_t multiple)
{
    return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
}

// True unless the device runs non-uniform work-groups for this program (a device that reports
// them and a program built for OpenCL C 2.0 or later).
bool NeedsUniformGroups(OpenclHandle* handle)
{
    // A failed query counts as a need for uniform groups: a raised global size is accepted by
    // either kind of device, an uneven one only where non-uniform groups are supported.
    cl_device_id device = nullptr;
    if (clGetCommandQueueInfo(handle->cmdQueueGPU, CL_QUEUE_DEVICE, sizeof(device), &device, nullptr) != CL_SUCCESS) {
        return true;
    }
    cl_bool nonUniform = CL_FALSE;
    if (clGetDeviceInfo(device, CL_DEVICE_NON_UNIFORM_WORK_GROUP_SUPPORT, sizeof(nonUniform), &nonUniform,
                        nullptr) != CL_SUCCESS ||
        nonUniform != CL_TRUE) {
        return true;
    }
    // One byte is kept back so that the zeroed array stays terminated. Options too long for the
    // buffer make the query fail, which again gives true.
    char options[512] = {};
    if (clGetProgramBuildInfo(handle->program, device, CL_PROGRAM_BUILD_OPTIONS, sizeof(options) - 1, options,
                              nullptr) != CL_SUCCESS) {
        return true;
    }
    const std::string text(options);
    return text.find("-cl-std=CL2") == std::string::npos && text.find("-cl-std=CL3") == std::string::npos;
}

// The global sizes to enqueue: the caller's, raised to multiples of the local sizes where the
// device needs uniform work-groups.
void LaunchGlobal(OpenclHandle* handle, unsigned workDim, const size_t* global, const size_t* local, size_t* out)
{
    // With local {8, 8}, a global of {100, 64} leaves a remainder of 4 in x and becomes {104, 64}
    // where uniform groups are needed. The kernel then also runs for x from 100 to 103, ids past
    // the caller's range.
    bool uneven = false;
    for (unsigned i = 0; i < workDim; i++) {
        out[i] = global[i];
        if (local != nullptr && local[i] != 0 && global[i] % local[i] != 0) {
            uneven = true;
        }
    }
    // The device is asked only when a size is uneven, which spares even launches the queries. A
    // null local size also ends here, before local is read below.
    if (!uneven || !NeedsUniformGroups(handle)) {
        return;
    }
    for (unsigned i = 0; i < workDim; i++) {
        out[i] = RoundUp(global[i], local[i]);
    }
}

// "(x)", "(x, y)" or "(x, y, z)".
std::string SizeList(const size_t* sizes, unsigned workDim)
{
    std::string text = "(";
    for (unsigned i = 0; i < workDim; i++) {
        text += (i ? ", " : "") + std::to_string(sizes[i]);
    }
    return text + ")";
}

// The upper limit of 3 matches the three-element arrays that receive the launch sizes.
bool ValidRange(unsigned workDim, const size_t* global)
{
    return workDim >= 1 && workDim <= 3 && global != nullptr;
}

// The two log forms of the tune mode: NAMED carries the kernel's name, OLDER leaves it out for
// launches by RunKernel, which has only a handle.
enum class TuneLines { NAMED, OLDER };

void LogExecTime(TuneLines lines, const char* kernelName, float ms)
{
    if (lines == TuneLines::NAMED) {
        LOGI("kernel exec time: %s, %8.6f ms", kernelName, ms);
    } else {
        LOGI("kernel exec time:%8.6f ms", ms);
    }
}

// One launch with an event, the queue finished and the launch's time taken (kNoTime when the
// profiling gives none). 0 or the OpenCL error.
cl_int TimedEnqueue(OpenclHandle* handle, cl_kernel kernel, const char* kernelName, unsigned workDim,
                    const size_t* global, const size_t* local, float* ms)
{
    cl_event event = nullptr;
    cl_int status =
        clEnqueueNDRangeKernel(handle->cmdQueueGPU, kernel, workDim, nullptr, global, local, 0, nullptr, &event);
    if (status != CL_SUCCESS) {
        LOGE("clEnqueueNDRangeKernel return error, ret:%d", status);
        return status;
    }
    // The event's profiling times can be read only once its command is complete. This also waits
    // for earlier work in the queue, which the measured time does not include.
    status = clFinish(handle->cmdQueueGPU);
    if (status != CL_SUCCESS) {
        LOGE("clFinish return error, ret:%d", status);
        clReleaseEvent(event);
        return status;
    }
    *ms = kNoTime;
    GetKernelExecTime(kernelName, event, ms);
    clReleaseEvent(event);
    return CL_SUCCESS;
}

// The local-size search of a 2-D launch; raises global in place. 0 or the OpenCL error.
int TuneSearch2D(OpenclHandle* handle, cl_kernel kernel, const char* kernelName, size_t* global, TuneLines lines)
{
    // Runs the kernel once for each pair (x, y) within the limits and keeps the fastest. All runs
    // use the same arguments, so a kernel that works in place is applied again each time. If no
    // run gives a time, (1, 1) is reported.
    float best = kNoTime;
    size_t bestX = 1;
    size_t bestY = 1;
    if (global[0] != 0) {
        // The bounds are taken before the loops because global grows inside them.
        const size_t xMax = std::min(global[0], kTuneMaxGroup);
        const size_t yMax = std::min(global[1], kTuneMaxGroup);
        for (size_t x = 1; x <= xMax; x++) {
            for (size_t y = 1; y <= yMax; y++) {
                // For x = 3 the inner loop ends after y = 170 (510 items), as 171 would make 513.
                // A larger y only increases the product, so the rest can be left out.
                if (x * y > kTuneMaxGroup) {
                    break;
                }
                // Makes both sizes multiples of the group, so the launch needs no query for
                // non-uniform support. The raise carries over to later pairs: a width of 100
                // becomes 102 at x = 3 and 104 at x = 4.
                global[0] = RoundUp(global[0], x);
                global[1] = RoundUp(global[1], y);
                const size_t local[2] = {x, y};
                float ms = kNoTime;
                cl_int status = TimedEnqueue(handle, kernel, kernelName, 2, global, local, &ms);
                if (status != CL_SUCCESS) {
                    return status;
                }
                // Strictly less, so the first of equal times is kept and kNoTime cannot win.
                if (ms < best) {
                    LogExecTime(lines, kernelName, ms);
                    best = ms;
                    bestX = x;
                    bestY = y;
                }
            }
        }
    }
    if (lines == TuneLines::NAMED) {
        LOGW("kernel %s, optim localWorksize:(%d, %d), time:%f", kernelName, static_cast<int>(bestX),
             static_cast<int>(bestY), best);
    } else {
        LOGW("kernel optim localWorksize:(%d, %d), time:%f", static_cast<int>(bestX), static_cast<int>(bestY), best);
    }
    return 0;
}

// One timed launch with the caller's local size (1 in each dimension when none); skipped when
// the group is larger than the search allows.
int TimedLaunch(OpenclHandle* handle, cl_kernel kernel, const char* kernelName, unsigned workDim,
                const size_t* global, const size_t* local, TuneLines lines)
{
    const size_t ones[3] = {1, 1, 1};
    const size_t* group = local ? local : ones;
    size_t product = 1;
    for (unsigned i = 0; i < workDim; i++) {
        product *= group[i];
    }
    // A group of {16, 8, 4} has 512 items and is launched; {16, 8, 8} has 1024, and the call
    // returns 0 without a launch.
    if (product > kTuneMaxGroup) {
        return 0;
    }
    size_t launchGlobal[3] = {};
    LaunchGlobal(handle, workDim, global, group, launchGlobal);
    float ms = kNoTime;
    cl_int status = TimedEnqueue(handle, kernel, kernelName, workDim, launchGlobal, group, &ms);
    if (status != CL_SUCCESS) {
        return status;
    }
    if (ms < kNoTime) {
        LogExecTime(lines, kernelName, ms);
    }
    return 0;
}

// What RunKernelArgs and RunKernel share once the kernel is held: the arguments, then the tune
// mode's launches or one launch and a flush. kernelName is null for a kernel the caller gave (the
// older form: its own lines, and the search for every 2-D kernel).
int LaunchLeased(OpenclHandle* handle, const KernelLease& lease, const char* kernelName, unsigned workDim,
                 size_t* global, size_t* local, bool tune, const KernelArg* args, unsigned count)
{
    // In the tune mode this stays held over all timed launches, which rely on the arguments being
    // set once here.
    std::unique_lock<std::mutex> kernelLock(*lease.lock);
    cl_int status = SetKernelArgs(lease.kernel, args, count);
    if (status != CL_SUCCESS) {
        LOGE("clSetKernelArg return error ret:%d\n", status);
        return status;
    }
    if (tune) {
        const TuneLines lines = kernelName != nullptr ? TuneLines::NAMED : TuneLines::OLDER;
        const char* name = kernelName != nullptr ? kernelName : "";
        // The search handles two dimensions only. A kernel in the table, or a launch with one or
        // three dimensions, gets a single timed launch with the caller's local size.
        if (workDim == 2 && (kernelName == nullptr || KernelTuneTable().count(kernelName) == 0)) {
            return TuneSearch2D(handle, lease.kernel, name, global, lines);
        }
        return TimedLaunch(handle, lease.kernel, name, workDim, global, local, lines);
    }
    size_t launchGlobal[3] = {};
    LaunchGlobal(handle, workDim, global, local, launchGlobal);
    status = clEnqueueNDRangeKernel(handle->cmdQueueGPU, lease.kernel, workDim, nullptr, launchGlobal, local, 0,
                                    nullptr, nullptr);
    // The enqueue has captured the argument values, so another thread may now set its own, even
    // before this launch has run.
    kernelLock.unlock();
    if (status != CL_SUCCESS) {
        if (kernelName != nullptr) {
            LOGE("%s clEnqueueNDRangeKernel return error ret:%d\n", kernelName, status);
        } else {
            LOGE("clEnqueueNDRangeKernel return error ret:%d\n", status);
        }
        return status;
    }
    // Submits the launch without waiting for it. A return of 0 means that the kernel was handed to
    // the device, not that its outputs are ready for the host.
    status = clFlush(handle->cmdQueueGPU);
    if (status != CL_SUCCESS) {
        LOGE("clFlush return error, ret:%d", status);
        return status;
    }
    return 0;
}

}  // namespace

size_t KernelArgSize(int32_t type)
{
    // Indexed by the type, so the entries must keep the order of the argument types. A type out of
    // range gives 0, which SetKernelArgs turns into CL_INVALID_VALUE.
    static const size_t sizes[] = {0, sizeof(cl_mem), 1, 1, 2, 2, 4, 4, 4};
    return (type >= KERNEL_ARG_MEM && type <= KERNEL_ARG_FLOAT) ? sizes[type] : 0;
}

// The kernel remains the cache's: no reference is added, so the caller must not release it, and it
// is good only until ReleaseKernelList. A kernel made here counts as made on demand.
cl_kernel GetKernelByName(OpenclHandle* handle, const char* kernelName)
{
    if (handle == nullptr) {
        LOGE("invalid parameter or create opencl context failed!");
        return nullptr;
    }
    if (IsEmpty(kernelName)) {
        LOGE("kernelName is empty");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(GetOpenclMutex());
    CachedKernel* entry = FindKernelNoLock(handle, kernelName);
    return entry ? entry->kernel : nullptr;
}

int CreateAllKernels(OpenclHandle* handle)
{
    if (handle == nullptr || handle->program == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return CL_INVALID_PROGRAM;
    }
    // The length is asked for first, then the text, one string of names separated by semicolons. A
    // kernel that cannot be made ends the call with an error, and those made before it stay in the
    // cache.
    size_t length = 0;
    cl_int status = clGetProgramInfo(handle->program, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &length);
    std::string names(length, '\0');
    if (status == CL_SUCCESS && length > 0) {
        status = clGetProgramInfo(handle->program, CL_PROGRAM_KERNEL_NAMES, length, &names[0], nullptr);
    }
    if (status != CL_SUCCESS) {
        LOGE("Error: clGetProgramInfo(CL_PROGRAM_KERNEL_NAMES) status=%d", status);
        return status;
    }
    // The reported length counts the closing zero byte, which must not become part of the last
    // name.
    names.resize(strnlen(names.c_str(), names.size()));
    // Held over the whole loop, as FindKernelNoLock requires. Launches on other threads wait for
    // their lease until the loop is done.
    std::lock_guard<std::mutex> lock(GetOpenclMutex());
    size_t made = 0;
    // For a;b the first round takes the range 0 to 1 and goes on at 2. The second finds no
    // separator, takes 3 as its end and sets begin to 4, which stops the loop.
    for (size_t begin = 0; begin < names.size();) {
        size_t end = names.find(';', begin);
        end = end == std::string::npos ? names.size() : end;
        const std::string name = names.substr(begin, end - begin);
        begin = end + 1;
        // A leading or doubled separator gives an empty name, which is no kernel.
        if (name.empty()) {
            continue;
        }
        if (FindKernelNoLock(handle, name.c_str(), false) == nullptr) {
            return CL_INVALID_KERNEL_NAME;
        }
        made++;
    }
    LOGI("kernels made at init: %zu", made);
    return CL_SUCCESS;
}

size_t GetKernelsMadeOnDemand()
{
    return g_madeOnDemand.load();
}

void ReleaseKernelList(OpenclHandle* handle)
{
    if (handle == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return;
    }
    std::lock_guard<std::mutex> lock(GetOpenclMutex());
    auto& cache = KernelCache();
    for (const auto& entry : cache) {
        // A launch in progress holds a reference of its own.
        cl_int status = clReleaseKernel(entry.second.kernel);
        if (status != CL_SUCCESS) {
            LOGE("%s, Error: clReleaseKernel(%s) status=%d", __FUNCTION__, entry.first.c_str(), status);
        }
    }
    // Cleared even when a release failed, so that no later launch picks up a released handle. The
    // next launch by name makes its kernel anew from the program.
    cache.clear();
}

void SetKernelLeaseHookForTest(KernelLeaseHook hook)
{
    g_leaseHook = hook;
}

size_t GetKernelCacheSize()
{
    std::lock_guard<std::mutex> lock(GetOpenclMutex());
    return KernelCache().size();
}

// The caller holds the kernel's lock. The position in args is the argument's index in the kernel.
// After a failure the remaining arguments are still set, and the first error is the one returned.
cl_int SetKernelArgs(cl_kernel kernel, const KernelArg* args, unsigned count)
{
    cl_int result = CL_SUCCESS;
    for (unsigned i = 0; i < count; i++) {
        size_t size = KernelArgSize(args[i].type);
        cl_int status = size ? clSetKernelArg(kernel, i, size, args[i].value) : CL_INVALID_VALUE;
        if (status != CL_SUCCESS && result == CL_SUCCESS) {
            result = status;
        }
    }
    return result;
}

void GetKernelExecTime(const char* kernelName, cl_event event, float* ms)
{
    (void)kernelName;
    // The device counters are in nanoseconds: a start and end 2500000 apart give 2.5 ms. When a
    // query fails, as on a queue without profiling, the caller's value is left as it was, so it
    // has to be preset.
    cl_ulong start = 0;
    cl_ulong end = 0;
    if (ms == nullptr ||
        clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr) != CL_SUCCESS ||
        clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr) != CL_SUCCESS) {
        return;
    }
    *ms = static_cast<float>(static_cast<double>(end - start) * 1e-6);
}

// The launch form that takes a global offset and can wait for completion. It has no tune mode and,
// by its first check, needs at least one argument.
int Call(OpenclHandle* handle, const char* kernelName, NDRangeInfo* ndr, const KernelArg* args, unsigned count)
{
    if (handle == nullptr || handle->cmdQueueGPU == nullptr || ndr == nullptr || args == nullptr || count == 0 ||
        !ValidRange(ndr->workDim, ndr->global)) {
        LOGE("%s, input params invalid\n", __FUNCTION__);
        return CL_INVALID_VALUE;
    }
    if (IsEmpty(kernelName)) {
        LOGE("kernelName is empty");
        return CL_INVALID_VALUE;
    }
    // Declared outside the block that locks, so that the kernel's lock is let go before the lease
    // gives up the mutex and the kernel reference.
    KernelLease lease;
    if (!LeaseKernel(handle, kernelName, &lease)) {
        LOGE("run GetKernelByName failed!");
        return CL_INVALID_KERNEL;
    }
    // Stays null unless profiling is requested, and the steps after the enqueue go by that.
    cl_event event = nullptr;
    {
        std::lock_guard<std::mutex> kernelLock(*lease.lock);
        cl_int status = SetKernelArgs(lease.kernel, args, count);
        if (status != CL_SUCCESS) {
            LOGE("%s, clSetKernelArg return error ret:%d\n", __FUNCTION__, status);
            return status;
        }
        size_t global[3] = {};
        LaunchGlobal(handle, ndr->workDim, ndr->global, ndr->local, global);
        status = clEnqueueNDRangeKernel(handle->cmdQueueGPU, lease.kernel, ndr->workDim, ndr->offset, global,
                                        ndr->local, 0, nullptr, ndr->profiling ? &event : nullptr);
        if (status != CL_SUCCESS) {
            if (!ndr->profiling) {
                LOGE("%s, %s clEnqueueNDRangeKernel return error\n", __FUNCTION__, kernelName);
            } else if (ndr->local != nullptr) {
                LOGE("%s, clEnqueueNDRangeKernel return error:%d.:%s.\n", __FUNCTION__, status,
                     SizeList(ndr->local, ndr->workDim).c_str());
            } else {
                LOGE("%s, clEnqueueNDRangeKernel return error:%d.\n", __FUNCTION__, status);
            }
            return status;
        }
    }
    // The kernel's lock is already free here, so a long clFinish does not hold up another thread's
    // launch of the same kernel.
    cl_int status = ndr->finish ? clFinish(handle->cmdQueueGPU) : clFlush(handle->cmdQueueGPU);
    if (status != CL_SUCCESS) {
        LOGE("%s, clFlush return error, flag - %d\n", __FUNCTION__, ndr->finish ? 1 : 0);
    } else if (event != nullptr) {
        // A profiled launch is waited for even when the queue was only flushed.
        status = clWaitForEvents(1, &event);
        if (status != CL_SUCCESS) {
            LOGE("%s, clWaitForEvents return error, flag - %d\n", __FUNCTION__, ndr->finish ? 1 : 0);
        }
    }
    // Also reached after a failed flush or wait, so the event is released on those paths too.
    if (event != nullptr) {
        clReleaseEvent(event);
    }
    return status;
}

// A null local size leaves the group to the driver in a plain launch. In the tune mode the search
// may raise global in the caller's array, so the sizes should not be reused afterwards as the
// original ones.
int RunKernelArgs(OpenclHandle* handle, const char* kernelName, unsigned workDim, size_t* global, size_t* local,
                  bool tune, const KernelArg* args, unsigned count)
{
    if (handle == nullptr || handle->cmdQueueGPU == nullptr || !ValidRange(workDim, global)) {
        LOGE("%s, input params invalid\n", __FUNCTION__);
        return CL_INVALID_VALUE;
    }
    if (IsEmpty(kernelName)) {
        LOGE("invalid input params");
        return CL_INVALID_VALUE;
    }
    KernelLease lease;
    if (!LeaseKernel(handle, kernelName, &lease)) {
        LOGE("run GetKernelByName failed!");
        return CL_INVALID_KERNEL;
    }
    return LaunchLeased(handle, lease, kernelName, workDim, global, local, tune, args, count);
}

int RunKernel(OpenclHandle* handle, cl_kernel kernel, unsigned workDim, size_t* global, size_t* local, bool tune,
              cl_mem src, cl_mem dst, int arg0, int arg1, int arg2, int arg3, int arg4, int arg5, int arg6)
{
    if (handle == nullptr || handle->cmdQueueGPU == nullptr || !ValidRange(workDim, global)) {
        LOGE("%s, input params invalid\n", __FUNCTION__);
        return CL_INVALID_VALUE;
    }
    KernelLease lease;
    if (kernel == nullptr || !LeaseGivenKernel(kernel, &lease)) {
        LOGE("run GetKernelByName failed!");
        return CL_INVALID_KERNEL;
    }
    // The order fixes the kernel's signature: two buffers at indexes 0 and 1, then seven ints at 2
    // to 8. A kernel with fewer parameters is refused while its arguments are set, before anything
    // is enqueued.
    const KernelArg args[] = {MakeKernelArg(src),  MakeKernelArg(dst),  MakeKernelArg(arg0), MakeKernelArg(arg1),
                              MakeKernelArg(arg2), MakeKernelArg(arg3), MakeKernelArg(arg4), MakeKernelArg(arg5),
                              MakeKernelArg(arg6)};
    return LaunchLeased(handle, lease, nullptr, workDim, global, local, tune, args, sizeof(args) / sizeof(args[0]));
}
