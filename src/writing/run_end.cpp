/*
 * Keeps one never-freed record of the run, an ending flag and a count of live RunningJob objects
 * changed under the lock, so that end_run can raise the flag and then wait for the count to fall
 * to zero.
 */
#include "writing/run_end.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tamrel::writing {

namespace {

struct RunState {
    std::atomic<bool> ending{false};
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
};

// Never destroyed: job threads may still use it while the process ends.
RunState& state() {
    static RunState* const shared = new RunState();
    return *shared;
}

}  // namespace

bool run_is_ending() { return state().ending.load(std::memory_order_seq_cst); }

void begin_run_end() { state().ending.store(true, std::memory_order_seq_cst); }

bool end_run(std::chrono::milliseconds bound) {
    RunState& run = state();
    begin_run_end();
    std::unique_lock lock(run.lock);
    // The predicate is checked under the lock before any wait, so with no running job this answers
    // true at once; false means the bound passed with jobs still counted.
    return run.changed.wait_for(lock, bound, [&] { return run.running == 0; });
}

RunningJob::RunningJob() {
    std::lock_guard lock(state().lock);
    ++state().running;
}

RunningJob::~RunningJob() {
    std::lock_guard lock(state().lock);
    --state().running;
    state().changed.notify_all();
}

}  // namespace tamrel::writing
