#include "cli/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cli/args.hpp"
#include "cli/definitions.hpp"
#include "cli/dispatch.hpp"
#include "cli/runtime.hpp"
#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/output.hpp"
#include "common/text.hpp"

namespace kestovarn::cli {

namespace {

constexpr std::string_view default_log_filter = "info";
constexpr std::string_view log_filter_error = "failed to create log filter";

// Usage errors are rendered against a fresh definition, as the parser would show them.
int report_usage(const UsageError& error) {
    auto text = render_usage_error(build_cli_command(), error);
    common::write_text(error.to_stdout() ? stdout : stderr, text);
    return error.exit_code();
}

void report_error(const std::vector<std::string>& chain) {
    common::write_text(stderr, "Error: " + common::format_error_report(chain) + "\n");
}

common::LogFilter make_log_filter(const std::string& text) {
    try {
        return common::LogFilter::parse(text);
    } catch (const std::exception&) {
        // Logging is not installed yet, so a bad filter falls back without a word.
    }
    try {
        return common::LogFilter::parse(default_log_filter);
    } catch (...) {
        common::rethrow_with_context(std::string(log_filter_error));
    }
}

// Colour unless NO_COLOR holds a non-empty value; a value that is not valid UTF-8 counts
// as not set.
bool use_color() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0' || !common::is_valid_utf8(value);
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
    try {
        std::optional<Cli> cli;
        try {
            auto parsed = parse_command_line(build_cli_command(), args);
            cli = Cli::from_parsed_args(parsed);
        } catch (const UsageError& e) {
            return report_usage(e);
        }
        common::install_logging(make_log_filter(cli->log), use_color());
        Runtime runtime;
        runtime.block_on(run_cli(std::move(*cli), runtime.blocking()));
        return exit_success;
    } catch (const std::exception& e) {
        report_error(common::error_chain(e));
    } catch (...) {
        report_error({"unknown error"});
    }
    return exit_failure;
}

}  // namespace kestovarn::cli
