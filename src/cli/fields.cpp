#include "cli/fields.hpp"

#include <fmt/format.h>

namespace kestovarn::cli {

std::vector<Value> Fields::take(std::string_view id) {
    auto it = args_.values.find(id);
    if (it == args_.values.end()) return {};
    auto out = std::move(it->second);
    args_.values.erase(it);
    return out;
}

Value Fields::one(std::string_view id) {
    auto v = take(id);
    if (v.empty()) throw UsageError(UsageKind::missing_required, std::string(missing_argument_message) + std::string(id));
    return std::move(v.front());
}

std::pair<std::string, std::unique_ptr<ParsedArgs>> take_subcommand(ParsedArgs& parent) {
    if (!parent.sub) throw UsageError(UsageKind::missing_subcommand, std::string(missing_subcommand_message));
    auto word = std::move(parent.subcommand);
    parent.subcommand.clear();
    return {std::move(word), std::move(parent.sub)};
}

void throw_unknown_subcommand(std::string_view word) {
    throw UsageError(UsageKind::unknown_subcommand, fmt::format(fmt::runtime(unknown_subcommand_message), word));
}

}  // namespace kestovarn::cli
