// Running a piece of a test without root's privileges: CI runs as root, for whom permission bits
// deny nothing.
#pragma once

#include <functional>
#include <string>

namespace tamrel::testing {

// Runs `body` in a forked child that has dropped to the user and group 65534 ("nobody") when the
// tests run as root, or keeps the current (already unprivileged) user otherwise, and answers the
// text the body returned. Files the body must reach need permissions for "others".
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace tamrel::testing
