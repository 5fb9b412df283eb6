#include "deploy/served_listeners.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "deploy/messages.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/service_plan.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::deploy {

namespace {

using Words = std::vector<std::string>;

// How a definition writes the daemon's words.
enum class Quoting { shell, unit };

// POSIX words as the supervisor script and ExecStart= write them: single quotes keep
// everything, a backslash outside them escapes the next character; a unit also doubles
// "\", "%" and "$" to keep them literal. None when a quote does not close.
std::optional<Words> split_words(std::string_view line, Quoting quoting) {
    Words words;
    std::string word;
    bool in_word = false;
    const auto literal = [&](std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (quoting == Quoting::unit && (c == '\\' || c == '%' || c == '$') && i + 1 < text.size() &&
                text[i + 1] == c)
                ++i;
            word += c;
        }
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'' || c == '"') {
            const auto end = line.find(c, i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            literal(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            literal(line.substr(i, 1));
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::string xml_unescape(std::string_view text) {
    constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#13;", '\r'}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        for (const auto& [entity, c] : entities) {
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i];
    }
    return out;
}

// The <string> members of a LaunchAgent's ProgramArguments line.
Words plist_words(std::string_view line) {
    constexpr std::string_view open = "<string>", close = "</string>";
    Words words;
    const auto array_end = line.find("</array>");
    for (auto at = line.find(open); at != std::string_view::npos && at < array_end; at = line.find(open, at)) {
        const auto end = line.find(close, at + open.size());
        if (end == std::string_view::npos) break;
        words.push_back(xml_unescape(line.substr(at + open.size(), end - at - open.size())));
        at = end + close.size();
    }
    return words;
}

// The words of `line` when it starts the node daemon in one of the three definitions.
std::optional<Words> daemon_words(std::string_view line) {
    std::optional<Words> words;
    if (line.starts_with("ExecStart=")) {
        words = split_words(line.substr(std::string_view("ExecStart=").size()), Quoting::unit);
    } else if (line.find("<key>ProgramArguments</key>") != std::string_view::npos) {
        words = plist_words(line);
    } else if (line.find(" node daemon ") != std::string_view::npos) {
        words = split_words(line, Quoting::shell);
    }
    if (!words || words->size() < 3 || (*words)[1] != "node" || (*words)[2] != "daemon") return std::nullopt;
    return words;
}

std::optional<std::string> value_of(const Words& words, std::string_view option) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == option) return words[i + 1];
    return std::nullopt;
}

std::optional<config::SocketAddr> address_of(const Words& words, std::string_view option) {
    const auto text = value_of(words, option);
    return text ? config::SocketAddr::parse(*text) : std::nullopt;
}

template <typename T>
void fill(std::optional<T>& into, const std::optional<T>& from) {
    if (!into) into = from;
}

}  // namespace

ServedListeners parse_served_listeners(std::string_view text, const config::SocketAddr& transport) {
    std::optional<Words> chosen;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        auto words = daemon_words(text.substr(at, end - at));
        at = end + 1;
        if (!words) continue;
        const bool same_node = value_of(*words, "--transport") == transport.to_string();
        if (!chosen || same_node) chosen = std::move(words);
        if (same_node) break;
    }
    if (!chosen) return {};
    return {address_of(*chosen, "--tls-transport"), address_of(*chosen, "--quic-transport"),
            value_of(*chosen, "--tls-cert"), value_of(*chosen, "--tls-key"), value_of(*chosen, "--tls-client-ca")};
}

boost::asio::awaitable<ServedListeners> read_served_listeners(const ssh::SshSession& session,
                                                              config::SocketAddr transport) {
    const auto files = helper_files(transport.port);
    auto script = fmt::format(
        "for f in \"$HOME/.config/systemd/user/{}.service\" {} \"$HOME/Library/LaunchAgents/com.kestovarn.helper.plist\"; "
        "do if [ -f \"$f\" ]; then head -c {} \"$f\" 2>/dev/null; printf '\\n'; fi; done; true",
        helper_service_name, files.scriptfile, service_definition_max);
    const auto text = co_await ssh::run_posix_script_checked(session, std::move(script));
    co_return parse_served_listeners(text, transport);
}

void keep_served_listeners(InstallRemoteArgs& args, const ServedListeners& served) {
    fill(args.remote_tls_transport, served.tls_transport);
    fill(args.remote_quic_transport, served.quic_transport);
    fill(args.remote_tls_cert, served.tls_cert);
    fill(args.remote_tls_key, served.tls_key);
    fill(args.remote_tls_client_ca, served.tls_client_ca);
    fill(args.remote_tls_transport, args.recorded_tls_transport);
    fill(args.remote_quic_transport, args.recorded_quic_transport);
    if (args.remote_tls_cert && args.remote_tls_key) return;
    std::string listeners;
    if (args.remote_tls_transport) listeners = "TLS on " + args.remote_tls_transport->to_string();
    if (args.remote_quic_transport)
        listeners += (listeners.empty() ? "" : " and ") + ("QUIC on " + args.remote_quic_transport->to_string());
    if (listeners.empty()) return;
    throw common::Error(fmt::format(fmt::runtime(msg::served_listener_unknown), args.target, listeners));
}

}  // namespace kestovarn::deploy
