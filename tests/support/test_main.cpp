#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/child_process.hpp"

int main(int argc, char** argv) {
    // As in the application: a dead child's pipe answers EPIPE instead of killing the tests.
    tamrel::ignore_sigpipe();
    // A run started by a test as one of its processes does only its role.
    if (const auto status = tamrel::testing::run_child_role(argc, argv)) return *status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
