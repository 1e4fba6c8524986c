/*
 * Tests WorkerPool. With room for eight threads, a fifth task still runs while four tasks block.
 * Idle workers are reused, so 200 quick tasks never need more than three threads. A task that
 * throws or calls fatal leaves later tasks on the single worker running. The counts are checked
 * after the pool's scope ends, so dropping the pool must first finish the tasks it was given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "fatal.hpp"

#include "worker_pool.hpp"

namespace tamrel {
namespace {

TEST(WorkerPool, QuickTaskIsNotStuckBehindBlockedOnes) {
    WorkerPool pool(8);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Each task holds its own copy of the shared future, so all four wait on the same release.
    for (int i = 0; i < 4; ++i) pool.submit([released] { released.wait(); });
    std::promise<std::thread::id> quick;
    auto answered = quick.get_future();
    pool.submit([&] { quick.set_value(std::this_thread::get_id()); });
    // Four workers are blocked; the fifth task runs anyway.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(answered.get(), std::this_thread::get_id());
    // Releasing the blocked tasks lets the pool's destruction finish them.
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
        // Even fatal, when called inside a pool task, must leave the program and the worker
        // running.
        pool.submit([] { fatal("a broken invariant"); });
        pool.submit([&] { done.fetch_add(1); });
    }
    EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace tamrel
