// A shared allowance of bytes for work whose memory, not its CPU time, limits how much of it may
// run at once. A HEIF photo that libheif decodes whole holds the picture more than once (the
// decoder's frames, the planes libheif copies them into), some 60 to 70 MB for 12 megapixels: one
// such decode per core would take a scan past 450 MB. (A phone's grid decoded tile by tile holds a
// few megabytes, and asks for no more.) Each decode takes its estimate from the budget first and
// waits while the others hold too much of it; one larger than the whole budget is refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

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
    // would fit. A request larger than the budget has ever been (its full size) is refused at
    // once, never waited for: nothing could make room for it. One larger than the budget is now,
    // shrunk below its full size, runs once nothing else is held. Zero bytes never wait.
    [[nodiscard]] std::optional<Lease> take(std::size_t bytes);

    // Changes the allowance; leases already running keep what they took, and waiting requests are
    // looked at again against the new size.
    void resize(std::size_t capacity);

    std::size_t capacity();
    // The largest size the budget has been given: what no request may pass.
    std::size_t full_size();
    std::size_t held();
    // Requests waiting for their turn; for tests that must know a request is blocked.
    std::size_t waiting();

private:
    void give_back(std::size_t bytes);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t capacity_;
    std::size_t full_size_;
    std::size_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// What the decoders may hold at once at most: five HEIF thumbnail decodes of 12 megapixels or four
// of 16 side by side (five of 12 took a scan's peak to 360-390 MiB), or three of the loupe's
// full-size renderings, beside the streamed JPEG, PNG and TIFF decodes of the other workers, which
// ask for nothing. The budget starts at this size.
inline constexpr std::size_t kFullDecodeBudget = std::size_t{400} << 20;

// The resident size the whole process should stay under while it decodes, with some 30 MiB of
// room for what the estimates miss: in the program the window and the web view's native side
// alone hold some 165 MiB before a library is open, which leaves far less room for decodes than
// the core has on its own (three of a phone's 12-megapixel photos instead of five).
inline constexpr std::size_t kDecodingProcessCeiling = std::size_t{420} << 20;

// The least the budget is sized to: room for one 16-megapixel decode, so that a process that
// already holds nearly the ceiling still decodes, one picture at a time.
inline constexpr std::size_t kLeastDecodeBudget = std::size_t{100} << 20;

// The budget of the thumbnail and display decoders, shared by every thread of the process.
MemoryBudget& full_decode_budget();

// The budget that leaves a process holding `resident` bytes under the ceiling, within the bounds
// above.
std::size_t decode_budget_beside(std::size_t resident);

// This process's resident size in bytes, or nothing when the system does not tell it.
std::optional<std::size_t> resident_bytes();

// Sizes full_decode_budget() from what the process holds now (left as it is when that cannot be
// read). Called as the thumbnail stage begins.
void size_decode_budget_to_process();

}  // namespace tamrel
