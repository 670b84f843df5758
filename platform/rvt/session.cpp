// The session, its counted OpenCL runtime and the OpenCL interface handed to the library.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "android/android_platform.h"
#include "rvt/rvt.h"

namespace RVT {
namespace {

// Keeps one session's options and its counted OpenCL runtime, both guarded by the session's mutex.
// The first InitRuntime picks a device, creates context and queue, and builds the program from a
// kept binary or from source; later calls only raise the user count. The last UninitRuntime drains
// the queue, may write the program binary, releases the objects and resets the state, so a later
// InitRuntime starts afresh. Options are read when the runtime starts, so they must be set before
// the first InitRuntime to take effect.
constexpr const char* kTag = "RVT";

// The numbers are Android log priorities: 6 error, 5 warning, 4 info.
#define RVT_LOGE(...) __android_log_print(6, kTag, __VA_ARGS__)
#define RVT_LOGW(...) __android_log_print(5, kTag, __VA_ARGS__)
#define RVT_LOGI(...) __android_log_print(4, kTag, __VA_ARGS__)

// A default-constructed Runtime is the "down" state; ReleaseRuntime assigns one to reset all
// fields together, so a new field needs an initializer that means "down".
struct Runtime {
    int users = 0;
    cl_device_id device = nullptr;
    cl_device_type deviceType = 0;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    std::string kernelFile;
    // -1 means no hint taken since the runtime came up; the reset on release forgets an earlier
    // hint.
    int perfHint = -1;
    // Set by a source build with a program-cache folder: the binary is kept when the runtime goes.
    std::string keepPath;
    uint64_t keepKey = 0;
};

class Session;

class OCLInterface final : public IOCLInterface {
public:
    explicit OCLInterface(Session* session) : session_(session) {}
    cl_context GetContext() override;
    cl_command_queue GetCommandQueue() override;
    cl_program GetProgram() override;
    ImportMemoryArmFn GetImportMemoryARM() override;
    int SetPerfHint(int level) override;
    int GetPerfHint() override;

private:
    // Not owned. The session holds this object as a member and cannot be copied or moved because
    // of its mutex, so the pointer stays valid for the object's whole life.
    Session* session_;
};

class Session final : public ISession {
public:
    Session() : ocl(this) {}

    int SetOption(SessionOption option, int value) override { return SetOption(option, nullptr, value); }

    int SetOption(SessionOption option, const char* text, int value) override
    {
        // The check relies on NAME and PROGRAM_CACHE being the lowest and highest enum values: 0
        // to 5 pass, 6 gives -1. An option added after PROGRAM_CACHE must become the new upper
        // bound.
        if (static_cast<int>(option) < static_cast<int>(SessionOption::NAME) ||
            static_cast<int>(option) > static_cast<int>(SessionOption::PROGRAM_CACHE)) {
            RVT_LOGE("unknown session option %d", static_cast<int>(option));
            return -1;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Records are appended, not replaced, so the history stays in order and FindOption picks
        // the newest. A null text is stored as an empty string.
        options.push_back({option, value, text ? text : ""});
        return 0;
    }

    std::vector<SessionOptionRecord> GetOptions() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return options;
    }

    // The latest record of an option, or null.
    const SessionOptionRecord* FindOption(SessionOption option) const
    {
        // The caller must hold the mutex: this takes no lock, and the returned pointer goes into
        // the vector, where a later push_back could invalidate it. A record wins as a whole, text
        // and value together: setting KERNEL_FILE by value alone after a record with a path yields
        // an empty path.
        for (auto it = options.rbegin(); it != options.rend(); ++it) {
            if (it->option == option) {
                return &*it;
            }
        }
        return nullptr;
    }

    mutable std::mutex mutex;
    std::vector<SessionOptionRecord> options;
    Runtime runtime;
    OCLInterface ocl;
};

cl_context OCLInterface::GetContext()
{
    // InitRuntime and UninitRuntime hold this mutex throughout, so a getter blocks during a build
    // or a shutdown instead of seeing a half-made runtime. The handle is returned without a
    // retain, so it is good only while the caller counts as a user.
    std::lock_guard<std::mutex> lock(session_->mutex);
    return session_->runtime.context;
}

cl_command_queue OCLInterface::GetCommandQueue()
{
    std::lock_guard<std::mutex> lock(session_->mutex);
    return session_->runtime.queue;
}

cl_program OCLInterface::GetProgram()
{
    std::lock_guard<std::mutex> lock(session_->mutex);
    return session_->runtime.program;
}

ImportMemoryArmFn OCLInterface::GetImportMemoryARM()
{
    std::lock_guard<std::mutex> lock(session_->mutex);
    const Runtime& rt = session_->runtime;
    // The context test matters because a runtime that is down has no device to import for.
    return (rt.context != nullptr && (rt.deviceType & CL_DEVICE_TYPE_CPU) != 0) ? ImportDmaBufMemory : nullptr;
}

int OCLInterface::SetPerfHint(int level)
{
    std::lock_guard<std::mutex> lock(session_->mutex);
    // A refused level, such as 3, returns 0 and leaves the previous hint in place. An accepted one
    // is only recorded here; no OpenCL call follows.
    if (session_->runtime.context == nullptr || level < 0 || level > 2) {
        return 0;
    }
    session_->runtime.perfHint = level;
    return 1;
}

int OCLInterface::GetPerfHint()
{
    std::lock_guard<std::mutex> lock(session_->mutex);
    return session_->runtime.perfHint;
}

// The first device of the given type over all platforms, or null.
cl_device_id FirstDevice(cl_device_type type)
{
    cl_uint platformCount = 0;
    if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0) {
        return nullptr;
    }
    std::vector<cl_platform_id> platforms(platformCount);
    if (clGetPlatformIDs(platformCount, platforms.data(), nullptr) != CL_SUCCESS) {
        return nullptr;
    }
    for (cl_platform_id platform : platforms) {
        cl_device_id device = nullptr;
        cl_uint count = 0;
        // A platform without a device of this type reports an error, which just moves the search
        // to the next platform. One entry is requested, so count may exceed 1 while only the first
        // device is written.
        if (clGetDeviceIDs(platform, type, 1, &device, &count) == CL_SUCCESS && count > 0) {
            return device;
        }
    }
    return nullptr;
}

bool ReadFile(const std::string& path, std::string* text)
{
    // Binary mode keeps the bytes exact, and the program key is computed over them. An empty file
    // succeeds with empty text.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return true;
}

void LogBuildLog(cl_program program, cl_device_id device)
{
    size_t length = 0;
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &length) != CL_SUCCESS) {
        return;
    }
    std::string log(length, '\0');
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, length, &log[0], nullptr) == CL_SUCCESS) {
        RVT_LOGE("program build log:\n%s", log.c_str());
    }
}

// The built program's binary for the runtime's one device (empty when the driver gives none).
std::vector<unsigned char> ProgramBinary(cl_program program)
{
    size_t size = 0;
    // The query returns one size per device of the program. A single size_t is enough only because
    // the context is created with one device.
    if (clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr) != CL_SUCCESS || size == 0) {
        return {};
    }
    std::vector<unsigned char> binary(size);
    // CL_PROGRAM_BINARIES takes an array of destination pointers, not a buffer: the driver writes
    // the bytes through data into binary, so the size passed is that of one pointer.
    unsigned char* data = binary.data();
    if (clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(data), &data, nullptr) != CL_SUCCESS) {
        return {};
    }
    return binary;
}

// Writes the binary of a program built from source. Not at the build: the driver here compiles
// every kernel to hand out a binary (seconds), which would hold up the first start; when the
// runtime goes nothing runs on it any more.
void KeepProgramBinary(Runtime* rt)
{
    // keepPath is set only after a successful source build with a cache folder. A start from a
    // kept binary, or a failed build, therefore writes nothing here.
    if (rt->keepPath.empty() || rt->program == nullptr) {
        return;
    }
    // An empty binary from ProgramBinary makes WriteKeptBinary return false, so that case ends in
    // the warning too.
    if (WriteKeptBinary(rt->keepPath, rt->keepKey, ProgramBinary(rt->program))) {
        RVT_LOGI("program binary kept in %s", rt->keepPath.c_str());
    } else {
        RVT_LOGW("cannot keep the program binary in %s", rt->keepPath.c_str());
    }
}

// Also cleans up after a start that failed halfway, hence the null checks. The caller holds the
// session's mutex.
void ReleaseRuntime(Runtime* rt)
{
    if (rt->queue != nullptr) {
        // Waits for queued commands, so that nothing still runs when the binary is fetched and the
        // objects are released.
        clFinish(rt->queue);
        clReleaseCommandQueue(rt->queue);
    }
    // Must come before the program is released, since the binary is read from it.
    KeepProgramBinary(rt);
    if (rt->program != nullptr) {
        clReleaseProgram(rt->program);
    }
    if (rt->context != nullptr) {
        clReleaseContext(rt->context);
    }
    *rt = Runtime();
}

// Goes into both builds and into the key, so changing the options makes binaries kept under the
// old ones a mismatch.
constexpr const char* kBuildOptions = "";

// The program of a kept binary into rt, built; false (nothing left in rt) when the driver refuses it.
bool BuildFromBinary(Runtime* rt, const std::vector<unsigned char>& binary)
{
    const unsigned char* data = binary.data();
    const size_t length = binary.size();
    cl_int binaryStatus = CL_SUCCESS;
    cl_int status = CL_SUCCESS;
    cl_program program = clCreateProgramWithBinary(rt->context, 1, &rt->device, &length, &data, &binaryStatus, &status);
    // The call's own status and the status for the device's binary are separate results, and both
    // must be good.
    if (status != CL_SUCCESS || binaryStatus != CL_SUCCESS || program == nullptr) {
        if (program != nullptr) {
            clReleaseProgram(program);
        }
        return false;
    }
    // A program created from a binary still has to be built before kernels can be created from it.
    if (clBuildProgram(program, 1, &rt->device, kBuildOptions, nullptr, nullptr) != CL_SUCCESS) {
        clReleaseProgram(program);
        return false;
    }
    // Stored only after success, so that after a refusal the source build starts with no program
    // to overwrite and leak.
    rt->program = program;
    return true;
}

// Builds the program from the kernel file into rt, through the kept binary of cacheFolder when
// it matches; 0 or the error.
cl_int BuildProgram(Runtime* rt, const std::string& path, const std::string& cacheFolder)
{
    std::string source;
    if (!ReadFile(path, &source)) {
        RVT_LOGE("cannot read kernel file %s", path.c_str());
        return CL_INVALID_VALUE;
    }
    // The path depends on the kernel's file name, not its content: folder /cache and kernel
    // /k/a.cl give /cache/a.cl.bin. An edited source thus finds the same file under another key,
    // falls back to the source build, and the file is replaced at shutdown.
    const std::string keptPath = cacheFolder.empty() ? std::string() : KeptBinaryPath(cacheFolder, path);
    const uint64_t key = ProgramBinaryKey(source, kBuildOptions, DeviceIdentity(rt->device));
    if (!keptPath.empty()) {
        std::vector<unsigned char> binary;
        const KeptBinaryState state = ReadKeptBinary(keptPath, key, &binary);
        if (state == KeptBinaryState::kUsable && BuildFromBinary(rt, binary)) {
            rt->kernelFile = path;
            RVT_LOGI("program built from the kept binary %s", keptPath.c_str());
            return CL_SUCCESS;
        }
        if (state == KeptBinaryState::kAbsent) {
            RVT_LOGI("no kept program binary %s: building from source", keptPath.c_str());
        } else {
            // kUsable can reach this point only when BuildFromBinary returned false.
            const char* why = state == KeptBinaryState::kUsable     ? "refused by the driver"
                              : state == KeptBinaryState::kMismatch ? "of another source, option or device"
                                                                    : "corrupt";
            RVT_LOGW("kept program binary %s %s: building from source", keptPath.c_str(), why);
        }
    }
    const char* text = source.c_str();
    size_t length = source.size();
    cl_int status = CL_SUCCESS;
    rt->program = clCreateProgramWithSource(rt->context, 1, &text, &length, &status);
    if (status != CL_SUCCESS) {
        RVT_LOGE("clCreateProgramWithSource failed: %d", status);
        rt->program = nullptr;
        return status;
    }
    status = clBuildProgram(rt->program, 1, &rt->device, kBuildOptions, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        RVT_LOGE("clBuildProgram of %s failed: %d", path.c_str(), status);
        LogBuildLog(rt->program, rt->device);
        // The failed program stays in rt for StartRuntime to release through ReleaseRuntime;
        // keepPath is still empty, so its binary is not written.
        return status;
    }
    rt->kernelFile = path;
    rt->keepPath = keptPath;
    rt->keepKey = key;
    return CL_SUCCESS;
}

// Runs under the session's mutex with no users. On each failure it leaves a default Runtime
// behind, so the next InitRuntime can try again from scratch.
cl_int StartRuntime(Session* session)
{
    Runtime& rt = session->runtime;
    const SessionOptionRecord* mask = session->FindOption(SessionOption::DEVICE_MASK);
    // The mask uses OpenCL's own type bits: 6 allows both and tries the GPU first, 2 skips
    // straight to the CPU. A mask with neither bit ends in CL_DEVICE_NOT_FOUND.
    cl_device_type allowed = mask ? static_cast<cl_device_type>(mask->value) : (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU);
    if ((allowed & CL_DEVICE_TYPE_GPU) != 0) {
        rt.device = FirstDevice(CL_DEVICE_TYPE_GPU);
        rt.deviceType = CL_DEVICE_TYPE_GPU;
    }
    if (rt.device == nullptr && (allowed & CL_DEVICE_TYPE_CPU) != 0) {
        rt.device = FirstDevice(CL_DEVICE_TYPE_CPU);
        rt.deviceType = CL_DEVICE_TYPE_CPU;
    }
    if (rt.device == nullptr) {
        RVT_LOGE("no OpenCL device of types 0x%lx", static_cast<unsigned long>(allowed));
        rt = Runtime();
        return CL_DEVICE_NOT_FOUND;
    }
    cl_int status = CL_SUCCESS;
    rt.context = clCreateContext(nullptr, 1, &rt.device, nullptr, nullptr, &status);
    if (status != CL_SUCCESS) {
        RVT_LOGE("clCreateContext failed: %d", status);
        rt.context = nullptr;
        ReleaseRuntime(&rt);
        return status;
    }
    // A zero-terminated list of name and value pairs. Out-of-order execution is not requested, so
    // commands run in the order queued.
    const cl_queue_properties properties[] = {CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0};
    rt.queue = clCreateCommandQueueWithProperties(rt.context, rt.device, properties, &status);
    if (status != CL_SUCCESS) {
        RVT_LOGE("clCreateCommandQueueWithProperties failed: %d", status);
        rt.queue = nullptr;
        ReleaseRuntime(&rt);
        return status;
    }
    const SessionOptionRecord* kernel = session->FindOption(SessionOption::KERNEL_FILE);
    // With no kernel file, or a value other than 1, the runtime comes up without a program and
    // GetProgram returns null.
    if (kernel != nullptr && kernel->value == 1) {
        const SessionOptionRecord* cache = session->FindOption(SessionOption::PROGRAM_CACHE);
        status = BuildProgram(&rt, kernel->text, cache != nullptr ? cache->text : std::string());
        if (status != CL_SUCCESS) {
            ReleaseRuntime(&rt);
            return status;
        }
    }
    // Counted only once all steps have succeeded, so a failed start needs no matching
    // UninitRuntime.
    rt.users = 1;
    RVT_LOGI("runtime up: %s device, program %s", rt.deviceType == CL_DEVICE_TYPE_GPU ? "GPU" : "CPU",
             rt.kernelFile.empty() ? "(none)" : rt.kernelFile.c_str());
    return CL_SUCCESS;
}

}  // namespace

std::shared_ptr<ISession> CreateSession()
{
    return std::make_shared<Session>();
}

IOCLInterface* GetOCLInterface(const std::shared_ptr<ISession>& session)
{
    auto* s = dynamic_cast<Session*>(session.get());
    return s ? &s->ocl : nullptr;
}

int InitRuntime(const std::shared_ptr<ISession>& session)
{
    // The cast gives null both for an empty pointer and for an ISession of another class; either
    // returns -1.
    auto* s = dynamic_cast<Session*>(session.get());
    if (s == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->runtime.users > 0) {
        s->runtime.users++;
        const SessionOptionRecord* kernel = s->FindOption(SessionOption::KERNEL_FILE);
        // A different kernel file is only reported: the call still succeeds and counts a user, who
        // gets the program already built.
        if (kernel != nullptr && kernel->value == 1 && kernel->text != s->runtime.kernelFile) {
            RVT_LOGW("runtime already up with %s; %s is not built", s->runtime.kernelFile.c_str(),
                     kernel->text.c_str());
        }
        return CL_SUCCESS;
    }
    return StartRuntime(s);
}

int UninitRuntime(const std::shared_ptr<ISession>& session)
{
    auto* s = dynamic_cast<Session*>(session.get());
    if (s == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->runtime.users <= 0) {
        return 0;
    }
    // With two users the first call returns 1 and releases nothing; the second reaches 0 and
    // releases. ReleaseRuntime resets the whole struct, so the count returned below is then 0.
    if (--s->runtime.users == 0) {
        ReleaseRuntime(&s->runtime);
        RVT_LOGI("runtime down");
    }
    return s->runtime.users;
}

int GetRuntimeUsers(const std::shared_ptr<ISession>& session)
{
    auto* s = dynamic_cast<Session*>(session.get());
    if (s == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->runtime.users;
}

}  // namespace RVT
