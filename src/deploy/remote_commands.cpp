#include "deploy/remote_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "deploy/quoting.hpp"

namespace kestovarn::deploy {

// In double quotes: $HOME still expands, and a home directory holding white space stays
// one word wherever a script uses the name outside an assignment.
HelperFiles helper_files(std::uint16_t port) {
    return HelperFiles{
        fmt::format("\"$HOME/.kestovarn/run/helper-{}.pid\"", port),
        fmt::format("\"$HOME/.kestovarn/run/helper-{}.child.pid\"", port),
        fmt::format("\"$HOME/.kestovarn/log/helper-{}.log\"", port),
        fmt::format("\"$HOME/.kestovarn/run/helper-{}.supervisor.sh\"", port),
    };
}

std::string node_control_command_line(std::string_view executable, const config::SocketAddr& control,
                                      const std::optional<std::string>& token, std::string_view command) {
    const std::string token_part = token ? " --token " + posix_word(*token) : std::string();
    return fmt::format("set -eu; {} node control --endpoint tcp://{}{} {}", posix_word(executable),
                       control.to_string(), token_part, command);
}

std::string node_control_send_command_line(std::string_view executable, const config::SocketAddr& control,
                                           const std::optional<std::string>& token, const nlohmann::json& request) {
    // nlohmann::json keeps object keys in byte order at every level.
    return node_control_command_line(executable, control, token, "send " + posix_word(request.dump()));
}

// The supervisor goes first: were the daemon stopped first, the supervisor would start a
// new one after its back-off, and removing the child pid file could then lose that one.
std::string nohup_stop_snippet(const config::SocketAddr& tcp) {
    const auto f = helper_files(tcp.port);
    return fmt::format(
        "pidfile={}; childfile={}; for f in \"$pidfile\" \"$childfile\"; do if [ -f \"$f\" ]; then pid=$(cat \"$f\" "
        "2>/dev/null || true); if [ -n \"$pid\" ] && kill -0 \"$pid\" 2>/dev/null; then kill \"$pid\" 2>/dev/null || "
        "true; for i in 1 2 3 4 5; do kill -0 \"$pid\" 2>/dev/null || break; sleep 1; done; kill -9 \"$pid\" "
        "2>/dev/null || true; fi; rm -f \"$f\"; fi; done",
        f.pidfile, f.childfile);
}

std::string nohup_status_snippet(const config::SocketAddr& tcp) {
    const auto f = helper_files(tcp.port);
    return fmt::format(
        "pidfile={}; childfile={}; logfile={}; scriptfile={}; if [ -f \"$pidfile\" ]; then pid=$(cat \"$pidfile\" "
        "2>/dev/null || true); if [ -n \"$pid\" ] && kill -0 \"$pid\" 2>/dev/null; then echo \"supervisor running "
        "pid=$pid\"; else echo \"stale supervisor pidfile pid=$pid\"; fi; else echo \"not installed\"; fi; if [ -f "
        "\"$childfile\" ]; then child=$(cat \"$childfile\" 2>/dev/null || true); if [ -n \"$child\" ] && kill -0 "
        "\"$child\" 2>/dev/null; then echo \"helper running pid=$child\"; else echo \"stale helper child "
        "pid=$child\"; fi; fi; if [ -f \"$logfile\" ]; then echo \"log=$logfile\"; tail -n 20 \"$logfile\" "
        "2>/dev/null || true; fi",
        f.pidfile, f.childfile, f.logfile, f.scriptfile);
}

std::string host_status_command(std::string_view executable, const config::SocketAddr& tcp) {
    const auto version_command = fmt::format("{} --version 2>/dev/null || true", posix_word(executable));
    return fmt::format(
        "set +e; printf 'remote_binary_version='; {}; printf 'peer_state=\\n'; cat \"$HOME/.kestovarn/peer_state.json\" "
        "2>/dev/null || true; printf '\\n'; printf 'install_report=\\n'; cat \"$HOME/.kestovarn/install_report.json\" "
        "2>/dev/null || true; printf '\\n'; printf 'health=\\n'; cat \"$HOME/.kestovarn/health.json\" 2>/dev/null || "
        "true; printf '\\n'; printf 'launchd_user_status=\\n'; launchctl print gui/$(id -u)/com.kestovarn.helper 2>&1 "
        "|| true; printf 'systemd_user_status=\\n'; systemctl --user status --no-pager kestovarn-helper.service 2>&1 || "
        "true; printf '\\nnohup_status=\\n'; {}",
        version_command, nohup_status_snippet(tcp));
}

std::string host_stop_command(const config::SocketAddr& tcp) {
    return fmt::format("set +e; systemctl --user stop kestovarn-helper.service >/dev/null 2>&1; {}; echo stopped",
                       nohup_stop_snippet(tcp));
}

std::string host_logs_command(const config::SocketAddr& tcp, std::size_t lines) {
    const auto n = std::clamp<std::size_t>(lines, 1, host_logs_max_lines);
    return fmt::format(
        "set +e; logfile={}; journalctl --user -u kestovarn-helper.service -n {} --no-pager 2>/dev/null || true; if [ "
        "-f \"$logfile\" ]; then echo '--- nohup log ---'; tail -n {} \"$logfile\"; else echo \"no nohup log at "
        "$logfile\"; fi",
        helper_files(tcp.port).logfile, n, n);
}

std::string host_clean_command(std::string_view executable, const config::SocketAddr& tcp) {
    const auto f = helper_files(tcp.port);
    const auto pattern = posix_word(std::string(executable) + " node daemon");
    return fmt::format(
        "set +e; {}; for pid in $(pgrep -f {} 2>/dev/null || true); do if [ \"$pid\" != \"$$\" ] && [ \"$pid\" != "
        "\"$PPID\" ]; then kill \"$pid\" >/dev/null 2>&1 || true; fi; done; systemctl --user disable --now "
        "kestovarn-helper.service >/dev/null 2>&1; rm -f ~/.config/systemd/user/kestovarn-helper.service; systemctl "
        "--user daemon-reload >/dev/null 2>&1; rm -f {} {} {} {}; echo cleaned",
        host_stop_command(tcp), pattern, posix_word(executable), f.logfile, f.childfile, f.scriptfile);
}

// The remote_path line echoes the path as one quoted word: exact, and never run.
std::string host_doctor_command(std::string_view executable, const config::SocketAddr& tcp) {
    const auto f = helper_files(tcp.port);
    const auto bin = posix_word(executable);
    return fmt::format(
        "set +e; echo 'kestovarn remote doctor'; echo user=$(id -un 2>/dev/null); echo uid=$(id -u 2>/dev/null); echo "
        "home=$HOME; echo shell=$SHELL; echo path=$PATH; echo uname=$(uname -a 2>/dev/null); echo pid1=$(ps -p 1 -o "
        "comm= 2>/dev/null); echo systemctl=$(command -v systemctl 2>/dev/null); echo nohup=$(command -v nohup "
        "2>/dev/null); echo ss=$(command -v ss 2>/dev/null); echo remote_tcp={}; echo remote_path={}; if [ -x {} ]; "
        "then {} --version 2>/dev/null || true; else echo binary=missing-or-not-executable; fi; echo "
        "remote_path_on_path=$(command -v kestovarn 2>/dev/null || true); echo systemd_user_probe=$(systemctl --user "
        "show-environment >/dev/null 2>&1; echo $?); echo pidfile={}; echo childfile={}; echo logfile={}; echo "
        "scriptfile={}; {}; if command -v ss >/dev/null 2>&1; then ss -ltnp 2>/dev/null | grep ':{} ' || true; fi",
        tcp.to_string(), bin, bin, bin, f.pidfile, f.childfile, f.logfile, f.scriptfile, nohup_status_snippet(tcp),
        tcp.port);
}

}  // namespace kestovarn::deploy
