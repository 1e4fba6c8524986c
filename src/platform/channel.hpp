// A hand-over channel of capacity 0: a send waits until the receiver has taken the message, so a
// sender never runs ahead of the receiver by more than the one message it holds. Any number of
// senders, one receiver. The channel closes for the receiver when the last sender is gone; a send
// fails (and its message is dropped) once the receiver is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tamrel {

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> slot;
    std::uint64_t sent = 0;   // messages put into the slot so far
    std::uint64_t taken = 0;  // messages the receiver took so far
    std::size_t senders = 1;
    bool receiver = true;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { reset(); }

    // Waits until the receiver took the message: true. False when the receiver is gone, before
    // or while waiting; the message is then dropped.
    bool send(T message) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->slot || !state_->receiver; });
        if (!state_->receiver) return false;
        state_->slot.emplace(std::move(message));
        const std::uint64_t mine = ++state_->sent;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return state_->taken >= mine || !state_->receiver; });
        return state_->taken >= mine;
    }

    // Gives up this sending end now.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() { reset(); }

    // The next message, waiting for one; nullopt once every sender is gone and nothing is left.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->slot.has_value() || state_->senders == 0; });
        if (!state_->slot) return std::nullopt;
        std::optional<T> message = std::move(state_->slot);
        state_->slot.reset();
        ++state_->taken;
        state_->changed.notify_all();
        return message;
    }

    // Gives up the receiving end: a message waiting in the slot is dropped and every pending and
    // later send fails.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver = false;
            state_->slot.reset();
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with one sending end; copy the sender for more.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tamrel
