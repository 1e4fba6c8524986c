// A shared allowance of bytes for work whose memory, not its CPU time, limits how much of it may
// run at once. Decoding a HEIF photo holds the whole picture several times over (the decoder's
// planes and state, then the RGB copy libvips reads from), some 120 MB for 12 megapixels: one
// such decode per core would take the process past a gigabyte. Each decode takes its estimate
// from the budget first and waits while the others hold too much of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tamrel {

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t capacity);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Bytes taken from the budget, given back when the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        std::size_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        Lease(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        void release();
        MemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Waits until the bytes fit beside what the running leases hold, then takes them. Requests
    // are served in their order, so a large one is not overtaken for ever by small ones that
    // would fit; a request larger than the whole budget runs once nothing else is held. Zero
    // bytes never wait.
    [[nodiscard]] Lease take(std::size_t bytes);

    std::size_t capacity() const { return capacity_; }
    std::size_t held();
    // Requests waiting for their turn; for tests that must know a request is blocked.
    std::size_t waiting();

private:
    void give_back(std::size_t bytes);

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::size_t capacity_;
    std::size_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// What the decoders may hold at once: two HEIF decodes of 12 or 16 megapixels, or three of 8,
// side by side (three of 12 took the scan's peak to 450 MB), beside the streamed JPEG, PNG and
// TIFF decodes of the other workers, which ask for nothing.
inline constexpr std::size_t kFullDecodeBudget = std::size_t{320} << 20;

// The budget of the thumbnail and display decoders, shared by every thread of the process.
MemoryBudget& full_decode_budget();

}  // namespace tamrel
