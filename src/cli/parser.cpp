#include "cli/parser.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/decimal.hpp"
#include "common/text.hpp"

namespace kestovarn::cli {

namespace {

// The parser's own messages, in one place.
namespace msg {
constexpr std::string_view unexpected_argument = "unexpected argument '{}' found";
constexpr std::string_view unexpected_flag_value = "unexpected value '{}' for '{}' found; no more were expected";
constexpr std::string_view missing_value = "a value is required for '{}' but none was supplied";
constexpr std::string_view repeated = "the argument '{}' cannot be used multiple times";
constexpr std::string_view invalid_value = "invalid value '{}' for '{}'";
constexpr std::string_view invalid_value_reason = "invalid value '{}' for '{}': {}";
constexpr std::string_view possible_values = "[possible values: {}]";
constexpr std::string_view similar_value = "a similar {} exists: '{}'";
constexpr std::string_view missing_required = "the following required arguments were not provided:";
constexpr std::string_view missing_subcommand = "'{}' requires a subcommand but one was not provided";
constexpr std::string_view unknown_subcommand = "unrecognized subcommand '{}'";
constexpr std::string_view invalid_utf8 = "invalid UTF-8 was detected";
constexpr std::string_view out_of_range = "{} is not in 0..={}";
constexpr std::string_view invalid_ip = "invalid IP address syntax";
constexpr std::string_view invalid_socket = "invalid socket address syntax";
constexpr std::string_view help_about = "Print help";
constexpr std::string_view help_command_about = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view version_about = "Print version";
constexpr std::string_view try_help = "For more information, try '--help'.";
}  // namespace msg

constexpr std::string_view help_word = "help";

std::string upper_snake(std::string_view id) {
    std::string out(id);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string kebab(std::string_view id) {
    std::string out(id);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// The text with each invalid byte replaced by U+FFFD, for error messages.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
            if (len == 0 || i + len > s.size() || !common::is_valid_utf8(s.substr(i, len))) {
                out += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

struct NumberError {
    std::string reason;
};

// Strict decimal: optional '+', digits only, no blanks, no other bases.
std::variant<std::uint64_t, NumberError> parse_decimal(std::string_view text, std::uint64_t max, bool ranged) {
    const auto number = common::read_decimal(
        text, {.plus = common::LeadingPlus::accepted, .order = common::FaultOrder::digits_first});
    const bool overflow = number.fault == common::DecimalFault::too_large;
    if (ranged && (overflow || (number && number.value > max)))
        return NumberError{fmt::format(msg::out_of_range, text.starts_with('+') ? text.substr(1) : text, max)};
    if (!number) return NumberError{std::string(common::decimal_fault_text(number.fault))};
    return number.value;
}

std::uint64_t max_of(ValueKind kind) {
    switch (kind) {
        case ValueKind::port:
        case ValueKind::u16: return UINT16_MAX;
        case ValueKind::u32: return UINT32_MAX;
        default: return UINT64_MAX;
    }
}

UsageError invalid(const OptionSpec& option, std::string_view text, std::string_view reason) {
    return UsageError(UsageKind::invalid_value,
                      fmt::format(msg::invalid_value_reason, lossy_utf8(text), option.display(), reason));
}

UsageError invalid_word(const OptionSpec& option, std::string_view text) {
    const auto& words = option.enumeration->words;
    std::string joined;
    for (auto w : words) {
        if (!joined.empty()) joined += ", ";
        joined += w;
    }
    auto shown = lossy_utf8(text);
    auto message = fmt::format(msg::invalid_value, shown, option.display());
    message += "\n  ";
    message += fmt::format(msg::possible_values, joined);
    std::string_view best;
    double best_score = similar_value_threshold;
    for (auto w : words) {
        auto score = jaro_similarity(w, shown);
        if (score > best_score) {
            best_score = score;
            best = w;
        }
    }
    if (!best.empty()) {
        message += "\n\n  tip: ";
        message += fmt::format(msg::similar_value, "value", best);
    }
    return UsageError(UsageKind::invalid_value, std::move(message));
}

}  // namespace

std::string OptionSpec::display() const {
    auto vn = value_name.empty() ? upper_snake(id) : value_name;
    if (positional) return "<" + vn + ">";
    auto ln = long_name.empty() ? kebab(id) : long_name;
    if (kind == ValueKind::flag) return "--" + ln;
    return "--" + ln + " <" + vn + ">";
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
    for (const auto& s : subcommands)
        if (s.name == word) return &s;
    return nullptr;
}

void complete_spec(CommandSpec& spec) {
    for (auto& o : spec.options) {
        if (o.long_name.empty() && !o.positional) o.long_name = kebab(o.id);
        if (o.value_name.empty()) o.value_name = upper_snake(o.id);
    }
    for (auto& s : spec.subcommands) complete_spec(s);
}

double jaro_similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    auto window = std::max(a.size(), b.size()) / 2;
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> ma(a.size()), mb(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = i > window ? i - window : 0;
        auto hi = std::min(b.size(), i + window + 1);
        for (auto j = lo; j < hi; ++j) {
            if (mb[j] || a[i] != b[j]) continue;
            ma[i] = mb[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!ma[i]) continue;
        while (!mb[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    auto m = static_cast<double>(matches);
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

Value parse_value(const OptionSpec& option, std::string_view text) {
    switch (option.kind) {
        case ValueKind::flag: return true;
        case ValueKind::text:
            if (!common::is_valid_utf8(text)) throw invalid(option, text, msg::invalid_utf8);
            return std::string(text);
        case ValueKind::path:
            if (text.empty())
                throw UsageError(UsageKind::missing_value, fmt::format(msg::missing_value, option.display()));
            return std::filesystem::path(std::string(text));
        case ValueKind::port:
        case ValueKind::u16:
        case ValueKind::u32:
        case ValueKind::u64:
        case ValueKind::count: {
            bool ranged = option.kind == ValueKind::port || option.kind == ValueKind::u16 || option.kind == ValueKind::u32;
            auto n = parse_decimal(text, max_of(option.kind), ranged);
            if (auto* e = std::get_if<NumberError>(&n)) throw invalid(option, text, e->reason);
            return std::get<std::uint64_t>(n);
        }
        case ValueKind::socket_addr:
            if (auto addr = config::SocketAddr::parse(text)) return *addr;
            throw invalid(option, text, msg::invalid_socket);
        case ValueKind::ip_addr:
            if (auto ip = records::IpAddr::parse(text)) return *ip;
            throw invalid(option, text, msg::invalid_ip);
        case ValueKind::enumeration: {
            if (common::is_valid_utf8(text)) {
                const auto& words = option.enumeration->words;
                for (std::size_t i = 0; i < words.size(); ++i)
                    if (words[i].size() == text.size() && words[i] == text) return EnumValue{option.enumeration, i};
            }
            throw invalid_word(option, text);
        }
        case ValueKind::tcp_target:
            if (!common::is_valid_utf8(text)) throw invalid(option, text, msg::invalid_utf8);
            try {
                return config::parse_tcp_target_value(text);
            } catch (const std::exception& e) {
                throw invalid(option, text, e.what());
            }
    }
    throw std::logic_error("unknown value kind");
}

namespace {

struct Level {
    const CommandSpec* spec;
    ParsedArgs* args;
    std::vector<std::string> path;
    std::size_t next_positional = 0;
    bool any_args = false;
};

class Parser {
public:
    Parser(const CommandSpec& top, const std::vector<std::string>& args) : args_(args) {
        levels_.push_back({&top, &result_, {top.name}});
    }

    ParsedArgs run() {
        try {
            walk();
            finish_level(levels_.back(), true);
        } catch (UsageError& e) {
            if (e.command_path().empty()) e.set_command_path(current().path);
            throw;
        }
        return std::move(result_);
    }

private:
    Level& current() { return levels_.back(); }

    void walk() {
        bool options_ended = false;
        for (pos_ = 0; pos_ < args_.size(); ++pos_) {
            const std::string& arg = args_[pos_];
            current().any_args = true;
            if (!options_ended && arg == "--") {
                options_ended = true;
                continue;
            }
            if (!options_ended && arg.size() > 2 && arg.starts_with("--")) {
                long_option(arg);
            } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
                short_option(arg);
            } else {
                word(arg, options_ended);
            }
        }
    }

    // Looks up a named option at the current level, then the global options above it.
    std::pair<const OptionSpec*, ParsedArgs*> find(auto&& match) {
        for (auto& o : current().spec->options)
            if (!o.positional && match(o)) return {&o, current().args};
        for (auto it = levels_.rbegin() + 1; it != levels_.rend(); ++it)
            for (auto& o : it->spec->options)
                if (!o.positional && o.global && match(o)) return {&o, it->args};
        return {nullptr, nullptr};
    }

    void long_option(const std::string& arg) {
        auto body = std::string_view(arg).substr(2);
        auto eq = body.find('=');
        auto name = body.substr(0, eq);
        std::optional<std::string_view> attached;
        if (eq != std::string_view::npos) attached = body.substr(eq + 1);
        if (name == "help") throw UsageError(UsageKind::help, "", current().path);
        if (name == "version" && !current().spec->version.empty())
            throw UsageError(UsageKind::version, current().spec->version, current().path);
        auto [option, target] = find([&](const OptionSpec& o) {
            return o.long_name == name || std::find(o.hidden_aliases.begin(), o.hidden_aliases.end(), name) != o.hidden_aliases.end();
        });
        if (!option) throw UsageError(UsageKind::unknown_argument, fmt::format(msg::unexpected_argument, "--" + std::string(name)));
        take(*option, *target, attached);
    }

    void short_option(const std::string& arg) {
        auto rest = std::string_view(arg).substr(1);
        while (!rest.empty()) {
            char c = rest.front();
            rest.remove_prefix(1);
            if (c == 'h') throw UsageError(UsageKind::help, "", current().path);
            if (c == 'V' && !current().spec->version.empty())
                throw UsageError(UsageKind::version, current().spec->version, current().path);
            auto [option, target] = find([&](const OptionSpec& o) { return o.short_name == c; });
            if (!option) throw UsageError(UsageKind::unknown_argument, fmt::format(msg::unexpected_argument, "-" + std::string(1, c)));
            if (option->kind == ValueKind::flag) {
                if (!rest.empty() && rest.front() == '=')
                    throw UsageError(UsageKind::unknown_argument,
                                     fmt::format(msg::unexpected_flag_value, rest.substr(1), "-" + std::string(1, c)));
                take(*option, *target, std::nullopt);
                continue;
            }
            std::optional<std::string_view> attached;
            if (!rest.empty()) attached = rest.front() == '=' ? rest.substr(1) : rest;
            take(*option, *target, attached);
            return;
        }
    }

    void take(const OptionSpec& option, ParsedArgs& target, std::optional<std::string_view> attached) {
        auto& slot = target.values[option.id];
        if (!slot.empty() && !option.repeatable)
            throw UsageError(UsageKind::repeated_argument, fmt::format(msg::repeated, option.display()));
        if (option.kind == ValueKind::flag) {
            if (attached)
                throw UsageError(UsageKind::unknown_argument,
                                 fmt::format(msg::unexpected_flag_value, *attached, option.display()));
            slot.emplace_back(true);
            return;
        }
        std::string_view text;
        if (attached) {
            text = *attached;
        } else {
            // A separate word is a value only when it does not look like an option.
            if (pos_ + 1 >= args_.size() || (args_[pos_ + 1].size() > 1 && args_[pos_ + 1][0] == '-'))
                throw UsageError(UsageKind::missing_value, fmt::format(msg::missing_value, option.display()));
            text = args_[++pos_];
        }
        slot.push_back(parse_value(option, text));
    }

    void word(const std::string& arg, bool options_ended) {
        auto& level = current();
        const auto& spec = *level.spec;
        if (!options_ended && !spec.subcommands.empty()) {
            if (arg == help_word) help_subcommand();
            if (auto* sub = spec.find_subcommand(arg)) {
                finish_level(level, false);
                level.args->subcommand = arg;
                level.args->sub = std::make_unique<ParsedArgs>();
                auto path = level.path;
                path.push_back(arg);
                levels_.push_back({sub, level.args->sub.get(), std::move(path)});
                return;
            }
        }
        std::size_t index = 0;
        for (auto& o : spec.options) {
            if (!o.positional) continue;
            if (index++ < level.next_positional) continue;
            ++level.next_positional;
            level.args->values[o.id].push_back(parse_value(o, arg));
            return;
        }
        if (!spec.subcommands.empty())
            throw UsageError(UsageKind::unknown_subcommand, fmt::format(msg::unknown_subcommand, lossy_utf8(arg)));
        throw UsageError(UsageKind::unknown_argument, fmt::format(msg::unexpected_argument, lossy_utf8(arg)));
    }

    [[noreturn]] void help_subcommand() {
        auto path = current().path;
        const CommandSpec* spec = current().spec;
        for (auto i = pos_ + 1; i < args_.size(); ++i) {
            const auto* sub = spec->find_subcommand(args_[i]);
            if (!sub) throw UsageError(UsageKind::unknown_subcommand, fmt::format(msg::unknown_subcommand, lossy_utf8(args_[i])), path);
            spec = sub;
            path.push_back(args_[i]);
        }
        throw UsageError(UsageKind::help, "", std::move(path));
    }

    // Checks what a level needs before parsing moves below it or ends, then fills defaults.
    void finish_level(Level& level, bool last) {
        const auto& spec = *level.spec;
        if (last && spec.subcommand_required && !level.any_args && spec.help_when_empty)
            throw UsageError(UsageKind::help_on_empty, "", level.path);
        std::vector<std::string> missing;
        for (const auto& o : spec.options)
            if (o.required && !level.args->values.contains(o.id)) missing.push_back(o.display());
        if (!missing.empty()) {
            std::string message(msg::missing_required);
            for (const auto& m : missing) message += "\n  " + m;
            throw UsageError(UsageKind::missing_required, std::move(message), level.path);
        }
        if (last) {
            for (auto& l : levels_) fill_defaults(l);
            if (spec.subcommand_required) {
                std::string joined;
                for (const auto& p : level.path) joined += (joined.empty() ? "" : " ") + p;
                throw UsageError(UsageKind::missing_subcommand, fmt::format(msg::missing_subcommand, joined), level.path);
            }
        }
    }

    static void fill_defaults(Level& level) {
        for (const auto& o : level.spec->options) {
            if (level.args->values.contains(o.id)) continue;
            if (o.kind == ValueKind::flag) {
                level.args->values[o.id].emplace_back(false);
            } else if (o.default_text) {
                try {
                    level.args->values[o.id].push_back(parse_value(o, *o.default_text));
                } catch (const UsageError& e) {
                    throw std::logic_error("default of " + o.id + " does not parse: " + e.what());
                }
            }
        }
    }

    const std::vector<std::string>& args_;
    std::size_t pos_ = 0;
    ParsedArgs result_;
    std::vector<Level> levels_;
};

// The commands from the top down to `path`, or null past an unknown name.
std::vector<const CommandSpec*> resolve(const CommandSpec& top, const std::vector<std::string>& path) {
    std::vector<const CommandSpec*> chain{&top};
    for (std::size_t i = 1; i < path.size(); ++i) {
        const auto* sub = chain.back()->find_subcommand(path[i]);
        if (!sub) break;
        chain.push_back(sub);
    }
    return chain;
}

std::string usage_line(const std::vector<const CommandSpec*>& chain) {
    const auto& spec = *chain.back();
    std::string out = "Usage:";
    for (const auto* c : chain) out += " " + c->name;
    out += " [OPTIONS]";  // -h/--help at least
    for (const auto& o : spec.options)
        if (o.required && !o.positional) out += " " + o.display();
    for (const auto& o : spec.options)
        if (o.positional) out += o.required ? " <" + o.value_name + ">" : " [" + o.value_name + "]";
    if (!spec.subcommands.empty()) out += spec.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string option_left(const OptionSpec& o) {
    if (o.positional) return "  " + o.display();
    std::string out = o.short_name ? fmt::format("  -{}, ", o.short_name) : std::string(6, ' ');
    return out + o.display();
}

std::string option_right(const OptionSpec& o) {
    std::string out = o.help;
    auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
    if (o.default_text) add("[default: " + *o.default_text + "]");
    if (o.enumeration) {
        std::string joined;
        for (auto w : o.enumeration->words) joined += (joined.empty() ? "" : ", ") + std::string(w);
        add("[possible values: " + joined + "]");
    }
    return out;
}

void append_table(std::string& out, std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& [l, r] : rows) width = std::max(width, l.size());
    out += "\n\n";
    out += title;
    out += ":";
    for (const auto& [l, r] : rows) {
        out += "\n" + l;
        if (!r.empty()) out += std::string(width - l.size() + 2, ' ') + r;
    }
}

}  // namespace

ParsedArgs parse_command_line(const CommandSpec& spec, const std::vector<std::string>& args) {
    return Parser(spec, args).run();
}

std::string render_help(const CommandSpec& top, const std::vector<std::string>& path) {
    auto full = path;
    if (full.empty() || full.front() != top.name) full.insert(full.begin(), top.name);
    auto chain = resolve(top, full);
    const auto& spec = *chain.back();
    std::string out;
    if (!spec.about.empty()) out += spec.about + "\n\n";
    out += usage_line(chain);

    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& s : spec.subcommands)
        if (!s.hidden) commands.emplace_back("  " + s.name, s.about);
    if (!spec.subcommands.empty()) commands.emplace_back("  " + std::string(help_word), std::string(msg::help_command_about));
    append_table(out, "Commands", commands);

    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (const auto& o : spec.options)
        if (o.positional && !o.hidden) positionals.emplace_back(option_left(o), option_right(o));
    append_table(out, "Arguments", positionals);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        for (const auto& o : chain[i]->options)
            if (o.global && !o.hidden) options.emplace_back(option_left(o), option_right(o));
    for (const auto& o : spec.options)
        if (!o.positional && !o.hidden) options.emplace_back(option_left(o), option_right(o));
    options.emplace_back("  -h, --help", std::string(msg::help_about));
    if (!spec.version.empty()) options.emplace_back("  -V, --version", std::string(msg::version_about));
    append_table(out, "Options", options);
    out += "\n";
    return out;
}

std::string render_usage_error(const CommandSpec& top, const UsageError& error) {
    auto path = error.command_path();
    if (path.empty()) path.push_back(top.name);
    switch (error.kind()) {
        case UsageKind::help:
        case UsageKind::help_on_empty: return render_help(top, path);
        case UsageKind::version: return top.name + " " + error.what() + "\n";
        default: break;
    }
    return fmt::format("error: {}\n\n{}\n\n{}\n", error.what(), usage_line(resolve(top, path)), msg::try_help);
}

}  // namespace kestovarn::cli
