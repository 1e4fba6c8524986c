#include "platform/worker_pool.hpp"

#include <exception>
#include <system_error>

#include "platform/fatal.hpp"

namespace tamrel {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Tasks already queued are waiting for the idle workers too.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
            return;
        } catch (const std::system_error&) {
            // Out of threads: the task waits for a worker that is running, or for the thread a
            // later submit starts. Callers submit from the window's event loop, which must not
            // see an exception.
        }
    }
    lock.unlock();
    wake_.notify_one();
}

std::size_t WorkerPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing left to run
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task is the top of its work and should have handled this itself; escaping a
            // worker thread would end the whole application instead.
            report_fatal(describe_exception(std::current_exception()));
        }
        lock.lock();
    }
}

}  // namespace tamrel
