#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "worker_pool.hpp"

namespace tamrel {
namespace {

TEST(WorkerPool, QuickTaskIsNotStuckBehindBlockedOnes) {
    WorkerPool pool(8);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 4; ++i) pool.submit([released] { released.wait(); });
    std::promise<std::thread::id> quick;
    auto answered = quick.get_future();
    pool.submit([&] { quick.set_value(std::this_thread::get_id()); });
    // Four workers are blocked; the fifth task runs anyway.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(answered.get(), std::this_thread::get_id());
    release.set_value();
}

TEST(WorkerPool, ReusesIdleWorkersAndRunsEverything) {
    std::atomic<int> done{0};
    {
        WorkerPool pool(3);
        for (int i = 0; i < 200; ++i) pool.submit([&] { done.fetch_add(1); });
        EXPECT_LE(pool.thread_count(), 3u);
    }
    EXPECT_EQ(done.load(), 200);
}

}  // namespace
}  // namespace tamrel
