// The pool of worker threads that runs the page's commands. It grows when every worker is busy,
// so a quick command never waits behind commands that block on ExifTool or the disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamrel {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads);
    ~WorkerPool();  // finishes queued tasks, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; never blocks on running tasks and never throws (when no thread can be
    // started, the task waits for a worker). A task should not throw: what escapes one is
    // reported as a fatal error, and the worker goes on with the next task.
    void submit(std::function<void()> task);
    std::size_t thread_count();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t max_threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tamrel
