// A shared allowance of bytes for work whose memory, not its CPU time, limits how much of it may
// run at once. Decoding a HEIF photo holds the whole picture more than once (the decoder's frames,
// the planes libheif copies them into), some 60 to 70 MB for 12 megapixels even when it is
// reduced straight from those planes: one such decode per core would take a scan past 450 MB.
// Each decode takes its estimate from the budget first and waits while the others hold too much
// of it.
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

// What the decoders may hold at once: five HEIF thumbnail decodes of 12 megapixels or four of 16
// side by side (five of 12 took a scan's peak to 360-390 MiB), or three of the loupe's full-size
// renderings, beside the streamed JPEG, PNG and TIFF decodes of the other workers, which ask for
// nothing.
inline constexpr std::size_t kFullDecodeBudget = std::size_t{400} << 20;

// The budget of the thumbnail and display decoders, shared by every thread of the process.
MemoryBudget& full_decode_budget();

}  // namespace tamrel
