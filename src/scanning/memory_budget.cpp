#include "scanning/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace tamrel {

MemoryBudget::MemoryBudget(std::size_t capacity) : capacity_(capacity) {}

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Lease::~Lease() { release(); }

void MemoryBudget::Lease::release() {
    if (budget_) budget_->give_back(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

MemoryBudget::Lease MemoryBudget::take(std::size_t bytes) {
    if (bytes == 0) return Lease{};
    // More than the whole budget would never fit; it counts as the whole budget and so runs alone.
    bytes = std::min(bytes, capacity_);
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return ticket == serving_ && (held_ == 0 || held_ + bytes <= capacity_); });
    held_ += bytes;
    ++serving_;
    lock.unlock();
    // The next in line may fit as well.
    changed_.notify_all();
    return Lease{this, bytes};
}

void MemoryBudget::give_back(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    changed_.notify_all();
}

std::size_t MemoryBudget::held() {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t MemoryBudget::waiting() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

MemoryBudget& full_decode_budget() {
    static MemoryBudget budget(kFullDecodeBudget);
    return budget;
}

}  // namespace tamrel
