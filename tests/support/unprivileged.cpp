#include "support/unprivileged.hpp"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/process.hpp"

namespace tamrel::testing {

std::string run_unprivileged(const std::function<std::string()>& body) {
    auto pipe = make_pipe();
    if (!pipe) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        pipe->read.reset();
        std::string answer;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
             // Changing the user makes a process undumpable, which hides its /proc/<pid>/fd from
             // its own children; a program started as that user is dumpable, and so is this one.
             ::prctl(PR_SET_DUMPABLE, 1) != 0)) {
            answer = "could not drop privileges";
        } else {
            try {
                answer = body();
            } catch (const std::exception& error) {
                answer = std::string("exception: ") + error.what();
            }
        }
        (void)write_all(pipe->write.get(), answer);
        ::_exit(0);
    }
    pipe->write.reset();
    auto answer = read_all(pipe->read.get());
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!answer) throw std::runtime_error("reading the child's answer failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the unprivileged child failed");
    return *answer;
}

}  // namespace tamrel::testing
