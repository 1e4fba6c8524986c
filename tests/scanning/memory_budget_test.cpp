#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "scanning/memory_budget.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

// Waits, within a bound, until `count` requests are queued behind the running leases.
bool until_waiting(MemoryBudget& budget, std::size_t count) {
    return testing::eventually([&] { return budget.waiting() == count; }, 10s);
}

// A request taken on its own thread; `granted` becomes ready once it holds its lease.
struct Request {
    std::promise<void> granted_promise;
    std::future<void> granted = granted_promise.get_future();
    std::promise<void> done;
    std::thread thread;

    Request(MemoryBudget& budget, std::size_t bytes) : budget_(budget) {
        thread = std::thread([this, &budget, bytes, finish = done.get_future()]() mutable {
            auto lease = budget.take(bytes);
            granted_promise.set_value();
            finish.wait();
        });
    }
    bool is_granted() { return granted.wait_for(0s) == std::future_status::ready; }
    bool becomes_granted() { return granted.wait_for(10s) == std::future_status::ready; }
    void finish() {
        done.set_value();
        thread.join();
    }
    // A test that stopped early (a failed assertion) lets the request in, so that its thread ends.
    ~Request() {
        if (!thread.joinable()) return;
        budget_.resize(std::size_t{1} << 40);
        finish();
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

private:
    MemoryBudget& budget_;
};

TEST(MemoryBudget, RequestThatDoesNotFitWaitsUntilEnoughIsGivenBack) {
    MemoryBudget budget(100);
    std::optional<MemoryBudget::Lease> first = budget.take(60);
    std::optional<MemoryBudget::Lease> second = budget.take(30);
    EXPECT_EQ(budget.held(), 90u);

    Request third(budget, 50);
    ASSERT_TRUE(until_waiting(budget, 1));
    EXPECT_FALSE(third.is_granted());
    second.reset();  // 60 held: 50 more still does not fit
    EXPECT_FALSE(third.is_granted());
    EXPECT_EQ(budget.waiting(), 1u);
    first.reset();
    EXPECT_TRUE(third.becomes_granted());
    EXPECT_EQ(budget.held(), 50u);
    third.finish();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, RequestLargerThanTheShrunkBudgetRunsAloneInsteadOfForever) {
    MemoryBudget budget(200);
    budget.resize(100);
    std::optional<MemoryBudget::Lease> small = budget.take(10);
    Request huge(budget, 150);
    ASSERT_TRUE(until_waiting(budget, 1));
    EXPECT_FALSE(huge.is_granted());
    small.reset();
    EXPECT_TRUE(huge.becomes_granted());
    EXPECT_EQ(budget.held(), 100u);
    huge.finish();
    EXPECT_EQ(budget.held(), 0u);
}

// Nothing given back could ever make room for more than the budget's full size: such a request is
// refused at once, even while every byte is held, and leaves the queue as it was.
TEST(MemoryBudget, RequestLargerThanTheFullBudgetIsRefusedWithoutWaiting) {
    MemoryBudget budget(200);
    budget.resize(100);
    // Declared first so that, should the request wait after all, the budget is given back before
    // the test waits for the request to end.
    std::future<bool> refused;
    std::optional<MemoryBudget::Lease> everything = budget.take(100);
    refused = std::async(std::launch::async, [&] { return budget.take(201).has_value(); });
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready) << "the request waited for the budget";
    EXPECT_FALSE(refused.get());
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.held(), 100u);
    everything.reset();
    std::optional<MemoryBudget::Lease> whole = budget.take(200);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->bytes(), 100u);
}

TEST(MemoryBudget, LaterSmallRequestDoesNotOvertakeAWaitingLargeOne) {
    MemoryBudget budget(100);
    std::optional<MemoryBudget::Lease> running = budget.take(50);
    Request large(budget, 80);
    ASSERT_TRUE(until_waiting(budget, 1));
    Request small(budget, 20);  // would fit now, but comes after the large one
    ASSERT_TRUE(until_waiting(budget, 2));
    EXPECT_FALSE(small.is_granted());
    running.reset();
    EXPECT_TRUE(large.becomes_granted());
    EXPECT_TRUE(small.becomes_granted());
    EXPECT_EQ(budget.held(), 100u);
    large.finish();
    small.finish();
}

TEST(MemoryBudget, NothingAskedNeverWaits) {
    MemoryBudget budget(100);
    auto all = budget.take(100);
    Request queued(budget, 10);
    ASSERT_TRUE(until_waiting(budget, 1));
    auto free_lease = budget.take(0);  // would deadlock this thread if it queued
    EXPECT_EQ(free_lease->bytes(), 0u);
    EXPECT_EQ(budget.held(), 100u);
    all = MemoryBudget::Lease{};
    EXPECT_TRUE(queued.becomes_granted());
    queued.finish();
}

TEST(MemoryBudget, ResizingLetsWaitingRequestsInAndKeepsRunningLeases) {
    MemoryBudget budget(100);
    std::optional<MemoryBudget::Lease> running = budget.take(80);
    Request waiting(budget, 50);
    ASSERT_TRUE(until_waiting(budget, 1));
    budget.resize(200);
    EXPECT_TRUE(waiting.becomes_granted());
    EXPECT_EQ(budget.held(), 130u);
    // Shrunk below what is held: nothing is taken back, and the next request waits for room.
    budget.resize(60);
    Request next(budget, 40);
    ASSERT_TRUE(until_waiting(budget, 1));
    running.reset();
    EXPECT_FALSE(next.is_granted());
    waiting.finish();
    EXPECT_TRUE(next.becomes_granted());
    EXPECT_EQ(budget.held(), 40u);
    next.finish();
    EXPECT_EQ(budget.held(), 0u);
}

// The budget is what the process has left under its ceiling, never more than the full budget and
// never so little that no large picture could be decoded.
TEST(MemoryBudget, DecodeBudgetLeavesRoomForWhatTheProcessHolds) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    struct Case {
        std::size_t resident;
        std::size_t budget;
    };
    const Case cases[] = {
        {0, kFullDecodeBudget},
        {30 * MiB, kDecodingProcessCeiling - 30 * MiB},
        {170 * MiB, kDecodingProcessCeiling - 170 * MiB},
        {kDecodingProcessCeiling - kLeastDecodeBudget, kLeastDecodeBudget},
        {kDecodingProcessCeiling, kLeastDecodeBudget},
        {2048 * MiB, kLeastDecodeBudget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resident / MiB);
        EXPECT_EQ(decode_budget_beside(c.resident), c.budget);
    }
}

}  // namespace
}  // namespace tamrel
