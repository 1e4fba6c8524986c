// Fatal errors: broken invariants of the program's own logic and broken locks. They unwind to the
// top of the command task or job thread that hit them, which reports the message and ends.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace tamrel {

class FatalError : public std::exception {
public:
    explicit FatalError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] void fatal(std::string message);

// Checks an invariant; a broken one is a fatal error with the given lower-case statement.
inline void expect_that(bool holds, const char* statement) {
    if (!holds) fatal(statement);
}

// Prints the standard fatal message to standard error (the only output Tamrel writes).
void report_fatal(std::string_view message);

// The message of whatever escaped a task or thread: a fatal error's text, or a description of an
// unexpected exception.
std::string describe_exception(std::exception_ptr error);

// Marks a lock of the shared state (library state, index, ExifTool). A thread holds at most one
// of them at a time: nesting two is how lock-order deadlocks start, so taking a second one while
// holding one is a fatal error rather than a rare hang.
struct ExclusiveLock {};
inline constexpr ExclusiveLock exclusive_lock{};

namespace detail {
// How many exclusive locks the calling thread holds (0 or 1 in a correct program).
inline thread_local int exclusive_locks_held = 0;
}  // namespace detail

// The fatal message when a thread takes a second exclusive lock.
inline constexpr const char* kNestedLockMessage = "a thread holds at most one lock of the shared state";

// A value behind a mutex that is broken for good when a holder leaves by a fatal error (or any
// exception): every later lock() is then itself a fatal error with `poison_message`.
template <typename T>
class Guarded {
public:
    template <typename... Args>
    explicit Guarded(const char* poison_message, Args&&... args)
        : poison_message_(poison_message), value_(std::forward<Args>(args)...) {}
    template <typename... Args>
    Guarded(ExclusiveLock, const char* poison_message, Args&&... args)
        : poison_message_(poison_message), exclusive_(true), value_(std::forward<Args>(args)...) {}

    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_), counted_(std::exchange(other.counted_, false)) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            if (counted_) --detail::exclusive_locks_held;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // For condition variables that wait on this lock.
        std::unique_lock<std::mutex>& native() { return lock_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool counted_ = false;
    };

    Lock lock() {
        // Checked before waiting: a nested take would otherwise be able to deadlock first.
        if (exclusive_ && detail::exclusive_locks_held > 0) fatal(kNestedLockMessage);
        Lock held(*this);
        if (exclusive_) {
            ++detail::exclusive_locks_held;
            held.counted_ = true;
        }
        if (poisoned_) {
            held.owner_ = nullptr;  // releasing a broken lock must not mark it again
            fatal(poison_message_);
        }
        return held;
    }

    bool poisoned() {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }

private:
    const char* poison_message_;
    bool exclusive_ = false;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace tamrel
