// Extraction primitives: taking typed values out of one parse-result level by option id
// (consuming them), and choosing the variant of a subcommand set from a table of words.
// Failures are usage errors with the extraction messages; start-up reports them, exit 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/enums.hpp"
#include "cli/parser.hpp"

namespace kestovarn::cli {

using SocketAddr = config::SocketAddr;
using IpAddr = records::IpAddr;
using TcpTarget = config::TcpTarget;

// Texts of extraction failures.
constexpr std::string_view missing_argument_message = "the following required argument was not provided: ";
constexpr std::string_view missing_subcommand_message = "a subcommand is required but one was not provided";
constexpr std::string_view unknown_subcommand_message = "the subcommand '{}' wasn't recognized";

// Reads the fields of one command level in declaration order.
class Fields {
public:
    explicit Fields(ParsedArgs& args) : args_(args) {}

    // Always-present fields and flags: fail with the missing-argument message.
    std::string text(std::string_view id) { return std::get<std::string>(one(id)); }
    std::filesystem::path path(std::string_view id) { return std::get<std::filesystem::path>(one(id)); }
    bool flag(std::string_view id) { return std::get<bool>(one(id)); }
    std::uint16_t port(std::string_view id) { return static_cast<std::uint16_t>(number(id)); }
    std::uint16_t u16(std::string_view id) { return static_cast<std::uint16_t>(number(id)); }
    std::uint32_t u32(std::string_view id) { return static_cast<std::uint32_t>(number(id)); }
    std::uint64_t u64(std::string_view id) { return number(id); }
    std::size_t count(std::string_view id) { return static_cast<std::size_t>(number(id)); }
    SocketAddr socket_addr(std::string_view id) { return std::get<SocketAddr>(one(id)); }
    IpAddr ip_addr(std::string_view id) { return std::get<IpAddr>(one(id)); }
    template <class E>
    E word(std::string_view id) {
        return to_enum<E>(one(id));
    }

    // Optional fields: absent when the option was not given.
    std::optional<std::string> opt_text(std::string_view id) { return opt<std::string>(id); }
    std::optional<std::filesystem::path> opt_path(std::string_view id) { return opt<std::filesystem::path>(id); }
    std::optional<std::uint16_t> opt_port(std::string_view id) { return opt_number<std::uint16_t>(id); }
    std::optional<std::uint32_t> opt_u32(std::string_view id) { return opt_number<std::uint32_t>(id); }
    std::optional<std::uint64_t> opt_u64(std::string_view id) { return opt_number<std::uint64_t>(id); }
    std::optional<std::size_t> opt_count(std::string_view id) { return opt_number<std::size_t>(id); }
    std::optional<SocketAddr> opt_socket_addr(std::string_view id) { return opt<SocketAddr>(id); }
    std::optional<TcpTarget> opt_tcp_target(std::string_view id) { return opt<TcpTarget>(id); }
    template <class E>
    std::optional<E> opt_word(std::string_view id) {
        auto v = take(id);
        if (v.empty()) return std::nullopt;
        return to_enum<E>(v.front());
    }

    // List fields: every value in command-line order, empty when not given.
    std::vector<std::string> texts(std::string_view id) { return list<std::string>(id); }
    std::vector<std::filesystem::path> paths(std::string_view id) { return list<std::filesystem::path>(id); }

    ParsedArgs& args() { return args_; }

private:
    std::vector<Value> take(std::string_view id);
    Value one(std::string_view id);
    std::uint64_t number(std::string_view id) { return std::get<std::uint64_t>(one(id)); }

    template <class T>
    std::optional<T> opt(std::string_view id) {
        auto v = take(id);
        if (v.empty()) return std::nullopt;
        return std::get<T>(std::move(v.front()));
    }
    template <class N>
    std::optional<N> opt_number(std::string_view id) {
        auto v = opt<std::uint64_t>(id);
        if (!v) return std::nullopt;
        return static_cast<N>(*v);
    }
    template <class T>
    std::vector<T> list(std::string_view id) {
        std::vector<T> out;
        for (auto& v : take(id)) out.push_back(std::get<T>(std::move(v)));
        return out;
    }
    template <class E>
    static E to_enum(const Value& v) {
        const auto& e = std::get<EnumValue>(v);
        // The definitions and the records must agree on each enumeration's type.
        if (e.type != enum_spec<E>()) throw std::logic_error("enumeration type mismatch");
        return static_cast<E>(e.index);
    }

    ParsedArgs& args_;
};

// One word of a subcommand set and how its variant is read from the word's level.
template <class Variant>
struct SubcommandWord {
    std::string_view word;
    Variant (*read)(ParsedArgs&);
};

template <class Variant, class Alternative>
Variant unit_variant(ParsedArgs&) {
    return Alternative{};
}

template <class Variant, class Record>
Variant record_variant(ParsedArgs& args) {
    return Record::from_parsed_args(args);
}

// Takes the chosen subcommand out of `parent`; fails when there is none.
std::pair<std::string, std::unique_ptr<ParsedArgs>> take_subcommand(ParsedArgs& parent);
[[noreturn]] void throw_unknown_subcommand(std::string_view word);

template <class Variant, std::size_t N>
Variant choose_subcommand(ParsedArgs& parent, const SubcommandWord<Variant> (&table)[N]) {
    auto [word, args] = take_subcommand(parent);
    for (const auto& row : table)
        if (row.word.size() == word.size() && row.word == word) return row.read(*args);
    throw_unknown_subcommand(word);
}

template <class Variant, std::size_t N>
bool knows_subcommand(const ParsedArgs& parent, const SubcommandWord<Variant> (&table)[N]) {
    for (const auto& row : table)
        if (row.word == parent.subcommand) return true;
    return false;
}

}  // namespace kestovarn::cli
