/*
 * Checks that a Guarded value becomes unusable for good once a FatalError is thrown while its lock
 * is held, that exceptions outside such a hold leave it usable, and how describe_exception words
 * an escaped exception of each kind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fatal.hpp"

namespace tamrel {
namespace {

// The message given to Guarded at construction, which every later lock attempt on a poisoned value
// throws, as the loop below checks.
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
    // Two attempts show that the first refusal does not clear the poison.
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
        // This destructor runs while the exception from fatal unwinds the try block, so the lock
        // is taken and released during unwinding; the checks below show it stays unpoisoned and
        // the write of 5 lands.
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

TEST(Fatal, DescribesWhatEscaped) {
    EXPECT_EQ(describe_exception(std::make_exception_ptr(FatalError("a file size fits in i64"))),
              "a file size fits in i64");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("x"))), "unexpected exception: x");
    // A thrown value that is not an exception class gets the fixed text with no detail.
    EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "unexpected exception of unknown type");
}

}  // namespace
}  // namespace tamrel
