#include "shell/shell.hpp"

int main(int argc, char** argv) { tamrel::shell::run(argc, argv); }
