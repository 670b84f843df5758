// The task framework: session options, the counted runtime, the kept program binaries, the
// dma-buf import and the tasks.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/device_root.h"
#include "gpu_test_env.h"

namespace {

using RVT::SessionOption;

// ---- session and runtime ----

TEST(RvtSession, InitRvtRuntimeSetsTheFiveOptionsInOrder)
{
    // Brings up the shared runtime first, so the call under test finds one user already and
    // becomes the second.
    ASSERT_TRUE(GpuReady());
    std::string kernelFile = KernelDir() + "orvane.cl";
    ASSERT_TRUE(InitRvtRuntime("ORVANE", kernelFile.c_str()));
    std::vector<RVT::SessionOptionRecord> options = GetRvtSession()->GetOptions();
    ASSERT_GE(options.size(), 5u);
    // The shared session keeps a record of every option set on it, so earlier calls may stand in
    // front; the five of this call are the last ones.
    const RVT::SessionOptionRecord* last = &options[options.size() - 5];
    EXPECT_EQ(last[0].option, SessionOption::NAME);
    EXPECT_EQ(last[0].text, "ORVANE");
    EXPECT_EQ(last[1].option, SessionOption::DEVICE_MASK);
    EXPECT_EQ(last[1].value, 6);
    EXPECT_EQ(last[2].value, 1);
    EXPECT_EQ(last[3].value, 4);
    EXPECT_EQ(last[4].option, SessionOption::KERNEL_FILE);
    EXPECT_EQ(last[4].text, kernelFile);
    EXPECT_EQ(last[4].value, 1);
    // The program cache folder comes first.
    ASSERT_GE(options.size(), 6u);
    // Index -1 reaches the record before the five, which is why at least six are required first.
    EXPECT_EQ(last[-1].option, SessionOption::PROGRAM_CACHE);
    EXPECT_EQ(last[-1].text, DevicePath(kProgramCacheFolder));
    // The runtime was up: one more user, same objects.
    EXPECT_EQ(RVT::GetRuntimeUsers(GetRvtSession()), 2);
    // Gives back the user added above; the shared runtime must stay up for the other tests.
    UninitRvtRuntime();
    EXPECT_EQ(RVT::GetRuntimeUsers(GetRvtSession()), 1);
    // The framework and the OpenCL handle work on one context, so buffers made through either can
    // be used by both.
    EXPECT_EQ(RVT::GetOCLInterface(GetRvtSession())->GetContext(), GetOpenclHandle()->context);
    EXPECT_FALSE(InitRvtRuntime(nullptr, kernelFile.c_str()));
    EXPECT_FALSE(InitRvtRuntime("ORVANE", nullptr));
}

TEST(RvtSession, LastUserReleasesAndEarlierUsersKeepTheRuntime)
{
    // A session of its own, since this test takes the user count down to zero.
    std::shared_ptr<RVT::ISession> session = RVT::CreateSession();
    session->SetOption(SessionOption::KERNEL_FILE, (KernelDir() + "orvane.cl").c_str(), 1);
    // Fetched once, before the start, and used throughout: the interface stays the same while the
    // objects it returns come and go.
    RVT::IOCLInterface* ocl = RVT::GetOCLInterface(session);
    ASSERT_NE(ocl, nullptr);
    EXPECT_EQ(RVT::UninitRuntime(session), 0);  // nothing up: harmless
    ASSERT_EQ(RVT::InitRuntime(session), 0);
    cl_context context = ocl->GetContext();
    cl_program program = ocl->GetProgram();
    ASSERT_NE(context, nullptr);
    ASSERT_NE(ocl->GetCommandQueue(), nullptr);
    ASSERT_NE(program, nullptr);
    // A second start adds a user and builds nothing, so context and program must be the very same
    // objects.
    ASSERT_EQ(RVT::InitRuntime(session), 0);
    EXPECT_EQ(ocl->GetContext(), context);
    EXPECT_EQ(ocl->GetProgram(), program);

    // One handle leaves: the other still builds kernels from the program.
    EXPECT_EQ(RVT::UninitRuntime(session), 1);
    cl_int status = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(ocl->GetProgram(), "clFillIndexU32", &status);
    EXPECT_EQ(status, CL_SUCCESS);
    clReleaseKernel(kernel);

    EXPECT_EQ(RVT::UninitRuntime(session), 0);
    // The last user took everything down, and the getters give null instead of released handles.
    EXPECT_EQ(ocl->GetContext(), nullptr);
    EXPECT_EQ(ocl->GetCommandQueue(), nullptr);
    EXPECT_EQ(ocl->GetProgram(), nullptr);
    EXPECT_EQ(ocl->GetImportMemoryARM(), nullptr);
    // A stop too many leaves the count at 0 and does not go below it.
    EXPECT_EQ(RVT::UninitRuntime(session), 0);
    EXPECT_EQ(RVT::GetRuntimeUsers(session), 0);
}

TEST(RvtSession, BuildFailureLogsTheBuildLogAndLeavesTheRuntimeDown)
{
    std::string path = testing::TempDir() + "rvt_broken.cl";
    {
        // The inner block closes the file, so its text is on disk before the runtime reads it.
        std::ofstream out(path);
        // The undeclared name makes the build fail, and it has to turn up in the logged build
        // output.
        out << "__kernel void broken(__global int* p) { p[0] = undeclared_name; }\n";
    }
    std::shared_ptr<RVT::ISession> session = RVT::CreateSession();
    session->SetOption(SessionOption::KERNEL_FILE, path.c_str(), 1);
    ClearLog();
    EXPECT_NE(RVT::InitRuntime(session), 0);
    EXPECT_TRUE(LogContains("program build log"));
    EXPECT_TRUE(LogContains("undeclared_name"));
    // A failed start counts no user, so the caller owes no stop for it.
    EXPECT_EQ(RVT::GetRuntimeUsers(session), 0);
    EXPECT_EQ(RVT::GetOCLInterface(session)->GetContext(), nullptr);

    // A file that cannot be read fails in the same way as one that does not build.
    std::shared_ptr<RVT::ISession> missing = RVT::CreateSession();
    missing->SetOption(SessionOption::KERNEL_FILE, (path + ".none").c_str(), 1);
    EXPECT_NE(RVT::InitRuntime(missing), 0);
    EXPECT_EQ(RVT::GetRuntimeUsers(missing), 0);
    remove(path.c_str());
}

// ---- kept program binaries ----

// A session over a small kernel file of its own and a program-cache folder of its own.
class KeptProgramBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ = testing::TempDir() + "rvt_kept_" + std::to_string(getpid()) + "/";
        std::filesystem::remove_all(folder_);
        // Creates the base folder but not "cache" below it, so the first kept binary also has to
        // create its folder.
        std::filesystem::create_directories(folder_);
        kernelFile_ = folder_ + "small.cl";
        // Must stay equal to the content of the kernel file, because StartAndStop computes the
        // expected key from this string.
        source_ = "__kernel void keptOne(__global int* p) { p[0] = 7; }\n";
        WriteText(kernelFile_, source_);
        keptPath_ = RVT::KeptBinaryPath(folder_ + "cache", kernelFile_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static void WriteText(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    // One start and stop of a fresh session; the key of its device and its source through *key.
    bool StartAndStop(uint64_t* key = nullptr)
    {
        // A new session holds no program yet, so what it builds comes from the kernel file or from
        // the kept binary on disk.
        std::shared_ptr<RVT::ISession> session = RVT::CreateSession();
        session->SetOption(SessionOption::PROGRAM_CACHE, (folder_ + "cache").c_str(), 0);
        session->SetOption(SessionOption::KERNEL_FILE, kernelFile_.c_str(), 1);
        // Leaves *key as it was when the start fails.
        if (RVT::InitRuntime(session) != 0) {
            return false;
        }
        RVT::IOCLInterface* ocl = RVT::GetOCLInterface(session);
        cl_int status = CL_SUCCESS;
        // Creating the kernel shows that the program is usable and not merely loaded; its status
        // decides the result of the whole method.
        cl_kernel kernel = clCreateKernel(ocl->GetProgram(), "keptOne", &status);
        if (kernel != nullptr) {
            clReleaseKernel(kernel);
        }
        if (key != nullptr) {
            // The device has to be asked for while the runtime is up, since the context is null
            // after the last user has gone.
            cl_device_id device = nullptr;
            clGetContextInfo(ocl->GetContext(), CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr);
            *key = RVT::ProgramBinaryKey(source_, "", RVT::DeviceIdentity(device));
        }
        RVT::UninitRuntime(session);
        return status == CL_SUCCESS;
    }

    // Searches the whole log, so a test must call ClearLog before the start it wants to judge.
    bool BuiltFromKeptBinary() const { return LogContains("program built from the kept binary " + keptPath_); }

    std::string folder_, kernelFile_, source_, keptPath_;
};

TEST_F(KeptProgramBinary, TheSecondStartBuildsFromTheBinaryTheFirstKept)
{
    ClearLog();
    uint64_t key = 0;
    ASSERT_TRUE(StartAndStop(&key));
    EXPECT_TRUE(LogContains("no kept program binary " + keptPath_ + ": building from source"));
    EXPECT_TRUE(LogContains("program binary kept in " + keptPath_));
    EXPECT_FALSE(BuiltFromKeptBinary());
    std::vector<unsigned char> binary;
    // Reading with the key computed here succeeds just if the runtime stored the file under the
    // same source, options and device.
    ASSERT_EQ(RVT::ReadKeptBinary(keptPath_, key, &binary), RVT::KeptBinaryState::kUsable);
    EXPECT_FALSE(binary.empty());
    // Written through a temporary file that is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ + "cache"),
                            std::filesystem::directory_iterator()),
              1);

    // Drops the lines of the first start; otherwise its "kept in" message would spoil the last
    // check.
    ClearLog();
    ASSERT_TRUE(StartAndStop());
    EXPECT_TRUE(BuiltFromKeptBinary());
    // A binary that was used is not written again.
    EXPECT_FALSE(LogContains("program binary kept in"));
}

TEST_F(KeptProgramBinary, UnusableFilesFallBackToTheSourceAndAreRewritten)
{
    uint64_t key = 0;
    ASSERT_TRUE(StartAndStop(&key));
    std::vector<unsigned char> good;
    ASSERT_EQ(RVT::ReadKeptBinary(keptPath_, key, &good), RVT::KeptBinaryState::kUsable);
    std::ifstream in(keptPath_, std::ios::binary);
    // The intact file as a whole, header included: the spoilers start from this copy and not from
    // what the previous case left on disk.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    };
    // The first four damage the file itself. The fifth is well formed but carries key + 1. The
    // last passes the file's own checks under the right key, so the driver is the one to refuse
    // it.
    const std::vector<Case> cases = {
        {"cut short", [&] { WriteText(keptPath_, file.substr(0, file.size() / 2)); }, "corrupt"},
        {"header only", [&] { WriteText(keptPath_, file.substr(0, 32)); }, "corrupt"},
        {"a payload byte flipped",
         [&] {
             std::string bad = file;
             // Ten bytes before the end lies in the payload, and flipping a bit with XOR changes
             // the byte whatever its value was.
             bad[bad.size() - 10] ^= 0x40;
             WriteText(keptPath_, bad);
         },
         "corrupt"},
        {"another magic",
         [&] {
             std::string bad = file;
             bad[0] = 'X';
             WriteText(keptPath_, bad);
         },
         "corrupt"},
        {"another key", [&] { RVT::WriteKeptBinary(keptPath_, key + 1, good); }, "of another source, option or device"},
        {"a payload the driver refuses",
         [&] { RVT::WriteKeptBinary(keptPath_, key, std::vector<unsigned char>(512, 0x5A)); }, "refused by the driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Spoils the file before the start, which must then fall back to the source, name the
        // reason and keep a good binary again.
        c.spoil();
        ClearLog();
        ASSERT_TRUE(StartAndStop());
        EXPECT_TRUE(LogContains(std::string("kept program binary ") + keptPath_ + " " + c.reason +
                                ": building from source"));
        EXPECT_FALSE(BuiltFromKeptBinary());
        EXPECT_TRUE(LogContains("program binary kept in " + keptPath_));
        std::vector<unsigned char> rewritten;
        EXPECT_EQ(RVT::ReadKeptBinary(keptPath_, key, &rewritten), RVT::KeptBinaryState::kUsable);
        // The second start shows that the rewritten file is really taken, not just readable.
        ClearLog();
        ASSERT_TRUE(StartAndStop());
        EXPECT_TRUE(BuiltFromKeptBinary());
    }
}

TEST_F(KeptProgramBinary, AChangedSourceIsBuiltAgainUnderItsOwnKey)
{
    uint64_t key = 0;
    ASSERT_TRUE(StartAndStop(&key));
    // The string changes together with the file, so that the key computed in StartAndStop follows
    // the new source.
    source_ = "__kernel void keptOne(__global int* p) { p[0] = 8; }\n";
    WriteText(kernelFile_, source_);
    ClearLog();
    uint64_t changedKey = 0;
    ASSERT_TRUE(StartAndStop(&changedKey));
    EXPECT_NE(changedKey, key);
    EXPECT_TRUE(LogContains("of another source, option or device: building from source"));
    std::vector<unsigned char> binary;
    EXPECT_EQ(RVT::ReadKeptBinary(keptPath_, changedKey, &binary), RVT::KeptBinaryState::kUsable);
    // The path depends on the kernel file's name and not on its content, so the new binary
    // replaced the old one and the old key no longer fits.
    EXPECT_EQ(RVT::ReadKeptBinary(keptPath_, key, &binary), RVT::KeptBinaryState::kMismatch);
}

TEST(ProgramBinaryKey, EveryPartChangesTheKey)
{
    // The reference for the comparisons below, which change one of source, options and device at a
    // time. Equal parts must give an equal key, or a kept binary would never be found again.
    const uint64_t base = RVT::ProgramBinaryKey("kernel source", "", "device A");
    EXPECT_EQ(RVT::ProgramBinaryKey("kernel source", "", "device A"), base);
    EXPECT_NE(RVT::ProgramBinaryKey("kernel sourcf", "", "device A"), base);
    EXPECT_NE(RVT::ProgramBinaryKey("kernel source", "-cl-fast-relaxed-math", "device A"), base);
    EXPECT_NE(RVT::ProgramBinaryKey("kernel source", "", "device B"), base);
    // Bytes moved from one part to the next.
    EXPECT_NE(RVT::ProgramBinaryKey("ab", "c", ""), RVT::ProgramBinaryKey("a", "bc", ""));
}

TEST(ProgramBinaryKey, AbsentFileAndWriteIntoAMissingFolder)
{
    const std::string folder = testing::TempDir() + "rvt_kept_missing_" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    // Just the last part of the kernel path is used: "/x/y/orvane.cl" becomes "orvane.cl.bin" in
    // the given folder.
    const std::string path = RVT::KeptBinaryPath(folder + "/a/b", "/x/y/orvane.cl");
    EXPECT_EQ(path, folder + "/a/b/orvane.cl.bin");
    std::vector<unsigned char> binary;
    EXPECT_EQ(RVT::ReadKeptBinary(path, 1, &binary), RVT::KeptBinaryState::kAbsent);
    // An empty payload is refused. The write after it must also create both missing folder levels.
    EXPECT_FALSE(RVT::WriteKeptBinary(path, 1, {}));
    ASSERT_TRUE(RVT::WriteKeptBinary(path, 1, {1, 2, 3}));
    EXPECT_EQ(RVT::ReadKeptBinary(path, 1, &binary), RVT::KeptBinaryState::kUsable);
    EXPECT_EQ(binary, (std::vector<unsigned char>{1, 2, 3}));
    std::filesystem::remove_all(folder);
}

// The payload is checked in 32-byte blocks of four interleaved words plus a byte-wise tail:
// one changed byte anywhere, in a block, a tail or a payload shorter than one block, is corrupt.
TEST(ProgramBinaryKey, EveryChangedPayloadByteIsCorrupt)
{
    const std::string folder = testing::TempDir() + "rvt_kept_bytes_" + std::to_string(getpid());
    const std::string path = RVT::KeptBinaryPath(folder, "orvane.cl");
    // Length of the header in front of the payload; the size check below would catch a changed
    // layout before the wrong bytes get flipped.
    constexpr size_t kHeader = 32;
    // 1, 7 and 31 are tail only, 32 and 64 whole blocks, 33 is a block plus one byte, and 71 is
    // two blocks plus a tail of 7.
    for (size_t bytes : {1u, 7u, 31u, 32u, 33u, 64u, 71u}) {
        std::vector<unsigned char> payload(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // Wraps at 256: byte 0 is 11 and byte 7 is 270 - 256 = 14. Since 37 is odd, no value
            // repeats within these lengths, so swapped bytes could not go unnoticed.
            payload[i] = static_cast<unsigned char>(i * 37 + 11);
        }
        ASSERT_TRUE(RVT::WriteKeptBinary(path, 7, payload));
        std::ifstream in(path, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        ASSERT_EQ(file.size(), kHeader + bytes);
        for (size_t i = 0; i < bytes; ++i) {
            SCOPED_TRACE("payload of " + std::to_string(bytes) + " bytes, byte " + std::to_string(i));
            // The lowest and the highest bit of the byte, each flipped alone.
            for (unsigned char flip : {0x01, 0x80}) {
                std::string bad = file;
                bad[kHeader + i] = static_cast<char>(bad[kHeader + i] ^ flip);
                // The temporary stream is closed at the end of the statement, so the read below
                // sees the complete file.
                std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
                std::vector<unsigned char> read;
                EXPECT_EQ(RVT::ReadKeptBinary(path, 7, &read), RVT::KeptBinaryState::kCorrupt);
                // A corrupt file must hand out no bytes at all.
                EXPECT_TRUE(read.empty());
            }
        }
        // With the intact bytes back the file reads again, so the refusals came from the flips.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
        std::vector<unsigned char> read;
        EXPECT_EQ(RVT::ReadKeptBinary(path, 7, &read), RVT::KeptBinaryState::kUsable);
        EXPECT_EQ(read, payload);
        // One byte past the payload the header gives.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file << 'x';
        EXPECT_EQ(RVT::ReadKeptBinary(path, 7, &read), RVT::KeptBinaryState::kCorrupt);
    }
    std::filesystem::remove_all(folder);
}

TEST(RvtSession, InterfaceOfTheCpuDevice)
{
    ASSERT_TRUE(GpuReady());
    RVT::IOCLInterface* ocl = RVT::GetOCLInterface(GetRvtSession());
    // On this device the import entry is the framework's own function, the one the import tests
    // below call directly.
    EXPECT_EQ(ocl->GetImportMemoryARM(), &RVT::ImportDmaBufMemory);
    // The lowest bit of the result tells whether the hint was accepted: set for 0 and 2, clear for
    // 7.
    EXPECT_EQ(ocl->SetPerfHint(0) & 1, 1);
    EXPECT_EQ(ocl->GetPerfHint(), 0);
    EXPECT_EQ(ocl->SetPerfHint(2) & 1, 1);
    EXPECT_EQ(ocl->GetPerfHint(), 2);
    EXPECT_EQ(ocl->SetPerfHint(7) & 1, 0);
    EXPECT_EQ(RVT::GetOCLInterface(nullptr), nullptr);
    EXPECT_NE(RVT::InitRuntime(nullptr), 0);
    // Two calls must give the same session, since the runtime's users are counted per session.
    EXPECT_EQ(GetRvtSession(), GetRvtSession());
}

// ---- dma-buf import ----

class DmaBufImport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GpuReady());
        // Anonymous shared memory takes the place of a dma-buf: it has a descriptor and can be
        // mapped. ftruncate gives it its size, filled with zeros.
        fd_ = memfd_create("rvt_import", 0);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(ftruncate(fd_, kSize), 0);
    }
    void TearDown() override { close(fd_); }

    cl_mem Import(const int64_t* properties, size_t size, cl_int* status)
    {
        // Takes the address of the descriptor, not its value, which is why the refusal test can
        // tell a null pointer from a bad descriptor.
        return RVT::ImportDmaBufMemory(GetOpenclHandle()->context, CL_MEM_READ_WRITE, properties, &fd_, size, status);
    }

    static constexpr size_t kSize = 8192;
    int fd_ = -1;
};

TEST_F(DmaBufImport, DeviceWorksOnTheDescriptorsMemory)
{
    // Name and value pairs ended by a 0.
    const int64_t properties[] = {RVT::kImportTypeArm, RVT::kImportTypeDmaBufArm, 0};
    cl_int status = -1;
    cl_mem mem = Import(properties, kSize, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    ASSERT_NE(mem, nullptr);
    // A second, shared mapping of the same memory, through which the test writes and reads without
    // OpenCL.
    auto* view = static_cast<unsigned char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    ASSERT_NE(view, MAP_FAILED);
    view[100] = 42;
    std::vector<unsigned char> read = ReadDevice<unsigned char>(mem, kSize);
    EXPECT_EQ(read[100], 42);
    const unsigned char value = 7;
    // Fills 16 bytes from 4096, thus 4096 to 4111; byte 4112 must keep its zero.
    ASSERT_EQ(clEnqueueFillBuffer(Queue(), mem, &value, 1, 4096, 16, 0, nullptr, nullptr), CL_SUCCESS);
    // The fill is merely queued until here; reading the view earlier could still find the old
    // bytes.
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    EXPECT_EQ(view[4096], 7);
    EXPECT_EQ(view[4111], 7);
    EXPECT_EQ(view[4112], 0);
    munmap(view, kSize);
    EXPECT_EQ(clReleaseMemObject(mem), CL_SUCCESS);
}

// A memory mapped for a live buffer is not mapped again: a second import of the descriptor (or of
// a descriptor of the same memory, or of a shorter part) uses the same mapping, which outlives the
// first buffer; after the last buffer went, an import maps anew.
TEST_F(DmaBufImport, ImportsOfMappedMemoryShareTheMapping)
{
    const int64_t properties[] = {RVT::kImportTypeArm, RVT::kImportTypeDmaBufArm, 0};
    // The host pointer of a buffer is the address of its mapping, so equal pointers mean a shared
    // mapping.
    auto hostPtr = [](cl_mem mem) {
        void* pointer = nullptr;
        EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_HOST_PTR, sizeof(pointer), &pointer, nullptr), CL_SUCCESS);
        return pointer;
    };
    cl_int status = -1;
    cl_mem first = Import(properties, kSize, &status);
    ASSERT_NE(first, nullptr);
    // Another descriptor number for the same memory: the mapping has to be found by the memory and
    // not by the number.
    int dup = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(dup, 0);
    cl_mem second =
        RVT::ImportDmaBufMemory(GetOpenclHandle()->context, CL_MEM_READ_WRITE, properties, &dup, kSize / 2, &status);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(hostPtr(second), hostPtr(first));
    // From here on the second buffer alone holds the mapping; unmapping with the first would break
    // the fill below.
    EXPECT_EQ(clReleaseMemObject(first), CL_SUCCESS);
    const unsigned char value = 9;
    ASSERT_EQ(clEnqueueFillBuffer(Queue(), second, &value, 1, 0, 16, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    unsigned char byte = 0;
    // Reads through the descriptor instead of a mapping, so the byte must have reached the shared
    // memory itself. 15 is the last of the 16 filled bytes.
    ASSERT_EQ(pread(fd_, &byte, 1, 15), 1);
    EXPECT_EQ(byte, 9) << "the mapping outlived the first buffer";
    EXPECT_EQ(clReleaseMemObject(second), CL_SUCCESS);
    close(dup);

    // Another memory of the same size gets its own mapping.
    int other = memfd_create("rvt_import_other", 0);
    ASSERT_GE(other, 0);
    // The same size on purpose, so that size cannot be what tells two memories apart.
    ASSERT_EQ(ftruncate(other, kSize), 0);
    cl_mem mine = Import(properties, kSize, &status);
    cl_mem theirs =
        RVT::ImportDmaBufMemory(GetOpenclHandle()->context, CL_MEM_READ_WRITE, properties, &other, kSize, &status);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(hostPtr(mine), hostPtr(theirs));
    EXPECT_EQ(clReleaseMemObject(mine), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(theirs), CL_SUCCESS);
    close(other);
}

TEST_F(DmaBufImport, RefusesBadRequests)
{
    const int64_t good[] = {RVT::kImportTypeArm, RVT::kImportTypeDmaBufArm, 0};
    // Right property name, but a type other than dma-buf.
    const int64_t otherType[] = {RVT::kImportTypeArm, 0x40B3, 0};
    const int64_t empty[] = {0};
    // Starts as success, so the first refusal has to write its own error.
    cl_int status = CL_SUCCESS;
    EXPECT_EQ(Import(otherType, kSize, &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_PROPERTY);
    EXPECT_EQ(Import(empty, kSize, &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_PROPERTY);
    EXPECT_EQ(Import(nullptr, kSize, &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_PROPERTY);
    EXPECT_EQ(Import(good, 0, &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_BUFFER_SIZE);
    // Beyond the memory behind the descriptor.
    EXPECT_EQ(Import(good, kSize + 1, &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_VALUE);
    EXPECT_EQ(RVT::ImportDmaBufMemory(GetOpenclHandle()->context, CL_MEM_READ_WRITE, good, nullptr, kSize, &status),
              nullptr);
    EXPECT_EQ(status, CL_INVALID_VALUE);
    // The pointer is valid here and the descriptor behind it is not.
    int closed = -1;
    EXPECT_EQ(RVT::ImportDmaBufMemory(GetOpenclHandle()->context, CL_MEM_READ_WRITE, good, &closed, kSize, &status),
              nullptr);
    EXPECT_EQ(status, CL_INVALID_VALUE);
    // The flag asks for caller memory, which contradicts memory that comes from a descriptor.
    EXPECT_EQ(RVT::ImportDmaBufMemory(GetOpenclHandle()->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, good, &fd_,
                                      kSize, &status),
              nullptr);
    EXPECT_EQ(status, CL_INVALID_VALUE);
}

// ---- tasks ----

// Records the order of body, OnFinish and the caller's return from WaitFinish.
class RecordingTask : public RVT::CTask<void> {
public:
    // The body captures the two parameters and not the members, because the base class is
    // constructed before events_ and mutex_ are set.
    RecordingTask(std::vector<std::string>* events, std::mutex* mutex)
        : RVT::CTask<void>(GetRvtSession(),
                           [events, mutex] {
                               // The pauses here and in OnFinish leave time for a wait that
                               // returned too early to record its event out of order.
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               std::lock_guard<std::mutex> lock(*mutex);
                               events->push_back("body");
                           }),
          events_(events), mutex_(mutex)
    {
    }
    // The thread still calls OnFinish, which uses the members of this class, so it has to end
    // before they go; the base destructor would be too late.
    ~RecordingTask() override { Join(); }

protected:
    void OnFinish() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(*mutex_);
        events_->push_back("finish");
    }

private:
    std::vector<std::string>* events_;
    std::mutex* mutex_;
};

TEST(RvtTask, WaitFinishReturnsAfterBodyAndOnFinish)
{
    std::vector<std::string> events;
    std::mutex mutex;
    auto task = std::make_shared<RecordingTask>(&events, &mutex);
    EXPECT_EQ(task->WaitFinish(), -1);  // never submitted: at once
    ASSERT_EQ(task->Submit(), 0);
    // The body sleeps for 20 ms, so the task is still busy at this point.
    EXPECT_EQ(task->Submit(), -1);      // still running
    EXPECT_EQ(task->WaitFinish(), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("wait");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"body", "finish", "wait"}));
    // A finished task may run again.
    ASSERT_EQ(task->Submit(), 0);
    EXPECT_EQ(task->WaitFinish(), 0);
    // Three events from the first round plus "body" and "finish"; the second wait is not recorded.
    EXPECT_EQ(events.size(), 5u);
}

TEST(RvtTask, BodyRunsOnAThreadOfItsOwnAndStoresItsStatus)
{
    std::thread::id bodyThread;
    auto task = std::make_shared<RVT::CTask<RetStatus>>(GetRvtSession(), [&bodyThread]() -> RetStatus {
        // Written on the task's thread and read after WaitFinish, which is what makes the plain
        // variable usable without a lock.
        bodyThread = std::this_thread::get_id();
        return -990;
    });
    ASSERT_EQ(task->Submit(), 0);
    // Tells that the run has ended, not how: the body's -990 comes from GetResult alone.
    EXPECT_EQ(task->WaitFinish(), 0);
    EXPECT_EQ(task->GetResult(), -990);
    EXPECT_NE(bodyThread, std::this_thread::get_id());
}

TEST(RvtTask, ATaskWaitsOnAnotherTask)
{
    std::atomic<int> produced{0};
    auto producer = std::make_shared<RVT::CTask<void>>(GetRvtSession(), [&produced] {
        // Gives the consumer time to reach its wait. Without that wait it would most likely return
        // 0 + 1 instead of 42.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        produced = 41;
    });
    // Captures the producer as a shared pointer, so the task waited for stays alive as long as
    // this body does.
    auto consumer = std::make_shared<RVT::CTask<RetStatus>>(GetRvtSession(), [producer, &produced]() -> RetStatus {
        producer->WaitFinish();
        return produced + 1;
    });
    // The consumer waits inside its body while the producer still runs; both beside this thread.
    ASSERT_EQ(producer->Submit(), 0);
    // Both tasks need a thread at the same time; if they shared one and the consumer got it first,
    // its wait would never end.
    ASSERT_EQ(consumer->Submit(), 0);
    EXPECT_EQ(consumer->WaitFinish(), 0);
    EXPECT_EQ(consumer->GetResult(), 42);
}

// A token whose end, with the task that holds it in its body, sets `gone` and then `dead`.
std::shared_ptr<int> LifeToken(std::promise<void>* gone, std::atomic<bool>* dead)
{
    // The deleter runs when the last copy of the pointer goes, so copies made along with the body
    // do not matter. The flag is set before the promise, so whoever wakes from the wait already
    // sees it.
    return std::shared_ptr<int>(new int(0), [gone, dead](int* value) {
        delete value;
        dead->store(true);
        gone->set_value();
    });
}

// The task lives on until its thread is done with it, whoever drops the last outside reference.
TEST(RvtTask, TaskOutlivesTheLastOutsideReferenceUntilItsRunEnds)
{
    // The body itself drops the only outside reference, then looks at its own captures' life.
    {
        std::promise<void> gone;
        std::atomic<bool> dead{false};
        bool aliveAfterDrop = false;
        ClearLog();
        // Declared before it is assigned, so that the body can capture it by reference and reset
        // it.
        std::shared_ptr<RVT::CTask<void>> holder;
        holder = std::make_shared<RVT::CTask<void>>(
            GetRvtSession(), [&holder, &dead, &aliveAfterDrop, token = LifeToken(&gone, &dead)] {
                // Only locals after the drop: the captures go with the task.
                std::atomic<bool>* deadFlag = &dead;
                // Copied out of the captures beforehand, since these may be gone once the
                // reference is dropped.
                bool* alive = &aliveAfterDrop;
                holder.reset();
                *alive = !deadFlag->load();
            });
        ASSERT_EQ(holder->Submit(), 0);
        // Blocks until the body's captures are destroyed, so the locals they refer to are no
        // longer needed when this block ends.
        gone.get_future().wait();
        EXPECT_TRUE(aliveAfterDrop);
        // The task must not be destroyed from within its own body, which the framework would log.
        EXPECT_FALSE(LogContains("task destroyed by its own body"));
    }
    // The caller drops its reference right after the start: the body still runs to its end.
    {
        std::promise<void> gone;
        std::atomic<bool> dead{false};
        std::atomic<bool> finished{false};
        auto task = std::make_shared<RVT::CTask<void>>(GetRvtSession(),
                                                       [&finished, token = LifeToken(&gone, &dead)] { finished = true; });
        ASSERT_EQ(task->Submit(), 0);
        // No outside reference is left, so the running task has to keep itself alive.
        task.reset();
        gone.get_future().wait();
        EXPECT_TRUE(finished);
    }
    // A task that was never submitted goes at once; an empty body does nothing.
    auto idle = std::make_shared<RVT::CTask<void>>(GetRvtSession(), nullptr);
    idle.reset();
    // A task with no shared pointer to it: submitting and waiting must work for it too, and with
    // no body the result stays 0.
    RVT::CTask<RetStatus> empty(GetRvtSession(), nullptr);
    ASSERT_EQ(empty.Submit(), 0);
    EXPECT_EQ(empty.WaitFinish(), 0);
    EXPECT_EQ(empty.GetResult(), 0);
}

}  // namespace
