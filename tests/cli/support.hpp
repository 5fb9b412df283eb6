// Test support: parsing and extracting a command line in-process, and running the built
// program with its output captured.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args.hpp"
#include "cli/definitions.hpp"
#include "cli/parser.hpp"

namespace kestovarn::cli::test {

inline ParsedArgs parse(const std::vector<std::string>& args) { return parse_command_line(build_cli_command(), args); }

inline Cli extract(const std::vector<std::string>& args) {
    auto parsed = parse(args);
    return Cli::from_parsed_args(parsed);
}

// The usage error `args` end with; fails the test when they parse.
inline UsageError usage_error(const std::vector<std::string>& args) {
    try {
        extract(args);
    } catch (const UsageError& e) {
        return e;
    }
    ADD_FAILURE() << "command line parsed";
    return UsageError(UsageKind::help, "");
}

template <class Alternative>
Alternative command_of(const std::vector<std::string>& args) {
    auto cli = extract(args);
    auto* alt = std::get_if<Alternative>(&cli.command);
    if (!alt) throw std::runtime_error("another command was chosen");
    return std::move(*alt);
}

inline std::string addr(const config::SocketAddr& a) { return a.to_string(); }

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the built program with `args`; `env` entries replace or (with nullopt) remove
// variables of this process's environment.
ProcessResult run_program(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {});

// A fresh directory under the system temporary directory, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kestovarn::cli::test
