#include <gtest/gtest.h>

#include "platform/process.hpp"

int main(int argc, char** argv) {
    // As in the application: a dead child's pipe answers EPIPE instead of killing the tests.
    tamrel::ignore_sigpipe();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
