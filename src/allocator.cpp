/*
 * Sets glibc's mmap threshold to 4 MiB, once per process, and returns freed heap memory to the
 * system on request.
 */
#include "allocator.hpp"

#include <malloc.h>

#include <mutex>

namespace tamrel {

namespace {
constexpr int kOwnMappingFrom = 4 << 20;
}  // namespace

void set_up_allocator() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom); });
}

void give_back_freed_memory() { ::malloc_trim(0); }

}  // namespace tamrel
