// No pool worker for the life of the object: work meant for the pool runs on the calling thread.
#pragma once
#include <gtest/gtest.h>

#include "common/thread/worker_pool.h"

class ScopedNoWorkers {
public:
    ScopedNoWorkers()
    {
        while (MultiThreadWorkerCount() > 0) {
            multi_thread_deinit_opt();
            ++stops_;
        }
    }
    ~ScopedNoWorkers()
    {
        for (int i = 0; i < stops_; ++i) {
            EXPECT_EQ(multi_thread_init_opt(), 0);
        }
    }
    ScopedNoWorkers(const ScopedNoWorkers&) = delete;
    ScopedNoWorkers& operator=(const ScopedNoWorkers&) = delete;

private:
    int stops_ = 0;
};
