#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/channel.hpp"

namespace tamrel {
namespace {

TEST(Channel, EverySendReturnsOnlyAfterItsMessageWasTaken) {
    constexpr int kSenders = 4;
    constexpr int kMessages = 200;
    std::atomic<int> returned{0};
    // Made before the channel, so that a failed assertion drops the receiver first: the sends
    // still waiting then fail, and the threads can be joined.
    std::vector<std::jthread> threads;
    auto [sender, receiver] = make_channel<int>();
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&returned, mine = Sender<int>(sender)]() mutable {
            for (int m = 0; m < kMessages; ++m) {
                ASSERT_TRUE(mine.send(m));
                returned.fetch_add(1);
            }
        });
    }
    sender.reset();
    int taken = 0;
    while (auto message = receiver.receive()) {
        ++taken;
        // With capacity 0 a send cannot have returned for a message not yet taken.
        ASSERT_LE(returned.load(), taken);
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(taken, kSenders * kMessages);
}

// Counts its moves, so a test can tell when a message has reached the channel's slot.
struct Tracked {
    std::shared_ptr<int> payload;
    std::atomic<int>* moves;
    Tracked(std::shared_ptr<int> p, std::atomic<int>* m) : payload(std::move(p)), moves(m) {}
    Tracked(Tracked&& other) noexcept : payload(std::move(other.payload)), moves(other.moves) { moves->fetch_add(1); }
};

TEST(Channel, DroppingTheReceiverFailsPendingAndLaterSendsAndFreesTheWaitingMessage) {
    auto [sender, receiver] = make_channel<Tracked>();
    std::atomic<int> moves{0};
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> watch = payload;
    std::atomic<bool> first_result{true};
    std::thread worker([&, mine = Sender<Tracked>(sender)]() mutable {
        Tracked message(std::move(payload), &moves);
        first_result = mine.send(std::move(message));
        EXPECT_FALSE(mine.send(Tracked(std::make_shared<int>(8), &moves)));
    });
    sender.reset();
    // One move into the send's parameter, one into the slot: then the sender waits for us.
    while (moves.load() < 2) std::this_thread::yield();
    receiver.reset();
    worker.join();
    EXPECT_FALSE(first_result);
    EXPECT_TRUE(watch.expired());
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderIsGone) {
    auto [sender, receiver] = make_channel<int>();
    std::thread worker([mine = Sender<int>(sender)]() mutable { EXPECT_TRUE(mine.send(1)); });
    sender.reset();
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), std::nullopt);
    worker.join();
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace tamrel
