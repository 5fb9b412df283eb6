// Service-management fixtures: a private dbus-daemon (session or system type, its socket
// in the test directory) and the stand-in systemd manager of systemd_standin.py on it,
// whose call log the tests read. No machine unit directory or bus is touched.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace kestovarn::test {

// One dbus-daemon of `type` ("session" or "system") listening on `{dir}/{type}_bus.sock`;
// every user may connect, own names and send.
class PrivateBus {
public:
    PrivateBus(const std::string& dir, const std::string& type)
        : socket_(dir + "/" + type + "_bus.sock"), config_(dir + "/" + type + "_bus.conf") {
        std::ofstream(config_) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>"
                               << type << "</type><listen>unix:path=" << socket_
                               << "</listen><auth>EXTERNAL</auth>"
                                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        process_ = Process({"dbus-daemon", "--nofork", "--config-file=" + config_}, dir + "/" + type + "_bus.log");
        wait_for_path(socket_);
        ::chmod(socket_.c_str(), 0777);
    }
    std::string address() const { return "unix:path=" + socket_; }
    const std::string& socket() const { return socket_; }

private:
    std::string socket_, config_;
    Process process_;
};

// The stand-in manager on `bus`; `extra` passes --fail METHOD=Error, --no-name, --logind,
// --unit-dir DIR.
class SystemdStandin {
public:
    SystemdStandin(const std::string& dir, const PrivateBus& bus, std::string name, std::vector<std::string> extra = {})
        : log_(dir + "/" + name + "_calls.jsonl") {
        const auto ready = dir + "/" + name + ".ready";
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KVN_SOURCE_DIR) + "/tests/support/systemd_standin.py",
                                         "--address", bus.address(), "--log", log_, "--ready", ready};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = Process(argv, dir + "/" + name + ".log");
        wait_for_path(ready);
    }

    // The logged calls, in order.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);)
            if (auto v = nlohmann::json::parse(line, nullptr, false); !v.is_discarded()) out.push_back(v);
        return out;
    }
    // The method names of the calls, in order, without the property reads.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            auto m = c["method"].get<std::string>();
            if (m != "Get" && m != "GetAll") out.push_back(m);
        }
        return out;
    }
    std::string unit_log() const { return read_file(log_ + ".unit.log"); }
    Process& process() { return process_; }

private:
    std::string log_;
    Process process_;
};

// A path segment a unit may have to carry. systemd starts no program whose path holds a
// quote, a backslash or a control character, however it is quoted; an argument can hold
// anything but a line feed (no line of a unit file can).
struct AwkwardPath {
    const char* name;
    std::string segment;
    bool program;   // a program below it can be started
    bool argument;  // an argument can name it
};
inline const std::vector<AwkwardPath> awkward_paths = {
    {"plain", "plain", true, true},
    {"space", "a b", true, true},
    {"single quote", "o'k", false, true},
    {"double quote", "say \"hi\"", false, true},
    {"percent and a specifier", "100% %h %%", true, true},
    {"dollar", "$HOME ${HOME} $$", true, true},
    {"backslash", "a\\b \\n", false, true},
    {"semicolon", "a ; b", true, true},
    {"non-ASCII", "caf\xc3\xa9 \xe2\x82\xac", true, true},
    {"line feed and EOF", "a\nEOF\nb", false, false},
};

// systemd's own reading of the user unit file `unit` (`systemd-analyze verify`; no manager
// runs, it needs only a runtime directory). Exit status 0 and no line naming the unit
// mean systemd found nothing wrong with it: warnings ("Unbalanced quoting", unknown
// escapes or specifiers) leave the status at 0 but name the unit.
struct UnitVerdict {
    bool clean;
    std::string output;
};
inline UnitVerdict verify_unit(const std::string& unit, const std::string& scratch, bool user = true) {
    const auto runtime = scratch + "/verify-runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::vector<std::string> argv = {"systemd-analyze", "verify"};
    if (user) argv.push_back("--user");
    argv.push_back(unit);
    const auto r = run(argv, std::chrono::seconds(60), "",
                       {{"HOME", scratch}, {"XDG_RUNTIME_DIR", runtime}});
    const auto output = r.out + r.err;
    const auto name = std::filesystem::path(unit).filename().string();
    return {r.exit_code == 0 && output.find(name) == std::string::npos, output};
}

// The stand-in manager's reading of the unit file `unit` (tests/support/unit_command.py):
// {"path", "argv", "env"} of what it would start, or {"refused": why}.
inline nlohmann::json standin_reading(const std::string& unit) {
    const auto r = run({"/usr/bin/python3", std::string(KVN_SOURCE_DIR) + "/tests/support/unit_command.py", unit},
                       std::chrono::seconds(30));
    return nlohmann::json::parse(r.out, nullptr, false);
}

// Runs `script args...` (a POSIX shell script) as root in the private system scope of
// tests/support/system_namespace.sh; the stand-in logs to {dir}/calls.jsonl.
inline RunResult run_in_system_namespace(const std::string& dir, const std::string& script,
                                         std::vector<std::string> args,
                                         std::chrono::milliseconds limit = std::chrono::seconds(200)) {
    const std::string support = std::string(KVN_SOURCE_DIR) + "/tests/support/";
    std::vector<std::string> argv = {"unshare", "-m", "--", "/bin/sh", support + "system_namespace.sh", dir,
                                     support + "systemd_standin.py", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, limit);
}

}  // namespace kestovarn::test
