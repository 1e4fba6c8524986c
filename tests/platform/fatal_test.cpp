#include <gtest/gtest.h>

#include <thread>

#include "platform/fatal.hpp"

namespace tamrel {
namespace {

constexpr const char* kPoison = "an earlier panic while using the index poisoned its lock";

TEST(Guarded, HolderThatFailsBreaksTheLockForGood) {
    Guarded<int> value(kPoison, 1);
    *value.lock() = 2;
    EXPECT_EQ(*value.lock(), 2);
    EXPECT_FALSE(value.poisoned());

    // A fatal error while holding the lock, on another thread like a command task.
    std::thread holder([&] {
        try {
            auto held = value.lock();
            *held = 3;
            fatal("the index stores versions from 1");
        } catch (const FatalError&) {
        }
    });
    holder.join();
    EXPECT_TRUE(value.poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)value.lock();
            FAIL() << "a broken lock was taken";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message(), kPoison);
        }
    }
}

TEST(Guarded, ExceptionThrownAfterReleaseDoesNotBreakIt) {
    Guarded<int> value(kPoison, 1);
    try {
        { auto held = value.lock(); }
        fatal("later");
    } catch (const FatalError&) {
    }
    EXPECT_FALSE(value.poisoned());
    // Taking the lock while another exception unwinds (in a destructor) does not break it either.
    struct TakesOnUnwind {
        Guarded<int>& value;
        ~TakesOnUnwind() { *value.lock() = 5; }
    };
    try {
        TakesOnUnwind take{value};
        fatal("unwinding");
    } catch (const FatalError&) {
    }
    EXPECT_FALSE(value.poisoned());
    EXPECT_EQ(*value.lock(), 5);
}

TEST(Guarded, ThreadHoldsAtMostOneSharedStateLock) {
    Guarded<int> library(exclusive_lock, "library poisoned", 1);
    Guarded<int> index(exclusive_lock, "index poisoned", 2);
    Guarded<int> plain("plain poisoned", 3);

    // One after the other is fine, and so is an ordinary lock under a shared-state one.
    { auto held = library.lock(); }
    { auto held = index.lock(); EXPECT_EQ(*plain.lock(), 3); }
    // A moved lock still releases its count exactly once.
    {
        auto held = library.lock();
        auto moved = std::move(held);
    }
    { auto held = index.lock(); }

    // Nesting, in either order and even the same lock (which would otherwise deadlock), is fatal;
    // the outer holder unwinds through it, so its lock breaks as any failed holder's does.
    struct Case { Guarded<int>* outer; Guarded<int>* inner; };
    for (auto [outer, inner] : {Case{&library, &index}, Case{&index, &library}}) {
        try {
            auto held = outer->lock();
            (void)inner->lock();
            FAIL() << "a second shared-state lock was taken";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message(), kNestedLockMessage);
        }
    }
    EXPECT_TRUE(library.poisoned());
    EXPECT_TRUE(index.poisoned());

    Guarded<int> alone(exclusive_lock, "alone poisoned", 4);
    try {
        auto held = alone.lock();
        (void)alone.lock();
        FAIL() << "the same lock was taken twice";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message(), kNestedLockMessage);
    }
    // The count went back to zero: another thread-free take of a fresh lock works.
    Guarded<int> fresh(exclusive_lock, "fresh poisoned", 5);
    EXPECT_EQ(*fresh.lock(), 5);
}

TEST(Fatal, DescribesWhatEscaped) {
    EXPECT_EQ(describe_exception(std::make_exception_ptr(FatalError("a file size fits in i64"))),
              "a file size fits in i64");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("x"))), "unexpected exception: x");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "unexpected exception of unknown type");
}

}  // namespace
}  // namespace tamrel
