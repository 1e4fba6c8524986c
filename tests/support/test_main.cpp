#include <gtest/gtest.h>
#include <vips/vips.h>

#include "platform/process.hpp"
#include "support/child_process.hpp"

int main(int argc, char** argv) {
    // As in the application: a dead child's pipe answers EPIPE instead of killing the tests.
    tamrel::ignore_sigpipe();
    // A run started by a test as one of its processes does only its role.
    if (const auto status = tamrel::testing::run_child_role(argc, argv)) return *status;
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The fixture makers write through libvips, whose own threads linger for a while after their
    // work. Ending them here frees what each holds of GLib's, so that the leak check at exit sees
    // only what the tests themselves left.
    if (vips_get_argv0() != nullptr) vips_shutdown();
    return result;
}
