// The program's entry: every role (client commands, node daemon, remote helper) starts here.
#include <csignal>
#include <string>
#include <vector>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
    // Writing to a closed pipe or socket must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return kestovarn::cli::run_main(args);
}
