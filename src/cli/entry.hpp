// Process start-up: parse and extract the command line, install logging, build the
// runtime, run the dispatch and turn its outcome into the exit status.
#pragma once

#include <string>
#include <vector>

namespace kestovarn::cli {

// Exit statuses.
constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// `args` without the program path. Returns the exit status; prints help, usage errors
// and the error report itself.
int run_main(const std::vector<std::string>& args);

}  // namespace kestovarn::cli
