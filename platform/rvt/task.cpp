// Tasks: every submission runs on a thread of its own, since task bodies wait on other tasks and
// a small fixed pool could deadlock.
#include <pthread.h>

#include <system_error>

#include "android/android_platform.h"
#include "rvt/rvt.h"

namespace RVT {

CTaskBase::CTaskBase(std::shared_ptr<ISession> session) : session_(std::move(session)) {}

CTaskBase::~CTaskBase()
{
    Join();
}

void CTaskBase::OnFinish() {}

void CTaskBase::Join()
{
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The thread dropped the last reference after the run: it touches the task no more.
        // Still running means a task without shared owners that its body destroyed.
        if (state_ == State::RUNNING) {
            __android_log_print(6, "RVT", "task destroyed by its own body");
        }
        thread_.detach();
        return;
    }
    thread_.join();
}

int CTaskBase::Submit()
{
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::RUNNING) {
            return -1;
        }
        previous = std::move(thread_);
        state_ = State::RUNNING;
    }
    if (previous.joinable()) {
        previous.join();  // the previous run has finished; its thread is leaving
    }
    // The thread's own reference (none for a task without shared owners) keeps the task alive
    // until the run is over, whatever the body does with the caller's references.
    std::shared_ptr<CTaskBase> self = weak_from_this().lock();
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        thread_ = std::thread([this, self]() mutable {
            Run();
            self.reset();  // may destroy the task
        });
        pthread_setname_np(thread_.native_handle(), kTaskThreadName);
    } catch (const std::system_error& error) {
        __android_log_print(6, "RVT", "task thread not started: %s", error.what());
        state_ = State::IDLE;
        finished_.notify_all();
        return -1;
    }
    return 0;
}

int CTaskBase::WaitFinish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::IDLE) {
        return -1;
    }
    finished_.wait(lock, [this] { return state_ != State::RUNNING; });
    return state_ == State::FINISHED ? 0 : -1;
}

void CTaskBase::Run()
{
    Do();
    OnFinish();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::FINISHED;
    finished_.notify_all();
}

}  // namespace RVT
