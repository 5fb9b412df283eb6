// The program's entry: every role (client commands, node daemon, remote helper) starts here.
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/entry.hpp"

namespace {

// Listeners hold one descriptor per connection: take every descriptor the hard limit
// allows, so a busy node meets EMFILE as late as the system lets it.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still works
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe or socket must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    std::vector<std::string> args(argv + 1, argv + argc);
    return kestovarn::cli::run_main(args);
}
