#include "common/log.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::common {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    using L = spdlog::level::level_enum;
    static constexpr std::pair<std::string_view, L> levels[] = {
        {"trace", L::trace}, {"debug", L::debug}, {"info", L::info},
        {"warn", L::warn},   {"error", L::err},   {"off", L::off},
    };
    for (auto [name, level] : levels) {
        if (word.size() == name.size() &&
            std::equal(word.begin(), word.end(), name.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Upper-case level names of a fixed width, the way the log lines show them.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
        auto name = names[static_cast<int>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The message with its control characters escaped: names and texts a peer sent end up
// in messages, and none of them may end the line or forge another.
class EscapedMessageFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (!has_control_character(payload)) {
            dest.append(payload.data(), payload.data() + payload.size());
            return;
        }
        const std::string escaped = escape_controls(payload);
        dest.append(escaped.data(), escaped.data() + escaped.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

struct Registry {
    std::mutex mutex;
    LogFilter filter = LogFilter::parse("info");
    spdlog::sink_ptr sink;
    bool installed = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*');
    f->add_flag<EscapedMessageFlag>('&');
    f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %&");
    return f;
}

spdlog::sink_ptr make_sink(bool color) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        color ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(make_formatter());
    return sink;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view text) {
    LogFilter out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                out.directives_.push_back({"", *level});
            } else {
                // A bare target enables everything below it.
                out.directives_.push_back({std::string(part), spdlog::level::trace});
            }
            continue;
        }
        auto target = trim(part.substr(0, eq));
        auto word = trim(part.substr(eq + 1));
        auto level = parse_level(word);
        if (target.empty() || !level) throw Error(fmt::format("invalid log directive \"{}\"", part));
        out.directives_.push_back({std::string(target), *level});
    }
    return out;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    // Without any directive only errors show, as with an empty filter elsewhere.
    spdlog::level::level_enum best = spdlog::level::err;
    std::size_t best_len = 0;
    bool matched = false;
    for (const auto& d : directives_) {
        bool match = d.target.empty() ||
                     (target.starts_with(d.target) &&
                      (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")));
        if (!match) continue;
        if (!matched || d.target.size() >= best_len) {
            best = d.level;
            best_len = d.target.size();
            matched = true;
        }
    }
    return best;
}

void install_logging(const LogFilter& filter, bool color) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.filter = filter;
    r.sink = make_sink(color);
    r.installed = true;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->sinks().clear();
        l->sinks().push_back(r.sink);
        l->set_level(r.filter.level_for(l->name()));
    });
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    if (auto existing = spdlog::get(target)) return existing;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto existing = spdlog::get(target)) return existing;
    if (!r.sink) r.sink = make_sink(false);
    auto l = std::make_shared<spdlog::logger>(target, r.sink);
    l->set_level(r.installed ? r.filter.level_for(target) : spdlog::level::warn);
    l->flush_on(spdlog::level::trace);
    spdlog::register_logger(l);
    return l;
}

}  // namespace kestovarn::common
