// How the process's allocator keeps and returns memory.
#pragma once

namespace tamrel {

// Makes every block of 4 MiB or more a mapping of its own, returned to the system when freed.
// glibc otherwise raises that threshold to the largest block freed so far (up to 32 MiB), after
// which decoded pictures come from the worker threads' heaps: side by side on eight threads they
// fragment those heaps, which then hold several hundred MB long after the scan. Also bounds the
// number of heaps the allocator keeps for threads (the cores, between 2 and 8). Idempotent; call it
// before any thread starts.
void set_up_allocator();

// Hands memory that is free but still kept by the allocator back to the system; for the end of a
// job, after its threads ended.
void give_back_freed_memory();

}  // namespace tamrel
