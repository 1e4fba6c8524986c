#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <fstream>
#include <stdexcept>

#include "platform/fatal.hpp"

#include "platform/worker_pool.hpp"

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

TEST(WorkerPool, TaskThatThrowsDoesNotEndTheProgramOrItsWorker) {
    std::atomic<int> done{0};
    {
        // One worker, so the task after the throwing ones runs on the same thread.
        WorkerPool pool(1);
        pool.submit([] { throw std::runtime_error("broken"); });
        pool.submit([] { fatal("a broken invariant"); });
        pool.submit([&] { done.fetch_add(1); });
    }
    EXPECT_EQ(done.load(), 1);
}

// Reading the address space in use, then capping it there, makes every new thread's stack fail
// to map: the way a system out of threads answers.
void cap_address_space_at_current_use() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t in_use = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit cap{in_use + (1 << 20), in_use + (1 << 20)};
    ::setrlimit(RLIMIT_AS, &cap);
}

TEST(WorkerPoolDeathTest, SubmitWhenNoThreadCanStartDoesNotThrow) {
    // The page's calls are submitted from the window's event loop: an exception there ends the
    // program. The task waits in the queue for a worker instead.
    EXPECT_EXIT(
        {
            WorkerPool pool(4);
            cap_address_space_at_current_use();
            try {
                pool.submit([] {});
                pool.submit([] {});
            } catch (...) {
                std::_Exit(3);
            }
            std::_Exit(pool.thread_count() == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamrel
