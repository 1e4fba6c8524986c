// How many processor cores this process may use: the cores it may be scheduled on, further
// limited by a CPU quota of its control group (containers and systemd slices set one).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace tamrel {

// Reads a whole small file of /proc or /sys; nullopt when it cannot be read.
using ReadSmallFile = std::function<std::optional<std::string>(const std::string& path)>;

// The whole CPUs that the cgroup (v2 "cpu.max" or v1 "cpu.cfs_quota_us"/"cpu.cfs_period_us") of
// this process and its ancestors allow, the tightest one winning; nullopt when none is set. A
// fractional quota is rounded down, but never below 1.
std::optional<std::size_t> cgroup_cpu_limit(const ReadSmallFile& read);

// The cores from sched_getaffinity, limited by the cgroup quota; at least 1. Failure is
// "Could not count the CPU cores" with the system's reason, kind internal.
Result<std::size_t> available_cores();

// Runs `work` for every index below `count`, spread over the available cores with at least
// `per_thread` indices for each thread (on the calling thread alone when there are fewer), the
// calling thread taking part; returns when all are done. Each index is worked on once, so writes
// to distinct slots need no lock.
void for_each_on_cores(std::size_t count, std::size_t per_thread, const std::function<void(std::size_t)>& work);

// Lowers the calling thread's scheduling priority (its nice value; Linux keeps one per thread)
// by `steps`, for long work that should give way to the threads a person waits on; threads it
// starts from then on inherit it. It can only be lowered: a thread cannot raise it back, so call
// it only on a thread that ends with its work.
void lower_this_threads_priority(int steps);

}  // namespace tamrel
