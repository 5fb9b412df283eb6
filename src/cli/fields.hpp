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
#include <type_traits>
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

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// Takes the values of one command level out by option id, typed as the field they fill:
// a plain field needs its value (the missing-argument message otherwise), an optional one
// stays empty when the option was not given, a list keeps command-line order.
class Fields {
public:
    explicit Fields(ParsedArgs& args) : args_(args) {}

    template <class M>
    M get(std::string_view id) {
        if constexpr (is_optional_v<M>) {
            auto v = take(id);
            if (v.empty()) return std::nullopt;
            return convert<typename M::value_type>(std::move(v.front()));
        } else if constexpr (is_vector_v<M>) {
            M out;
            for (auto& v : take(id)) out.push_back(convert<typename M::value_type>(std::move(v)));
            return out;
        } else {
            return convert<M>(one(id));
        }
    }

private:
    std::vector<Value> take(std::string_view id);
    Value one(std::string_view id);

    template <class X>
    static X convert(Value v) {
        if constexpr (std::is_same_v<X, bool>) {
            return std::get<bool>(v);
        } else if constexpr (std::is_enum_v<X>) {
            const auto& e = std::get<EnumValue>(v);
            // The definitions and the records must agree on each enumeration's type.
            if (e.type != enum_spec<X>()) throw std::logic_error("enumeration type mismatch");
            return static_cast<X>(e.index);
        } else if constexpr (std::is_integral_v<X>) {
            // Every number kind arrives as uint64 after the parser's range check.
            return static_cast<X>(std::get<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<X, std::string>) {
            // A path option may fill a text field (the config command expands "~/" itself).
            if (auto* p = std::get_if<std::filesystem::path>(&v)) return p->string();
            return std::get<std::string>(std::move(v));
        } else {
            return std::get<X>(std::move(v));
        }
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
