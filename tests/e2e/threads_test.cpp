// The threads of the library and its stand-ins: each carries its name (the worker pool's
// "orvane_mt_<slot>", the task framework's "rvt_task"), and when the last handle goes every one
// of them has been joined. What stays is what was there before the first initAlgo: the host's
// own threads and those the OpenCL runtime keeps for the process (the warm-up request of the
// fixture starts them).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "e2e_host.h"

namespace e2e {
namespace {

constexpr const char* kWorkerName = "orvane_mt_";
constexpr const char* kTaskName = "rvt_task";
constexpr int kWorkersPerHandle = 5;

// Thread id -> name of every thread of the process.
std::map<std::string, std::string> Threads()
{
    std::map<std::string, std::string> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        ADD_FAILURE() << "no /proc/self/task";
        return threads;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        threads[entry->d_name] = name;
    }
    closedir(dir);
    return threads;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The threads that were not there before, each checked to be one of ours; the number of workers.
int CheckNewThreadsAreOurs(const std::map<std::string, std::string>& before, const char* when)
{
    int workers = 0;
    for (const auto& [id, name] : Threads()) {
        if (before.count(id) != 0) {
            continue;
        }
        const bool worker = StartsWith(name, kWorkerName);
        EXPECT_TRUE(worker || name == kTaskName) << when << ": thread " << id << " \"" << name << "\" has no name of ours";
        workers += worker ? 1 : 0;
    }
    return workers;
}

class ThreadsTest : public E2eTest {};

TEST_F(ThreadsTest, OursAreNamedAndJoinedWhenTheLastHandleGoes)
{
    const std::map<std::string, std::string> before = Threads();
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(Init(&first), 0);
    EXPECT_EQ(CheckNewThreadsAreOurs(before, "one handle"), kWorkersPerHandle);
    ASSERT_EQ(Init(&second), 0);
    EXPECT_EQ(CheckNewThreadsAreOurs(before, "two handles"), 2 * kWorkersPerHandle);
    {
        HostRequest request(SmallBurst());
        testhost::ResetDispatcher();
        const int frames = request.FrameCount();
        EXPECT_EQ(request.Run(&first, 0, frames / 2), std::vector<int>(frames / 2, 0));
        CheckNewThreadsAreOurs(before, "in a request");
        std::vector<int> rest = FusedRequest(frames);
        rest.erase(rest.begin(), rest.begin() + frames / 2);
        EXPECT_EQ(request.Run(&first, frames / 2), rest);
        // The reference work is published by its task, the failure by the calling thread.
        bool fromTask = false;
        for (const testhost::DispatchCall& call : testhost::DispatchCalls()) {
            if (call.kind == testhost::DispatchCallKind::kNotifySection) {
                fromTask |= call.thread == kTaskName;
            }
        }
        EXPECT_TRUE(fromTask) << "no notification from a task thread named " << kTaskName;
    }
    EXPECT_EQ(Destroy(&first), 0);
    EXPECT_EQ(CheckNewThreadsAreOurs(before, "one handle left"), kWorkersPerHandle);
    DestroyAndExpectClean(&second);
    EXPECT_EQ(Threads(), before) << "threads outlive the last handle";
}

}  // namespace
}  // namespace e2e
