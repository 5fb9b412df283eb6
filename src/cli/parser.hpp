// The command-line parser: command definitions held as data (CommandSpec / OptionSpec
// tables), the typed values they produce, the parse result per command level, and the
// usage errors, help and version output. Knows nothing about what any command does.
//
// Rules it enforces (the program's command-line contract):
// - numbers are strict decimal with an optional leading '+', checked against their range;
// - a value that begins with '-' is taken only in the attached form (--opt=-v, -p-1);
// - a single-valued option or flag given twice is a usage error; aliases count as the option;
// - global options are accepted after any subcommand and fill the level that defines them;
// - every command with subcommands has a `help` subcommand; -h/--help everywhere,
//   -V/--version on the top-level command only;
// - enumerations match their words exactly and list them on error with a similar-word tip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/socket_addr.hpp"
#include "config/words.hpp"
#include "records/words.hpp"

namespace kestovarn::cli {

// Jaro similarity above which an enumeration error suggests the closest word.
constexpr double similar_value_threshold = 0.7;

enum class ValueKind {
    flag,         // no value; true when given
    text,         // valid UTF-8, empty allowed
    path,         // any bytes, not empty
    port,         // 0..65535
    u16,          // 0..65535, not a port
    u32,          // 0..4294967295
    u64,          // 0..18446744073709551615
    count,        // machine word (64-bit)
    socket_addr,  // IP literal and port; IPv6 in brackets
    ip_addr,      // IP literal
    enumeration,  // one word of an EnumSpec
    tcp_target,   // HOST:PORT
};

// A closed list of words. Its address is the type identity that extraction checks.
struct EnumSpec {
    std::string_view type_name;
    std::vector<std::string_view> words;
};

struct EnumValue {
    const EnumSpec* type = nullptr;
    std::size_t index = 0;
};

// Every number kind is held as uint64 after its range check.
using Value = std::variant<bool, std::string, std::filesystem::path, std::uint64_t, records::IpAddr, config::SocketAddr,
                           EnumValue, config::TcpTarget>;

struct OptionSpec {
    std::string id;
    ValueKind kind = ValueKind::text;
    std::string help;
    std::optional<std::string> default_text;  // parsed like a typed value
    char short_name = 0;
    bool positional = false;
    bool required = false;
    bool repeatable = false;
    bool global = false;
    bool hidden = false;
    const EnumSpec* enumeration = nullptr;
    std::string long_name;   // derived from id when empty
    std::string value_name;  // derived from id when empty
    std::vector<std::string> hidden_aliases;  // long names

    // "--remote-os <REMOTE_OS>", "<TARGET>" or "--stdio": how errors name the option.
    std::string display() const;
};

struct CommandSpec {
    std::string name;
    std::string about;
    bool hidden = false;
    bool subcommand_required = false;
    bool help_when_empty = false;
    std::string version;  // top-level only: enables -V/--version
    std::vector<OptionSpec> options;  // in display order; positionals in index order
    std::vector<CommandSpec> subcommands;

    const CommandSpec* find_subcommand(std::string_view word) const;
};

// Fills long names and value names from ids (id `remote_os` -> `--remote-os`, `REMOTE_OS`).
void complete_spec(CommandSpec& spec);

// The values of one command level, by option id, and the chosen subcommand.
class ParsedArgs {
public:
    std::map<std::string, std::vector<Value>, std::less<>> values;
    std::string subcommand;                  // empty: none chosen
    std::unique_ptr<ParsedArgs> sub;

    bool has_subcommand() const { return sub != nullptr; }
};

// What ended parsing early. help/version print to stdout and exit 0, the rest are usage
// errors: stderr, exit 2.
enum class UsageKind {
    help,
    version,
    help_on_empty,  // a command that needs a subcommand was given no arguments: help on stderr
    unknown_argument,
    invalid_value,
    missing_value,
    repeated_argument,
    missing_required,
    missing_subcommand,
    unknown_subcommand,
};

class UsageError : public std::runtime_error {
public:
    UsageError(UsageKind kind, std::string message, std::vector<std::string> command_path = {})
        : std::runtime_error(message), kind_(kind), path_(std::move(command_path)) {}

    UsageKind kind() const noexcept { return kind_; }
    // Names from the top-level command down to the command the error belongs to.
    const std::vector<std::string>& command_path() const noexcept { return path_; }
    void set_command_path(std::vector<std::string> path) { path_ = std::move(path); }
    bool to_stdout() const noexcept { return kind_ == UsageKind::help || kind_ == UsageKind::version; }
    int exit_code() const noexcept { return to_stdout() ? 0 : 2; }

private:
    UsageKind kind_;
    std::vector<std::string> path_;
};

// Parses `args` (without the program path) against `spec`. Throws UsageError.
ParsedArgs parse_command_line(const CommandSpec& spec, const std::vector<std::string>& args);

// Parses one value text for `option` (used for defaults too). Throws UsageError.
Value parse_value(const OptionSpec& option, std::string_view text);

// The help page of the command at `path` (names below the top level).
std::string render_help(const CommandSpec& top, const std::vector<std::string>& path);
// What the program prints for `error`, usage text and hint included.
std::string render_usage_error(const CommandSpec& top, const UsageError& error);

// Jaro similarity of two texts, 0..1.
double jaro_similarity(std::string_view a, std::string_view b);


}  // namespace kestovarn::cli
