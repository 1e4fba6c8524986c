/*
 * Hands out byte leases from a mutex-guarded budget in ticket order, and sizes the shared decode
 * budget from the process's resident memory. take gives each request a ticket and waits on one
 * condition variable until its turn comes and its bytes fit. A lease that ends or is overwritten
 * calls give_back, and both give_back and resize wake every waiter to check again. A Lease keeps a
 * pointer to its budget, so the budget must outlive every lease.
 */
#include "scanning/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tamrel {

MemoryBudget::MemoryBudget(std::size_t capacity) : capacity_(capacity), full_size_(capacity) {}

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // Giving back the bytes this lease already held comes before it takes over the other's.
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

std::optional<MemoryBudget::Lease> MemoryBudget::take(const std::size_t asked) {
    // A zero-byte lease has no budget pointer, takes no ticket and gives nothing back.
    if (asked == 0) return Lease{};
    std::size_t bytes = asked;
    std::unique_lock lock(mutex_);
    // Checked before a ticket is drawn, so a refused request never holds up the queue.
    if (asked > full_size_) return std::nullopt;
    const std::uint64_t ticket = next_ticket_++;
    // More than the budget as it stands when the request's turn comes (shrunk since) would never
    // fit; it counts as the whole budget and so runs alone.
    changed_.wait(lock, [&] {
        // Recomputed on each wake because resize may have shrunk the capacity. With capacity at
        // 100 MiB, a 150 MiB request takes 100 MiB and passes only when held_ is zero.
        bytes = std::min(asked, capacity_);
        return ticket == serving_ && (held_ == 0 || held_ + bytes <= capacity_);
    });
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

void MemoryBudget::resize(std::size_t capacity) {
    {
        std::lock_guard lock(mutex_);
        capacity_ = capacity;
        full_size_ = std::max(full_size_, capacity);
    }
    changed_.notify_all();
}

std::size_t MemoryBudget::capacity() {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::size_t MemoryBudget::full_size() {
    std::lock_guard lock(mutex_);
    return full_size_;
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

std::size_t decode_budget_beside(std::size_t resident) {
    // Subtracting only below the ceiling avoids unsigned wraparound. At 350 MiB resident, room is
    // 70 MiB, raised to 100 MiB. At 100 MiB resident, 320 MiB stays as it is. At 420 MiB or more,
    // room is 0, giving 100 MiB.
    const std::size_t room = resident < kDecodingProcessCeiling ? kDecodingProcessCeiling - resident : 0;
    return std::clamp(room, kLeastDecodeBudget, kFullDecodeBudget);
}

std::optional<std::size_t> resident_bytes() {
    // The second field of statm: resident pages, mapped files and shared memory included, as the
    // system counts the process's memory.
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return std::nullopt;
    unsigned long long size = 0, resident = 0;
    const bool read = std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
    std::fclose(statm);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!read || page <= 0) return std::nullopt;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page);
}

void size_decode_budget_to_process() {
    if (const auto resident = resident_bytes()) full_decode_budget().resize(decode_budget_beside(*resident));
}

}  // namespace tamrel
