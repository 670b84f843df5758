// The task framework (libRVT.so): one session that owns the OpenCL context, queue and program
// built from the kernel file, and tasks whose bodies run on threads of their own.
//
// The runtime is counted: every InitRuntime that succeeds is one user, every UninitRuntime one
// user less, and only the last user's UninitRuntime finishes the queue and releases the OpenCL
// objects. So several library handles can share one session.
#pragma once
#include <CL/cl.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RVT {

// ---- session options ------------------------------------------------------------------------
enum class SessionOption : int {
    NAME = 0,         // text: the session name
    DEVICE_MASK = 1,  // value: OpenCL device types the runtime may open (2 CPU, 4 GPU; 6 either)
    PRIORITY = 2,     // value: scheduling class of the task threads (recorded only)
    WORKERS = 3,      // value: worker hint (recorded only: every task has a thread of its own)
    KERNEL_FILE = 4,  // text: kernel source file; value 1: build it at InitRuntime
    PROGRAM_CACHE = 5,  // text: folder of kept program binaries (none: every start builds from source)
};

struct SessionOptionRecord {
    SessionOption option;
    int value;
    std::string text;
};

class IOCLInterface;

class ISession {
public:
    virtual ~ISession() = default;
    // 0, or -1 for an unknown option.
    virtual int SetOption(SessionOption option, int value) = 0;
    virtual int SetOption(SessionOption option, const char* text, int value) = 0;
    // Every option set so far, in the order given.
    virtual std::vector<SessionOptionRecord> GetOptions() const = 0;
};

std::shared_ptr<ISession> CreateSession();

// ---- runtime ----------------------------------------------------------------------------------
// Brings the OpenCL runtime up (one-device context on the first GPU of the allowed types, else the
// first CPU device; one in-order queue with profiling; the program built from the kernel file,
// its build log logged on failure; then every kernel of the program created once, so that no
// launch creates one). With the runtime already up: one more user, nothing rebuilt.
// With a program-cache folder the program's binary is kept there (KeptBinaryPath), keyed by the
// source, the build options and the device: a start whose key matches builds from it and logs
// "program built from the kept binary <path>"; a missing, mismatched, corrupt or refused file
// falls back to the source build, whose binary is written when the runtime goes down (the last
// UninitRuntime: "program binary kept in <path>").
// 0 or a negative OpenCL status (-1 without a session).
int InitRuntime(const std::shared_ptr<ISession>& session);
// One user less; the last one finishes the queue and releases program, queue and context.
// Harmless when nothing is up. Returns the users left.
int UninitRuntime(const std::shared_ptr<ISession>& session);
// Users of the session's runtime (0 when it is down).
int GetRuntimeUsers(const std::shared_ptr<ISession>& session);

// The dma-buf import entry point, with the signature of the driver's memory import: imports the
// descriptor that `memory` points to, `size` bytes from its start.
using ImportMemoryArmFn = cl_mem (*)(cl_context context, cl_mem_flags flags, const int64_t* properties,
                                     void* memory, size_t size, cl_int* errcodeRet);
constexpr int64_t kImportTypeArm = 0x40B2;
constexpr int64_t kImportTypeDmaBufArm = 0x40B4;

// Imports a descriptor on a CPU device: maps it and wraps the mapping with CL_MEM_USE_HOST_PTR;
// the mapping goes with the buffer. The session hands it out for a CPU device.
cl_mem ImportDmaBufMemory(cl_context context, cl_mem_flags flags, const int64_t* properties, void* memory,
                          size_t size, cl_int* errcodeRet);

// The OpenCL objects of the session's runtime; all null while the runtime is down.
class IOCLInterface {
public:
    virtual cl_context GetContext() = 0;
    virtual cl_command_queue GetCommandQueue() = 0;
    virtual cl_program GetProgram() = 0;
    // The memory import entry point: ImportDmaBufMemory on a CPU device, else null.
    virtual ImportMemoryArmFn GetImportMemoryARM() = 0;
    // GPU frequency hint (0 high .. 2 low). Bit 0 of the result is set when it was taken.
    virtual int SetPerfHint(int level) = 0;
    // The last hint taken (-1 for none); not on the phone.
    virtual int GetPerfHint() = 0;

protected:
    ~IOCLInterface() = default;
};

// The session's interface; it lives as long as the session. Null for a null session.
IOCLInterface* GetOCLInterface(const std::shared_ptr<ISession>& session);

// ---- kept program binaries ---------------------------------------------------------------------
// The key of a program: source text, build options and device identity.
uint64_t ProgramBinaryKey(const std::string& source, const std::string& options, const std::string& device);
// Vendor, name, device and driver versions and platform version of a device.
std::string DeviceIdentity(cl_device_id device);
// The kept binary of a kernel file: folder/<file name>.bin.
std::string KeptBinaryPath(const std::string& folder, const std::string& kernelFile);
enum class KeptBinaryState { kAbsent, kUsable, kMismatch, kCorrupt };
// The payload of a kept binary file whose key is key (kUsable), else why not.
KeptBinaryState ReadKeptBinary(const std::string& path, uint64_t key, std::vector<unsigned char>* binary);
// Writes the file through a temporary file in the same folder (made when missing) and a rename.
bool WriteKeptBinary(const std::string& path, uint64_t key, const std::vector<unsigned char>& binary);

// ---- tasks ------------------------------------------------------------------------------------
// A task runs its body on a thread of its own once submitted: Do, then OnFinish. WaitFinish
// returns after both. A task is destroyed only after its body has returned (the destructor waits).
// The thread of a task owned by shared pointers holds a reference of its own while it runs, so a
// body may drop the last outside reference to its task: the task then goes when its thread is done.
// A task's thread carries this name.
constexpr const char* kTaskThreadName = "rvt_task";
class CTaskBase : public std::enable_shared_from_this<CTaskBase> {
public:
    explicit CTaskBase(std::shared_ptr<ISession> session);
    virtual ~CTaskBase();
    CTaskBase(const CTaskBase&) = delete;
    CTaskBase& operator=(const CTaskBase&) = delete;

    // 0 when started; -1 while it still runs or when no thread could be started.
    int Submit();
    // 0 after Do and OnFinish of the last submission; -1 at once when never submitted.
    int WaitFinish();

protected:
    virtual void Do() = 0;
    virtual void OnFinish();
    // Waits for the thread; derived destructors call it before their members go.
    void Join();

private:
    void Run();

    std::shared_ptr<ISession> session_;
    std::mutex mutex_;
    std::condition_variable finished_;
    enum class State { IDLE, RUNNING, FINISHED } state_ = State::IDLE;
    std::thread thread_;
};

template <typename T>
class CTask : public CTaskBase {
public:
    CTask(std::shared_ptr<ISession> session, std::function<T()> body)
        : CTaskBase(std::move(session)), body_(std::move(body))
    {
    }
    ~CTask() override { Join(); }
    // The body's result; read after WaitFinish.
    T GetResult() const { return result_; }

protected:
    void Do() override
    {
        if (body_) {
            result_ = body_();
        }
    }

private:
    std::function<T()> body_;
    T result_{};
};

template <>
class CTask<void> : public CTaskBase {
public:
    CTask(std::shared_ptr<ISession> session, std::function<void()> body)
        : CTaskBase(std::move(session)), body_(std::move(body))
    {
    }
    ~CTask() override { Join(); }

protected:
    void Do() override
    {
        if (body_) {
            body_();
        }
    }

private:
    std::function<void()> body_;
};

}  // namespace RVT
