#include "platform/allocator.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    // Before any thread starts, so that every heap follows the same rule.
    tamrel::set_up_allocator();
    tamrel::shell::run(argc, argv);
}
