#include "platform/allocator.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "platform/cpu_cores.hpp"

namespace tamrel {

namespace {
constexpr int kOwnMappingFrom = 4 << 20;
// Each heap the allocator makes for threads keeps several hundred KiB after a trim (its top is
// never returned, and what other threads left in it stays). glibc makes up to eight per core, and
// the scan's short-lived worker and decoder threads meet enough of them that a library of 5,000
// photos ended with some thirty heaps where one of 50 had a dozen: about 8 MiB more, for good.
// The worker threads allocate mostly through their own small caches, so sharing a few heaps costs
// no measurable throughput.
constexpr std::size_t kMostHeaps = 8;
}  // namespace

void set_up_allocator() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
        const std::size_t cores = available_cores().value_or(kMostHeaps);
        ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(cores, 2, kMostHeaps)));
    });
}

void give_back_freed_memory() { ::malloc_trim(0); }

}  // namespace tamrel
