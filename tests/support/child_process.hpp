// Tests that need processes of their own (two windows on one data folder) run this test binary
// again with a role: `main` hands such a run to the role before GoogleTest starts, so the child is
// a fresh process that shares nothing with the test but the files it is told about.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamrel::testing {

// A role's body: its arguments in, its exit status out. What it prints on the standard output
// reaches the test through `Child::output`.
using ChildRole = std::function<int(const std::vector<std::string>& arguments)>;

// Registers a role under a name, at static initialisation (a variable at namespace scope).
struct RegisterChildRole {
    RegisterChildRole(const std::string& name, ChildRole role);
};

// The exit status of the role that this run was started for, once it has run; nothing when the
// run is an ordinary test run.
std::optional<int> run_child_role(int argc, char** argv);

// Blocks until the test lets every child of a `StartingGate` go (or it is gone); true when let go.
// A role calls it where it should begin at the same moment as the others.
bool wait_at_gate();

// Children that wait at one gate and are let go together.
class StartingGate {
public:
    StartingGate();
    ~StartingGate();
    StartingGate(const StartingGate&) = delete;
    StartingGate& operator=(const StartingGate&) = delete;
    void open();
    int read_end() const { return read_; }

private:
    int read_ = -1;
    int write_ = -1;
};

// This test binary run again as a child with a role.
class Child {
public:
    Child(const std::string& role, const std::vector<std::string>& arguments, const StartingGate& gate,
          const std::filesystem::path& output_file);
    ~Child();  // kills the child when it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits up to the limit for the child to end: its exit status, or nothing when it had to be
    // killed (or ended by a signal).
    std::optional<int> wait(std::chrono::milliseconds limit);
    // What it printed.
    std::string output() const;
    // Kills the child (SIGKILL, as an abrupt end does) and waits until it is gone.
    void kill();

private:
    pid_t pid_ = -1;
    std::filesystem::path output_file_;
};

}  // namespace tamrel::testing
