// A proxy session end to end with the real daemon: `ensure_proxy_session` installs the
// remote node in a fresh local user behind a loopback sshd, starts the reverse-link route,
// proves the remote port by the handoff probe and writes the settings; the remote user's
// shell and Git then reach an origin here through tinyproxy; a repeat is reused, `down`
// restores the remote files.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "common/version.hpp"
#include "peers/peer_fixture.hpp"
#include "session/jsonc.hpp"
#include "support/temporary_user.hpp"

namespace kvn_test {
namespace {

using kestovarn::session::parse_jsonc;

const std::string user_settings = "{\n  // mine\n  \"editor.tabSize\": 2,\n}\n";
const std::string user_env = "export MINE=1\n";

class ProxySession : public SessionPeer {
protected:
    std::unique_ptr<kestovarn::test::Process> tinyproxy;
    int proxy_port = kestovarn::test::free_port();
    kestovarn::test::Origin origin;

    void SetUp() override {
        if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
        RemotePeer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_file(tmp / "tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                               "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                                               "DisableViaHeader Yes\n");
        tinyproxy = std::make_unique<kestovarn::test::Process>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (tmp / "tinyproxy.conf").string()},
            (tmp / "tinyproxy.log").string());
        ASSERT_TRUE(kestovarn::test::wait_for_port(proxy_port));
        fs::create_directories(home / ".vscode-server/data/Machine");
        write_file(home / ".vscode-server/data/Machine/settings.json", user_settings);
        write_file(home / ".vscode-server/server-env-setup", user_env);
        kestovarn::test::run({"chown", "-R", user + ":", home.string()}, 30s);
    }

    json spec(int port, const std::string& workspace = "devbox") const {
        return {{"target", target()},
                {"workspace_id", workspace},
                {"ssh",
                 {{"port", sshd->port()},
                  {"identity", {user_key.private_key.string()}},
                  {"known_hosts", known_hosts.string()}}},
                {"local_proxy", "http://127.0.0.1:" + std::to_string(proxy_port)},
                {"remote_bind", "127.0.0.1"},
                {"remote_port_policy", {{"preferred", port}, {"auto_pick", true}, {"range_size", 3}}},
                {"connect_mode", "auto"},
                {"apply_policy", {{"git_force_override", false}}}};
    }

    // `up` of workspace "devbox" through `local_proxy`, on remote port `port` or one of the next two.
    kestovarn::test::RunResult up_devbox(const std::string& local_proxy, int port) {
        return cli({"up", "--target", target(), "--workspace", "devbox", "--local-proxy", local_proxy, "--remote-port",
                    std::to_string(port), "--remote-port-range-size", "3", "--ssh-port", std::to_string(sshd->port()),
                    "--ssh-identity", user_key.private_key.string(), "--ssh-known-hosts", known_hosts.string(),
                    "--no-git-force-override", "--json"});
    }

    // What the remote login's environment fetches from this side's origin.
    std::string origin_body_as_user() const {
        return as_user(". ~/.vscode-server/server-env-setup; curl -sS --max-time 20 --noproxy '' http://127.0.0.1:" +
                       std::to_string(origin.port()) + "/");
    }

    // The program's own command line against this test's daemon.
    kestovarn::test::RunResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), KVN_BINARY);
        args.push_back("--endpoint");
        args.push_back(endpoint());
        return kestovarn::test::run(args, 120s, {}, {{"HOME", local_home.string()},
                                                     {"KESTOVARN_HOME", (local_home / ".kestovarn").string()}});
    }

    // This node's daemon started over on the same home, logging to `log`.
    void restart_daemon(const std::string& log) {
        daemon.reset();
        daemon = std::make_unique<kestovarn::test::Process>(
            std::vector<std::string>{KVN_BINARY, "node", "daemon", "--control", endpoint(), "--transport",
                                     "127.0.0.1:" + std::to_string(local_transport), "--name", "local"},
            (tmp / log).string(),
            std::map<std::string, std::string>{{"KESTOVARN_HOME", (local_home / ".kestovarn").string()},
                                               {"HOME", local_home.string()},
                                               {"SSH_AUTH_SOCK", ""}});
        eventually([&] { return read_file(tmp / log).find("node daemon started") != std::string::npos; }, 5s);
    }

    // The job once it ends failed with `blocker`, bounded. A failed attempt is `failed` until
    // the old route has stopped and the next candidate's retry record lands, seconds under a
    // sanitizer (the stop waits out the hashing of a large helper image): another blocker ends
    // the wait only when it is still there ten seconds later.
    json wait_for_blocker(const std::string& blocker) {
        json job;
        std::optional<std::chrono::steady_clock::time_point> other_since;
        eventually(
            [&] {
                job = send({{"cmd", "job_status"}, {"id", "proxy:devbox"}})["job"];
                const bool failed = job.is_object() && job["state"] == "failed";
                if (failed && job["blocker"] == blocker) return true;
                const auto now = std::chrono::steady_clock::now();
                if (!failed) other_since.reset();
                else if (!other_since) other_since = now;
                return (other_since && now - *other_since > 10s) || (job.is_object() && job["state"] == "healthy");
            },
            180s);
        if (job.is_object() && job["state"] == "failed" && job["blocker"] == blocker) return job;
        ADD_FAILURE() << "no failure " << blocker << ": " << job.dump(2) << daemon_log();
        return job;
    }

    // The job once it is healthy, or failed for ten seconds on end (a port attempt that
    // fails is `failed` until the next candidate's retry record lands), bounded.
    json wait_for_settled(const std::string& id) {
        json job;
        std::optional<std::chrono::steady_clock::time_point> failed_since;
        const bool settled = eventually(
            [&] {
                job = send({{"cmd", "job_status"}, {"id", id}})["job"];
                if (job.is_object() && job["state"] == "healthy") return true;
                const auto now = std::chrono::steady_clock::now();
                if (!(job.is_object() && job["state"] == "failed")) failed_since.reset();
                else if (!failed_since) failed_since = now;
                return failed_since && now - *failed_since > 10s;
            },
            180s);
        if (!settled) ADD_FAILURE() << "job " << id << " did not settle: " << job.dump() << daemon_log();
        return job;
    }

    // `secret` appears in no view of the daemon's state, in no log here or on the remote host
    // and in no file written there; sessions.json keeps the local proxy URL as it was given.
    void expect_shown_nowhere(const std::string& secret, const std::string& job_id) {
        std::vector<std::pair<std::string, std::string>> views = {
            {"session status", send({{"cmd", "proxy_session_status"}, {"id", job_id}}).dump()},
            {"node status", send({{"cmd", "status"}}).dump()},
            {"route list", send({{"cmd", "route_list"}}).dump()},
            {"job", send({{"cmd", "job_status"}, {"id", job_id}}).dump()},
            {"status", cli({"status", "--json"}).out},
            {"status --workspace", cli({"status", "--workspace", "devbox", "--json"}).out},
            {"events", cli({"events", "--job", job_id, "--json"}).out},
            {"doctor --report", cli({"doctor", "--report", "--json"}).out},
            {"daemon log", daemon_log()},
        };
        for (const auto& root : {home, tmp.path()}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
                const auto& path = it->path();
                // Programs are skipped by size; the proxies' own files hold the password.
                const auto name = path.filename().string();
                if (it->is_regular_file(ec) && it->file_size(ec) < (16u << 20) && name != "sessions.json" &&
                    name.find("tinyproxy") == std::string::npos && name.find("microsocks") == std::string::npos)
                    views.emplace_back(path.string(), read_file(path));
            }
        }
        for (const auto& [name, text] : views) {
            const auto at = text.find(secret);
            EXPECT_EQ(at, std::string::npos) << name << ": " << text.substr(at < 200 ? 0 : at - 200, 400);
        }
        EXPECT_NE(read_file(local_home / ".kestovarn" / "sessions.json").find(secret), std::string::npos);
    }
};
KVN_SUITE_LABELS(ProxySession);

TEST_F(ProxySession, UpReachesAnOriginHereRepeatIsReusedDownRestores) {
    const int port = kestovarn::test::free_port();
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(port)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_EQ(reply["reused_existing"], false);
    EXPECT_EQ(reply["session_id"], "session:devbox");
    auto job = wait_for_job("proxy:devbox");
    ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    const std::string url = job["remote_url"];

    auto status = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}});
    EXPECT_EQ(status["health"], "healthy") << status.dump(2);
    EXPECT_EQ(status["remote_setup"]["state"], "applied");
    EXPECT_EQ(status["remote_setup"]["verified"], true);
    EXPECT_EQ(status["handoff_probe"]["state"], "ready");

    // The remote login's environment reaches this side's origin through the session.
    const auto body = origin_body_as_user();
    EXPECT_EQ(body, "hello\n") << daemon_log();
    EXPECT_EQ(as_user("git config --global --get http.proxy"), url + "\n");

    // After a daemon restart the volatile route is gone: the session waits for a new ensure.
    restart_daemon("daemon2.log");
    auto after = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}});
    EXPECT_EQ(after["job"]["state"], "waiting_retry") << after.dump(2);
    EXPECT_EQ(after["job"]["phase"], "reconciling");
    EXPECT_EQ(after["job"]["blocker"], "route_not_running");
    EXPECT_EQ(after["session"]["route"]["readiness"]["blocker"], "route_not_running");
    EXPECT_EQ(after["health"], "starting");

    // Such a session is not joined: `vscode up` starts it over and it comes up again.
    auto vscode_up = [&] {
        auto r = cli({"vscode", "up", "--target", target(), "--workspace", "devbox", "--local-proxy",
                      "http://127.0.0.1:" + std::to_string(proxy_port), "--remote-port", std::to_string(port),
                      "--remote-port-range-size", "3", "--ssh-port", std::to_string(sshd->port()), "--ssh-identity",
                      user_key.private_key.string(), "--ssh-known-hosts", known_hosts.string(),
                      "--no-git-force-override"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    };
    EXPECT_EQ(vscode_up()["reused_existing"], false);
    ASSERT_EQ(wait_for_job("proxy:devbox")["state"], "healthy") << read_file(tmp / "daemon2.log");


    // A repeat `vscode up` joins the running session; the route is left as it was.
    const auto route_before = send({{"cmd", "route_list"}}).dump();
    auto again = vscode_up();
    EXPECT_EQ(again["reused_existing"], true) << again.dump(2);
    EXPECT_EQ(again["route"]["readiness"]["state"], "reused");
    EXPECT_EQ(send({{"cmd", "route_list"}}).dump(), route_before);

    // Settings re-applied on request.
    auto apply = cli({"vscode", "apply-settings", "--target", target(), "--workspace", "devbox", "--proxy-url", url, "--json"});
    ASSERT_EQ(apply.exit_code, 0) << apply.err;
    auto applied = json::parse(apply.out, nullptr, false);
    EXPECT_EQ(applied["ok"], true) << apply.out;
    EXPECT_EQ(applied["kind"], "vscode_apply_settings");
    EXPECT_EQ(applied["remote_setup"]["state"], "applied");

    auto st = cli({"status", "--workspace", "devbox"});
    EXPECT_EQ(json::parse(st.out, nullptr, false)["health"], "healthy") << st.out;

    auto down_run = cli({"down", "--workspace", "devbox", "--json"});
    ASSERT_EQ(down_run.exit_code, 0) << down_run.err;
    auto down = json::parse(down_run.out, nullptr, false);
    EXPECT_EQ(down["ok"], true) << down_run.out;
    EXPECT_EQ(down["remote_cleanup"]["state"], "cleaned") << down.dump(2);
    EXPECT_EQ(down["job"]["state"], "cancelled");
    EXPECT_EQ(down["session"]["health"], "cancelled");
    EXPECT_EQ(kestovarn::session::parse_jsonc(read_file(home / ".vscode-server/data/Machine/settings.json")),
              kestovarn::session::parse_jsonc(user_settings));
    EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
    EXPECT_EQ(as_user("git config --global --get http.proxy"), "");
}

// The settings.json shapes users have, and their own proxy values in settings.json and Git,
// through `up` and `down`: nothing of theirs is lost, a file that does not parse is never
// rewritten, and `down` gives the files back byte for byte.
struct Shape {
    std::string name;
    std::string settings;
    std::string after;  // when `down` does not give back `settings` itself
    bool own_git = false;
    bool unparsable = false;
};
const Shape shapes[] = {
    {"missing comma",
     "{ \"editor.fontSize\": 16, \"workbench.colorTheme\": \"Solarized Dark\" \"my.importantSetting\": \"keep me\" }", "",
     false, true},
    {"byte order mark", "\xef\xbb\xbf{\n  \"editor.fontSize\": 16,\n  \"my.importantSetting\": \"keep me\"\n}\n", ""},
    {"CRLF", "{\r\n  // mine\r\n  \"editor.fontSize\": 16,\r\n  \"files.eol\": \"\\r\\n\"\r\n}\r\n", ""},
    {"comment only", "{ // c\n}", ""},
    {"empty file", "", "{}\n"},
    {"four spaces, trailing commas",
     "{\n    \"editor.fontSize\": 16,\n    \"terminal.integrated.env.linux\": {\n        \"EDITOR\": \"vim\",\n    },\n}\n", ""},
    {"own proxy values",
     "{\n  \"http.proxy\": \"http://intranet-proxy.example:3128\", // work\n  \"http.proxySupport\": \"on\"\n}\n", "", true},
    {"terminal env string", "{\n  \"terminal.integrated.env.linux\": \"not an object\"\n}\n", ""},
};

class RemoteFileShapes : public ProxySession {
protected:
    void up_and_down(std::span<const Shape> table) {
        as_user("mkdir -p ~/repo && cd ~/repo && git init -q && git config --global user.name Dev");
        const auto settings = home / ".vscode-server/data/Machine/settings.json";
        const auto gitconfig = home / ".gitconfig";
        const auto repo_config = home / "repo/.git/config";
        const auto base_git = read_file(gitconfig), base_repo = read_file(repo_config);
        const std::string own_http = "[http]\n\tproxy = http://intranet-proxy.example:3128\n";
        for (const auto& shape : table) {
            SCOPED_TRACE(shape.name);
            write_file(settings, shape.settings);
            write_file(gitconfig, base_git + (shape.own_git ? own_http : ""));
            write_file(repo_config, base_repo + (shape.own_git ? "[http]\n\tproxy = http://repo-proxy.example:8080\n" : ""));
            kestovarn::test::run({"chown", "-R", user + ":", home.string()}, 30s);
            const auto git_before = read_file(gitconfig), repo_before = read_file(repo_config);

            auto s = spec(kestovarn::test::free_port());
            s["workspace_paths"] = {(home / "repo").string()};
            auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", s}});
            ASSERT_EQ(reply["ok"], true) << reply.dump(2);
            auto job = wait_for_job("proxy:devbox");
            if (shape.unparsable) {
                EXPECT_EQ(job["state"], "failed") << job.dump(2);
                EXPECT_EQ(job["blocker"], "remote_setup_failed");
                EXPECT_THAT(job["last_error"].get<std::string>(),
                            ::testing::HasSubstr("~/.vscode-server/data/Machine/settings.json is not a JSON object with "
                                                 "comments, left unchanged: expected ',' or '}' at line 1, column 67"));
                // The later steps did not run; the route stays up.
                EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
                EXPECT_EQ(read_file(gitconfig), git_before);
                auto status = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}});
                EXPECT_EQ(status["route"]["state"], "running") << status.dump(2);
            } else {
                ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
                const std::string url = job["remote_url"];
                const auto doc = kestovarn::session::parse_jsonc(read_file(settings));
                EXPECT_EQ(doc["http.proxy"], url);
                EXPECT_EQ(doc["terminal.integrated.env.linux"]["HTTP_PROXY"], url);
                const auto user_doc = kestovarn::session::parse_jsonc(shape.settings);
                for (const auto& [key, value] : user_doc.items())
                    if (!key.starts_with("http.proxy") && !key.starts_with("terminal.")) {
                        EXPECT_EQ(doc[key], value) << key;
                    }
                EXPECT_EQ(as_user("git config --global --get-all http.proxy"), url + "\n");
                EXPECT_EQ(as_user("git -C ~/repo config --local --get-all http.proxy"), url + "\n");
            }
            EXPECT_EQ(read_file(settings), shape.unparsable ? shape.settings : read_file(settings));

            auto down = send({{"cmd", "proxy_session_down"}, {"id", "proxy:devbox"}});
            if (shape.unparsable) {
                EXPECT_EQ(down["remote_cleanup"]["state"], "failed") << down.dump(2);
                EXPECT_THAT(down["remote_cleanup"]["last_error"].get<std::string>(),
                            ::testing::StartsWith("~/.vscode-server/data/Machine/settings.json is not a JSON object"));
            } else {
                EXPECT_EQ(down["remote_cleanup"]["state"], "cleaned") << down.dump(2);
            }
            EXPECT_EQ(read_file(settings), shape.after.empty() ? shape.settings : shape.after);
            EXPECT_EQ(read_file(gitconfig), git_before);
            EXPECT_EQ(read_file(repo_config), repo_before);
            EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
            EXPECT_FALSE(fs::exists(home / ".vscode-server/brackwell-user-proxy.json") && !shape.unparsable);
            fs::remove(home / ".vscode-server/brackwell-user-proxy.json");
        }
    }
};
KVN_SUITE_LABELS(RemoteFileShapes);

// Two halves, each its own remote user: every shape is an `up` and a `down`.
TEST_F(RemoteFileShapes, SettingsShapesComeBackAfterUpAndDown) { up_and_down(std::span(shapes).first(4)); }
TEST_F(RemoteFileShapes, OwnProxyValuesAndOtherShapesComeBackAfterUpAndDown) { up_and_down(std::span(shapes).subspan(4)); }

// The files below the remote home as `up` and `down` must leave them: each path with its
// type, a link's target, a file's bytes and mode.
std::map<std::string, std::string> remote_files(const fs::path& home, std::initializer_list<const char*> dirs) {
    std::map<std::string, std::string> out;
    for (const char* d : dirs) {
        std::error_code ec;
        if (!fs::exists(home / d, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(home / d, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto rel = fs::relative(it->path(), home).string();
            if (it->is_symlink(ec)) out[rel] = "link -> " + fs::read_symlink(it->path(), ec).string();
            else if (it->is_directory(ec)) out[rel] = "directory";
            else {
                struct stat st {};
                ::stat(it->path().c_str(), &st);
                out[rel] = fmt::format("file {:o} {}", st.st_mode & 07777, read_file(it->path()));
            }
        }
    }
    return out;
}

// The remote files users have that the writes must not break, through `up` and `down`: links
// into a dotfiles checkout stay links to the same file, a file keeps its own last line feed
// state, comments alone count as no settings, and a full disk fails the step with nothing
// replaced and no empty backup.
struct EdgeShape {
    std::string name;
    std::function<void(const fs::path& home)> make;  // after the fixture's own files
    std::string failure;                              // part of the job's error when `up` fails
    std::map<std::string, std::string> changed;       // files `down` leaves otherwise, and how
};
class RemoteEdgeShapes : public ProxySession {
protected:
    void up_and_down(std::span<const EdgeShape> table) {
        const auto server = home / ".vscode-server";
        for (const auto& shape : table) {
            SCOPED_TRACE(shape.name);
            fs::remove_all(home / "dotfiles");
            fs::create_directories(server / "data/Machine");
            fs::remove(server / "data/Machine/settings.json");  // a link of the row before
            fs::remove(server / "server-env-setup");
            write_file(server / "data/Machine/settings.json", user_settings);
            write_file(server / "server-env-setup", user_env);
            for (const auto& e : fs::directory_iterator(server))
                if (e.path().filename().string().ends_with(".vscode-brackwell.bak")) fs::remove(e.path());
            fs::remove(server / "data/Machine/settings.json.vscode-brackwell.bak");
            shape.make(home);
            // Mode 0600 as the writes leave a file, so that the modes compare.
            kestovarn::test::run({"sh", "-c", "find \"$0/.vscode-server\" \"$0/dotfiles\" -type f -exec chmod 600 {} + 2>/dev/null; true",
                                  home.string()},
                                 30s);
            kestovarn::test::run({"chown", "-R", "-h", user + ":", home.string()}, 30s);
            auto before = remote_files(home, {".vscode-server", "dotfiles"});

            auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(kestovarn::test::free_port())}});
            ASSERT_EQ(reply["ok"], true) << reply.dump(2);
            auto job = wait_for_job("proxy:devbox");
            const auto during = remote_files(home, {".vscode-server", "dotfiles"});
            if (!shape.failure.empty()) {
                EXPECT_EQ(job["state"], "failed") << job.dump(2);
                EXPECT_EQ(job["blocker"], "remote_setup_failed");
                EXPECT_THAT(job["last_error"].get<std::string>() + job.dump(), ::testing::HasSubstr(shape.failure));
                // The daemon's log says why as well.
                const auto log = daemon_log();
                const auto line = log.rfind("remote setup failed job_id=proxy:devbox");
                ASSERT_NE(line, std::string::npos) << log;
                EXPECT_THAT(log.substr(line, log.find('\n', line) - line), ::testing::HasSubstr(shape.failure));
            } else {
                ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
                EXPECT_EQ(parse_jsonc(read_file(server / "data/Machine/settings.json"))["http.proxy"], job["remote_url"]);
                EXPECT_EQ(as_user(". ~/.vscode-server/server-env-setup; printf %s \"$HTTP_PROXY\""),
                          job["remote_url"].get<std::string>());
            }
            // Links are links to the same file; no backup is empty, none is a link.
            for (const auto& [path, what] : before)
                if (what.starts_with("link")) {
                    EXPECT_EQ(during.at(path), what) << path;
                }
            for (const auto& [path, what] : during) {
                if (!path.ends_with(".vscode-brackwell.bak")) continue;
                EXPECT_TRUE(what.starts_with("file")) << path;
                EXPECT_GT(what.size(), std::string("file 600 ").size()) << path << " is empty";
            }

            auto down = send({{"cmd", "proxy_session_down"}, {"id", "proxy:devbox"}});
            EXPECT_EQ(down["remote_cleanup"]["state"], "cleaned") << down.dump(2);
            auto after = remote_files(home, {".vscode-server", "dotfiles"});
            std::erase_if(after, [](const auto& e) { return e.first.ends_with(".vscode-brackwell.bak"); });
            std::erase_if(before, [](const auto& e) { return e.first.ends_with(".vscode-brackwell.bak"); });
            for (const auto& [path, what] : shape.changed) before[path] = what;
            EXPECT_EQ(after, before);
            unmount();
        }
    }
    void unmount() { kestovarn::test::run({"sh", "-c", "! mountpoint -q \"$0\" || umount -l \"$0\"", (home / ".vscode-server").string()}, 30s); }
    void TearDown() override {
        if (!home.empty()) unmount();
        ProxySession::TearDown();
    }
};

// A tmpfs of its own at ~/.vscode-server holding the user's files, with `free_pages` pages
// of 4 KiB left.
void full_server_dir(const fs::path& home, int free_pages) {
    const auto server = home / ".vscode-server";
    fs::remove_all(server);
    fs::create_directories(server);
    ASSERT_EQ(kestovarn::test::run({"mount", "-t", "tmpfs", "-o", "size=128k,mode=0755", "kvn-full", server.string()}, 30s)
                  .exit_code,
              0);
    fs::create_directories(server / "data/Machine");
    write_file(server / "data/Machine/settings.json", user_settings);
    write_file(server / "server-env-setup", user_env);
    kestovarn::test::run({"sh", "-c", "dd if=/dev/zero of=\"$0\" bs=4096 2>/dev/null; truncate -s -" +
                                          std::to_string(free_pages * 4096) + " \"$0\"",
                          (server / "filler").string()},
                         30s);
}

const EdgeShape edge_shapes[] = {
    {"symlinked settings.json",
     [](const fs::path& home) {
         fs::create_directories(home / "dotfiles/vscode");
         fs::rename(home / ".vscode-server/data/Machine/settings.json", home / "dotfiles/vscode/settings.json");
         fs::create_symlink("../../../dotfiles/vscode/settings.json", home / ".vscode-server/data/Machine/settings.json");
     },
     "",
     {}},
    {"symlinked server-env-setup",
     [](const fs::path& home) {
         fs::create_directories(home / "dotfiles");
         fs::rename(home / ".vscode-server/server-env-setup", home / "dotfiles/server-env");
         fs::create_symlink(home / "dotfiles/server-env", home / ".vscode-server/server-env-setup");
     },
     "",
     {}},
    {"server-env-setup without a final line feed",
     [](const fs::path& home) { write_file(home / ".vscode-server/server-env-setup", "export MINE=1\nexport LAST=2"); }, "",
     {}},
    {"comment-only settings.json",
     [](const fs::path& home) { write_file(home / ".vscode-server/data/Machine/settings.json", "// nothing here yet\n"); },
     "",
     {{".vscode-server/data/Machine/settings.json", "file 600 // nothing here yet\n{}\n"}}},
    {"full disk", [](const fs::path& home) { full_server_dir(home, 0); }, "No space left on device", {}},
    {"a few KiB free", [](const fs::path& home) { full_server_dir(home, 2); }, "backup to", {}},
};

KVN_SUITE_LABELS(RemoteEdgeShapes);

TEST_F(RemoteEdgeShapes, LinksAndLineEndsComeBackAfterUpAndDown) { up_and_down(std::span(edge_shapes).first(4)); }
TEST_F(RemoteEdgeShapes, AFullDiskReplacesNothing) { up_and_down(std::span(edge_shapes).subspan(4)); }

// `down` on a server directory out of inodes: the reply keeps its top message, and the
// daemon's log says why, the remote shell's own words included.
TEST_F(RemoteEdgeShapes, DownOutOfInodesLogsWhy) {
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(kestovarn::test::free_port())}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    ASSERT_EQ(wait_for_job("proxy:devbox")["state"], "healthy") << daemon_log();

    // The same files on a tmpfs of their own whose every inode is taken.
    const auto server = home / ".vscode-server";
    const auto kept = tmp / "server-files";
    ASSERT_EQ(kestovarn::test::run({"cp", "-a", server.string(), kept.string()}, 30s).exit_code, 0);
    ASSERT_EQ(kestovarn::test::run({"mount", "-t", "tmpfs", "-o",
                                    "size=1m,nr_inodes=32,mode=0755,uid=" + std::to_string(uid), "kvn-inodes",
                                    server.string()},
                                   30s)
                  .exit_code,
              0);
    ASSERT_EQ(kestovarn::test::run({"cp", "-a", kept.string() + "/.", server.string()}, 30s).exit_code, 0);
    int fillers = 0;
    while (fillers < 64 && ::mknod((server / ("f" + std::to_string(fillers))).c_str(), S_IFREG | 0600, 0) == 0) ++fillers;
    ASSERT_LT(fillers, 64);
    ASSERT_EQ(errno, ENOSPC);

    auto down = send({{"cmd", "proxy_session_down"}, {"id", "proxy:devbox"}});
    EXPECT_EQ(down["remote_cleanup"]["state"], "failed") << down.dump(2);
    EXPECT_EQ(down["remote_cleanup"]["last_error"], "write remote VS Code machine settings failed") << down.dump(2);
    const auto log = daemon_log();
    const auto line = log.find("proxy session remote cleanup failed");
    ASSERT_NE(line, std::string::npos) << log;
    const auto end = log.find('\n', line);
    EXPECT_THAT(log.substr(line, end - line),
                ::testing::AllOf(::testing::HasSubstr("write remote VS Code machine settings failed: remote command "
                                                      "exited with status 1: mktemp: "),
                                 ::testing::HasSubstr("No space left on device")));
}

// Two workspaces on one host: both come up, the second on the next port; `down` of either
// leaves the other working with its settings in place, and the last `down` gives the user's
// files back.
TEST_F(ProxySession, TwoWorkspacesOnOneHostKeepEachOthersSettings) {
    const auto settings = home / ".vscode-server/data/Machine/settings.json";
    const auto gitconfig_before = read_file(home / ".gitconfig");
    const int port = kestovarn::test::free_port();
    auto up = [&](const std::string& workspace) {
        auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(port, workspace)}});
        EXPECT_EQ(reply["ok"], true) << reply.dump(2);
        auto job = wait_for_settled("proxy:" + workspace);
        EXPECT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
        return job["remote_url"].is_string() ? job["remote_url"].get<std::string>() : std::string();
    };
    // What the remote files say, and that the remote shell reaches the origin through them.
    auto expect_remote_uses = [&](const std::string& url, const std::string& workspace) {
        EXPECT_EQ(kestovarn::session::parse_jsonc(read_file(settings))["http.proxy"], url);
        EXPECT_EQ(as_user(". ~/.vscode-server/server-env-setup; printf %s \"$HTTP_PROXY\""), url);
        EXPECT_EQ(as_user("git config --global --get-all http.proxy"), url + "\n");
        const auto body = origin_body_as_user();
        EXPECT_EQ(body, "hello\n") << daemon_log();
        auto status = send({{"cmd", "proxy_session_status"}, {"id", "proxy:" + workspace}});
        EXPECT_EQ(status["health"], "healthy") << status.dump(2);
        EXPECT_EQ(status["remote_setup"]["state"], "applied");
    };
    auto down = [&](const std::string& workspace) {
        auto reply = send({{"cmd", "proxy_session_down"}, {"id", "proxy:" + workspace}});
        EXPECT_EQ(reply["remote_cleanup"]["state"], "cleaned") << reply.dump(2);
    };

    const auto url1 = up("w1");
    // The second takes the next port without passing through `failed` (a script polling its
    // status would stop there).
    auto reply2 = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(port, "w2")}});
    ASSERT_EQ(reply2["ok"], true) << reply2.dump(2);
    std::vector<std::string> seen;
    json job2;
    eventually(
        [&] {
            job2 = send({{"cmd", "job_status"}, {"id", "proxy:w2"}})["job"];
            const auto word = job2.is_object() ? job2.value("state", "") : std::string();
            if (seen.empty() || seen.back() != word) seen.push_back(word);
            return word == "healthy" || word == "failed";
        },
        60s);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "failed"), 0) << job2.dump(2);
    const auto url2 = up("w2");
    EXPECT_NE(url1, url2);
    EXPECT_EQ(url2, "http://127.0.0.1:" + std::to_string(port + 1));
    expect_remote_uses(url2, "w2");
    down("w2");
    expect_remote_uses(url1, "w1");

    EXPECT_EQ(up("w2"), url2);
    down("w1");
    expect_remote_uses(url2, "w2");
    down("w2");
    EXPECT_EQ(read_file(settings), user_settings);
    EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
    EXPECT_EQ(read_file(home / ".gitconfig"), gitconfig_before);
    EXPECT_FALSE(fs::exists(home / ".vscode-server/brackwell-user-proxy.json"));
}

TEST_F(ProxySession, AHeldRemotePortMovesTheSessionUp) {
    const int held = kestovarn::test::free_port();
    kestovarn::test::Process squatter({"python3", "-c",
                                       "import socket\ns=socket.socket()\ns.bind(('127.0.0.1'," + std::to_string(held) +
                                           "))\ns.listen(8)\nc=[]\nwhile True: c.append(s.accept())"},
                                      (tmp / "squatter.log").string());
    ASSERT_TRUE(kestovarn::test::wait_for_port(held));
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(held)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    // The failed attempt on the held port is recorded before the next port is tried.
    json job;
    kestovarn::test::eventually(
        [&] {
            job = send({{"cmd", "job_status"}, {"id", "proxy:devbox"}})["job"];
            return job["state"] == "healthy";
        },
        120s);
    ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    auto status = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}});
    const int port = status["session"]["remote_port"];
    EXPECT_GT(port, held);
    EXPECT_LE(port, held + 2);
    EXPECT_EQ(status["session"]["remote_url"], "http://127.0.0.1:" + std::to_string(port));
    const auto ev = events("proxy:devbox");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "remote port conflict detected; trying next candidate"), ev.end());
}

// A python process holding `ports` on 127.0.0.1, accepting and never answering.
std::unique_ptr<kestovarn::test::Process> hold_ports(const std::vector<int>& ports, const fs::path& log) {
    std::string list;
    for (const int p : ports) list += std::to_string(p) + ",";
    auto p = std::make_unique<kestovarn::test::Process>(
        std::vector<std::string>{"python3", "-c",
                                 "import socket,select\nss=[]\nfor p in [" + list +
                                     "]:\n s=socket.socket();s.bind(('127.0.0.1',p));s.listen(8);ss.append(s)\nc=[]\n"
                                     "while True:\n r,_,_=select.select(ss,[],[])\n for s in r: c.append(s.accept())"},
        log.string());
    for (const int port : ports)
        if (!kestovarn::test::wait_for_port(port)) return nullptr;
    return p;
}

TEST_F(ProxySession, EveryCandidatePortHeldExhaustsTheRange) {
    // Three consecutive free ports, the whole candidate range.
    int first = 0;
    std::unique_ptr<kestovarn::test::Process> squatter;
    for (int attempt = 0; attempt < 20 && !squatter; ++attempt) {
        first = kestovarn::test::free_port();
        if (first > 65533) continue;
        squatter = hold_ports({first, first + 1, first + 2}, tmp / ("squatter" + std::to_string(attempt) + ".log"));
    }
    if (!squatter) GTEST_SKIP() << "no run of three free ports";
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(first)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    auto job = wait_for_blocker("remote_port_range_exhausted");
    EXPECT_EQ(job["state"], "failed") << job.dump(2) << daemon_log();
    EXPECT_THAT(job["last_error"].get<std::string>(),
                ::testing::StartsWith(fmt::format("remote port range {}-{} exhausted after 3 attempts; last failure on {}:",
                                                  first, first + 2, first + 2)));
    EXPECT_EQ(job["next_action"], "choose another remote port or increase remote port range size");
    EXPECT_EQ(job["recovery_attempts"], 2);
    const auto ev = events("proxy:devbox");
    EXPECT_EQ(ev.back(), "remote port range exhausted");
    // Nothing was written for a session that never came up.
    EXPECT_EQ(read_file(home / ".vscode-server/data/Machine/settings.json"), user_settings);
    EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
    EXPECT_EQ(as_user("git config --global --get http.proxy"), "");
}

TEST_F(ProxySession, UnwritableRemoteSettingsFailKeepingTheUsersFiles) {
    const auto machine = home / ".vscode-server/data/Machine";
    fs::permissions(machine, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(kestovarn::test::free_port())}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    auto job = wait_for_blocker("remote_setup_failed");
    EXPECT_EQ(job["next_action"], "rerun_apply_remote_settings") << job.dump(2) << daemon_log();
    EXPECT_FALSE(job["last_error"].get<std::string>().empty());
    const auto ev = events("proxy:devbox");
    EXPECT_EQ(ev.back(), "remote settings failed");
    auto status = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}});
    EXPECT_EQ(status["remote_setup"]["state"], "failed") << status.dump(2);
    EXPECT_FALSE(status["remote_setup"]["last_error"].is_null());
    // What the user wrote is still there.
    EXPECT_EQ(read_file(machine / "settings.json"), user_settings);
    EXPECT_NE(read_file(home / ".vscode-server/server-env-setup").find(user_env), std::string::npos);
    fs::permissions(machine, fs::perms::owner_all, fs::perm_options::add);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Resident size of a process, KiB.
std::size_t resident_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// A host whose login floods or never answers fails the step at hand with its own error;
// the daemon's memory stays bounded, it answers, its running route stays up, and `down`
// answers in time with what became of the remote cleanup.
TEST_F(ProxySession, AHostThatFloodsOrStallsFailsItsStepAndTheDaemonRunsOn) {
    const int port = kestovarn::test::free_port();
    ASSERT_EQ(send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(port)}})["ok"], true);
    ASSERT_EQ(wait_for_job("proxy:devbox")["state"], "healthy") << daemon_log();
    const auto routes = send({{"cmd", "route_list"}}).dump();

    // A remote file larger than the bound is not read, and nothing is written.
    const auto settings = home / ".vscode-server/data/Machine/settings.json";
    const std::string huge = "{\"big\": \"" + std::string(17u << 20, 'x') + "\"}\n";
    const auto backup = settings.string() + ".vscode-brackwell.bak";
    const auto backup_before = read_file(backup);
    write_file(settings, huge);
    auto apply = cli({"vscode", "apply-settings", "--target", target(), "--workspace", "devbox", "--proxy-url",
                      "http://127.0.0.1:" + std::to_string(port), "--json"});
    EXPECT_GT(occurrences(apply.out + apply.err + daemon_log(), "remote command output exceeded 16777216 bytes on stdout"), 0u)
        << apply.out << apply.err;
    EXPECT_TRUE(read_file(settings) == huge);
    EXPECT_TRUE(read_file(backup) == backup_before);
    write_file(settings, user_settings);

    const auto force = [&](const std::string& command) {
        write_file(sshd_dir / "authorized_keys", "command=\"" + command + "\" " + user_key.public_line + "\n");
    };
    const struct {
        const char* command;
        const char* workspace;
        const char* error;
    } cases[] = {
        {"yes kestovarn-garbage-line", "flood", "remote command output exceeded 16777216 bytes on stdout"},
        {"cat /dev/urandom", "binary", "remote command output exceeded 16777216 bytes on stdout"},
        {"sleep 600", "silent", "remote command did not finish within 60s"},
    };
    // Against what it held before the first flood: a sanitized build's daemon starts near 1 GB.
    const auto resident_before = resident_kib(daemon->pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        force(c.command);
        const auto id = std::string("proxy:") + c.workspace;
        const auto seen = occurrences(daemon_log(), c.error);
        ASSERT_EQ(send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(kestovarn::test::free_port(), c.workspace)}})["ok"],
                  true);
        const auto job = wait_for_job(id);
        EXPECT_EQ(job["state"], "failed") << job.dump(2);
        EXPECT_GT(occurrences(daemon_log(), c.error), seen) << job.dump(2) << daemon_log();
        EXPECT_LT(resident_kib(daemon->pid()), resident_before + (256u << 10));
        EXPECT_EQ(send({{"cmd", "status"}}).value("ok", false), true);
        EXPECT_EQ(send({{"cmd", "route_list"}}).dump(), routes);
    }

    // `down` with a silent host: the answer comes from the daemon and names the cleanup's limit.
    auto down_run = cli({"down", "--workspace", "devbox", "--json"});
    ASSERT_EQ(down_run.exit_code, 0) << down_run.out << down_run.err;
    const auto down = json::parse(down_run.out, nullptr, false);
    EXPECT_EQ(down["kind"], "proxy_session_down") << down_run.out;
    EXPECT_EQ(down["remote_cleanup"]["state"], "failed") << down.dump(2);
    EXPECT_EQ(down["remote_cleanup"]["last_error"], "remote cleanup did not finish within 20s") << down.dump(2);
    EXPECT_EQ(down["session"]["health"], "cancelled");
}

TEST_F(ProxySession, UpThroughASocks5hLocalProxyReachesAnOriginHere) {
    if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
    const int socks_port = kestovarn::test::free_port();
    kestovarn::test::Process microsocks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                                        (tmp / "microsocks.log").string());
    ASSERT_TRUE(kestovarn::test::wait_for_port(socks_port));
    const int port = kestovarn::test::free_port();
    auto up = up_devbox("socks5h://127.0.0.1:" + std::to_string(socks_port), port);
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    auto job = wait_for_job("proxy:devbox");
    ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    const auto body = origin_body_as_user();
    EXPECT_EQ(body, "hello\n") << daemon_log();
    auto down = cli({"down", "--workspace", "devbox", "--json"});
    EXPECT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
}

// A login whose start-up file prints and reads standard input (bash reads ~/.bashrc for the
// commands sshd runs): `up` installs the node, comes up healthy over the reverse bridge and
// the remote login reaches this side's origin.
TEST_F(ProxySession, UpThroughALoginWhoseStartUpPrintsAndReadsComesUpHealthy) {
    kestovarn::test::run({"usermod", "-s", "/bin/bash", user}, 30s);
    write_file(home / ".bashrc", "echo \"Welcome to devbox\"\nread -t 1 x\n");
    kestovarn::test::run({"chown", user + ":", (home / ".bashrc").string()}, 10s);
    const int port = kestovarn::test::free_port();
    auto up = up_devbox("http://127.0.0.1:" + std::to_string(proxy_port), port);
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err << daemon_log();
    auto job = wait_for_job("proxy:devbox");
    ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    const auto body = origin_body_as_user();
    EXPECT_EQ(body, "hello\n") << daemon_log();
    auto down = cli({"down", "--workspace", "devbox", "--json"});
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
}

// Every SSH session a daemon operation opens ends with it: after each reply the daemon's
// descriptors and the sshd's connections come back to where they were (the running route
// holds its own), however often the operation repeats.
TEST_F(ProxySession, RepeatedOperationsGiveBackEveryDescriptorAndConnection) {
    namespace t = kestovarn::test;
    constexpr auto settle = 5s;
    const int port = t::free_port();
    const int pid = daemon->pid();
    const auto fds = [&] { return t::descriptor_count(pid); };
    const auto connections = [&] { return t::open_tcp_connections(sshd->port(), t::TcpSide::server, sshd->processes()); };
    const auto up = [&] {
        auto r = up_devbox("http://127.0.0.1:" + std::to_string(proxy_port), port);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        ASSERT_EQ(wait_for_job("proxy:devbox")["state"], "healthy") << daemon_log();
    };
    const auto down = [&] {
        auto r = cli({"down", "--workspace", "devbox", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    };
    // The first cycle installs the remote node and starts what lives as long as the daemon.
    up();
    down();
    const int idle_fds = t::settles_to(fds, 0, 200ms);
    ASSERT_EQ(t::settles_to(connections, 0, settle), 0) << "after the first down";

    for (int i = 0; i < 3; ++i) {
        up();
        down();
        EXPECT_LE(t::settles_to(fds, idle_fds, settle), idle_fds) << "down+up " << i;
        EXPECT_EQ(t::settles_to(connections, 0, settle), 0) << "down+up " << i;
    }

    up();
    const std::string url = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}})["job"]["remote_url"];
    // The route's own session stays; the first apply may open what the route keeps.
    struct Case {
        const char* name;
        std::function<void()> op;
    } cases[] = {
        {"apply-settings",
         [&] {
             auto r = cli({"vscode", "apply-settings", "--target", target(), "--workspace", "devbox", "--proxy-url", url,
                           "--json"});
             EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
         }},
        {"peer-check-version",
         [&] {
             const auto reply = send({{"cmd", "peer_check_version"},
                                      {"bootstrap", bootstrap(std::nullopt, false, user_key.private_key)}});
             EXPECT_EQ(reply["kind"], "peer_version_check") << reply.dump(2);
         }},
    };
    const int up_fds = t::settles_to(fds, 0, 200ms);
    const int up_connections = connections();
    for (auto& c : cases) {
        for (int i = 0; i < 5; ++i) {
            c.op();
            EXPECT_LE(t::settles_to(fds, up_fds, settle), up_fds) << c.name << " " << i;
            EXPECT_LE(t::settles_to(connections, up_connections, settle), up_connections) << c.name << " " << i;
        }
    }
    down();
    EXPECT_EQ(t::settles_to(connections, 0, settle), 0) << "after the last down";
}

TEST_F(ProxySession, InvalidLocalProxyFailsWithoutContactingTheHost) {
    auto s = spec(kestovarn::test::free_port());
    s["local_proxy"] = "127.0.0.1:3128";
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", s}});
    ASSERT_EQ(reply["ok"], true);
    auto job = wait_for_job("proxy:devbox");
    EXPECT_EQ(job["state"], "failed");
    EXPECT_EQ(job["blocker"], "invalid_local_proxy");
    EXPECT_EQ(job["last_error"], "local proxy URL must include a scheme");
    const auto ev = events("proxy:devbox");
    EXPECT_EQ(ev.back(), "proxy session validation failed");
    EXPECT_TRUE(user_processes("node daemon").empty());
}

// The local proxy is asked before anything else depends on it: one that does not answer its
// own protocol, or answers asking for credentials, fails the job before any remote host is
// contacted, and `down` of such a session stops cleanly.
TEST_F(ProxySession, ALocalProxyThatCannotServeFailsBeforeTheHost) {
    const int auth_port = kestovarn::test::free_port();
    write_file(tmp / "tinyproxy-auth.conf", "Port " + std::to_string(auth_port) +
                                                "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                                                "BasicAuth kvuser s3cr3t\n");
    kestovarn::test::Process auth_proxy({"/usr/bin/tinyproxy", "-d", "-c", (tmp / "tinyproxy-auth.conf").string()},
                                        (tmp / "tinyproxy-auth.log").string());
    ASSERT_TRUE(kestovarn::test::wait_for_port(auth_port));
    std::unique_ptr<kestovarn::test::Process> socks;
    const int socks_port = kestovarn::test::free_port();
    if (::access("/usr/bin/microsocks", X_OK) == 0) {
        socks = std::make_unique<kestovarn::test::Process>(
            std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u",
                                     "kvuser", "-P", "s3cr3t"},
            (tmp / "microsocks.log").string());
        ASSERT_TRUE(kestovarn::test::wait_for_port(socks_port));
    }
    const auto closed = std::to_string(kestovarn::test::free_port());
    const auto proxy = std::to_string(proxy_port);
    const std::string auth_error = "local proxy requires authentication; kestovarn connects without credentials";
    struct Case {
        std::string name;
        std::string url;
        std::string shown;  // the URL as the next action names it
        std::string blocker;
        std::string error;  // the start of last_error
        bool stop_proxy = false;
    };
    std::vector<Case> cases = {
        {"nothing listening", "http://127.0.0.1:" + closed, "http://127.0.0.1:" + closed, "local_proxy_unreachable",
         "failed to connect 127.0.0.1:" + closed},
        {"nothing listening, socks5h", "socks5h://kvuser:s3cr3t@127.0.0.1:" + closed,
         "socks5h://<redacted>@127.0.0.1:" + closed, "local_proxy_unreachable", "failed to connect 127.0.0.1:" + closed},
        {"HTTP proxy asking for credentials", "http://kvuser:s3cr3t@127.0.0.1:" + std::to_string(auth_port),
         "http://<redacted>@127.0.0.1:" + std::to_string(auth_port), "local_proxy_requires_auth", auth_error},
        {"stopped proxy", "http://127.0.0.1:" + proxy, "http://127.0.0.1:" + proxy, "local_proxy_unreachable",
         "local proxy at 127.0.0.1:" + proxy + " did not answer within 5s", true},
    };
    if (socks)
        cases.push_back({"SOCKS5 proxy asking for credentials",
                         "socks5h://kvuser:s3cr3t@127.0.0.1:" + std::to_string(socks_port),
                         "socks5h://<redacted>@127.0.0.1:" + std::to_string(socks_port), "local_proxy_requires_auth",
                         auth_error});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = events("proxy:devbox").size();
        if (c.stop_proxy) ::kill(tinyproxy->pid(), SIGSTOP);
        auto s = spec(kestovarn::test::free_port());
        s["local_proxy"] = c.url;
        ASSERT_EQ(send({{"cmd", "ensure_proxy_session"}, {"proxy_session", s}})["ok"], true);
        auto job = wait_for_job("proxy:devbox");
        if (c.stop_proxy) ::kill(tinyproxy->pid(), SIGCONT);
        EXPECT_EQ(job["state"], "failed") << job.dump(2) << daemon_log();
        EXPECT_EQ(job["phase"], "failed");
        EXPECT_EQ(job["blocker"], c.blocker);
        EXPECT_THAT(job["last_error"].get<std::string>(), ::testing::StartsWith(c.error));
        EXPECT_EQ(job["next_action"], "start the local proxy at " + c.shown + " or pass another --local-proxy");
        const auto ev = events_since("proxy:devbox", before);
        EXPECT_THAT(ev, ::testing::ElementsAre("proxy session accepted", "resolved proxy session target",
                                               "validated local proxy URL", "local proxy check failed"));
        auto status = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}});
        EXPECT_EQ(status["health"], "failed");
        EXPECT_EQ(status["session"]["blocker"], c.blocker);
        EXPECT_EQ(status["session"]["local_proxy"], c.shown);
        EXPECT_TRUE(user_processes("node daemon").empty());
    }
    expect_shown_nowhere("s3cr3t", "proxy:devbox");

    // The route of a session that never came up is not running: `down` still stops it, and
    // leaves the user's files, which hold nothing of the program's, untouched.
    struct Facts {
        ino_t inode;
        unsigned mode;
        std::string text;
        bool operator==(const Facts&) const = default;
    };
    auto facts_of = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return Facts{st.st_ino, static_cast<unsigned>(st.st_mode & 07777), read_file(p)};
    };
    const auto env = home / ".vscode-server/server-env-setup", settings = home / ".vscode-server/data/Machine/settings.json";
    ::chmod(env.c_str(), 0644);
    ::chmod(settings.c_str(), 0644);
    const auto env_before = facts_of(env), settings_before = facts_of(settings);
    auto down_run = cli({"down", "--workspace", "devbox", "--json"});
    ASSERT_EQ(down_run.exit_code, 0) << down_run.err;
    auto down = json::parse(down_run.out, nullptr, false);
    EXPECT_EQ(down["ok"], true) << down_run.out;
    EXPECT_EQ(down["job"]["state"], "cancelled");
    EXPECT_EQ(down["session"]["health"], "cancelled");
    EXPECT_FALSE(down["session"].contains("last_error")) << down.dump(2);
    EXPECT_EQ(down["remote_cleanup"]["state"], "cleaned") << down.dump(2);
    EXPECT_TRUE(facts_of(env) == env_before) << facts_of(env).mode << " " << facts_of(env).text;
    EXPECT_TRUE(facts_of(settings) == settings_before);
}

// Credentials written in the local proxy URL (a proxy that does not ask for them) stay in
// sessions.json alone; after a daemon restart `down` stops the session that lost its route.
TEST_F(ProxySession, LocalProxyCredentialsAreShownNowhereAndDownAfterARestartStops) {
    auto s = spec(kestovarn::test::free_port());
    s["local_proxy"] = "http://kvuser:s3cr3t@127.0.0.1:" + std::to_string(proxy_port);
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", s}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_EQ(reply["spec"]["local_proxy"], "http://<redacted>@127.0.0.1:" + std::to_string(proxy_port));
    EXPECT_EQ(reply.dump().find("s3cr3t"), std::string::npos) << reply.dump(2);
    ASSERT_EQ(wait_for_job("proxy:devbox")["state"], "healthy") << daemon_log();
    const auto body = origin_body_as_user();
    EXPECT_EQ(body, "hello\n") << daemon_log();
    expect_shown_nowhere("s3cr3t", "proxy:devbox");

    restart_daemon("daemon2.log");
    auto down_run = cli({"down", "--workspace", "devbox", "--json"});
    ASSERT_EQ(down_run.exit_code, 0) << down_run.err;
    auto down = json::parse(down_run.out, nullptr, false);
    EXPECT_EQ(down["ok"], true) << down_run.out;
    EXPECT_EQ(down["remote_cleanup"]["state"], "cleaned") << down.dump(2);
    EXPECT_EQ(down["session"]["health"], "cancelled");
    EXPECT_EQ(down.dump().find("s3cr3t"), std::string::npos) << down.dump(2);
    EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
    EXPECT_EQ(read_file(tmp / "daemon2.log").find("s3cr3t"), std::string::npos);
}

// The target's SSH settings in its profile, as `vscode apply-settings` without a stored
// session reaches the host.
class ProxySessionByProfile : public ProxySession {
protected:
    std::optional<kestovarn::config::ConfigFile> initial_config() const override {
        auto config = SessionPeer::initial_config();
        auto& profile = config->profiles[target()];
        profile.port = static_cast<std::uint16_t>(sshd->port());
        profile.identity = {user_key.private_key};
        profile.known_hosts = known_hosts;
        return config;
    }
};
KVN_SUITE_LABELS(ProxySessionByProfile);

// A session first made by `vscode apply-settings` is the workspace's session: its status,
// a later apply by id alone, a repeated `up` and `down` all find it.
TEST_F(ProxySessionByProfile, ASessionMadeByApplySettingsIsFoundAgain) {
    // A remote port that answers, but not as this program's proxy (sshd): the probe fails at once.
    const auto url = "http://127.0.0.1:" + std::to_string(sshd->port());
    auto first = send({{"cmd", "apply_remote_settings"}, {"alias", target()}, {"id", "WS One"}, {"remote_url", url}});
    EXPECT_EQ(first["kind"], "vscode_apply_settings") << first.dump(2);
    EXPECT_EQ(first["job"]["id"], "apply-settings:ws-one");
    const int port = kestovarn::test::free_port();

    auto s = spec(port);
    s["workspace_id"] = "WS One";
    auto up = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", s}});
    ASSERT_EQ(up["ok"], true) << up.dump(2);
    ASSERT_EQ(wait_for_job("proxy:ws-one")["state"], "healthy") << daemon_log();
    auto status = send({{"cmd", "proxy_session_status"}, {"id", "proxy:ws-one"}});
    ASSERT_TRUE(status["session"].is_object()) << status.dump(2);
    EXPECT_EQ(status["session"]["session_id"], "session:ws-one");
    EXPECT_EQ(status["session"]["job_id"], "apply-settings:ws-one");
    EXPECT_EQ(status["remote_setup"]["state"], "applied");

    EXPECT_EQ(send({{"cmd", "ensure_proxy_session"}, {"proxy_session", s}})["reused_existing"], true);

    auto again = send({{"cmd", "apply_remote_settings"}, {"id", "WS One"}});
    EXPECT_EQ(again["ok"], true) << again.dump(2) << daemon_log();
    EXPECT_EQ(again["session"]["job_id"], "apply-settings:ws-one");

    // `down` stops the workspace's session and its ensure job.
    auto down_run = cli({"down", "--workspace", "WS One", "--json"});
    ASSERT_EQ(down_run.exit_code, 0) << down_run.err;
    auto down = json::parse(down_run.out, nullptr, false);
    EXPECT_EQ(down["ok"], true) << down_run.out;
    EXPECT_EQ(down["job"]["id"], "proxy:ws-one");
    auto after = send({{"cmd", "proxy_session_status"}, {"id", "proxy:ws-one"}});
    EXPECT_EQ(after["job"]["state"], "cancelled") << after.dump(2);
    EXPECT_EQ(after["health"], "cancelled");
    EXPECT_EQ(read_file(home / ".vscode-server/server-env-setup"), user_env);
}

// A session over a direct link (this daemon's transport is reachable from elsewhere) whose
// remote node answers every route start with its own route conflict: the remote's route is
// not this daemon's to stop, so the job ends with the user's way out and no local retry.
class DirectLinkSession : public ProxySession {
protected:
    fs::path node = staging / "conflicting-node";

    std::optional<kestovarn::config::ConfigFile> initial_config() const override {
        auto config = SessionPeer::initial_config();
        config->profiles[target()].remote_path = node.string();
        config->daemon.transport_listen =
            kestovarn::config::SocketAddr::parse("0.0.0.0:" + std::to_string(local_transport));
        // The stand-in node's token, recorded under another alias, so that it is adopted.
        auto& known = config->peers["known-node"];
        known.node_id = "conflicting";
        known.token = "recorded-token";
        return config;
    }
};
KVN_SUITE_LABELS(DirectLinkSession);

TEST_F(DirectLinkSession, ARemoteRouteConflictEndsWithTheUsersNextStepAndNoLocalRetry) {
    // A current node of the login user that accepts the token check and refuses every route.
    write_file(node, "#!/bin/sh\ncase \"$*\" in\n"
                     "  *descriptor*) echo '{\"ok\":true,\"version\":\"" + std::string(kestovarn::common::version) +
                         "\",\"features\":[\"channel-token-v1\"],\"node_id\":\"conflicting\",\"os_user\":\"" +
                         user + "\"}' ;;\n"
                         "  *\\ send) cat >/dev/null; echo '{\"ok\":true}' ;;\n"
                         "  *) echo '{\"ok\":false,\"code\":\"request_failed\","
                         "\"error\":\"route v3-devbox is already running with a different spec\"}' ;;\n"
                         "esac\n");
    ::chmod(node.c_str(), 0755);
    auto s = spec(kestovarn::test::free_port());
    s["connect_mode"] = "direct";
    s["remote_port_policy"]["auto_pick"] = false;
    ASSERT_EQ(send({{"cmd", "ensure_proxy_session"}, {"proxy_session", s}})["ok"], true);
    const auto job = wait_for_blocker("route_already_running_different_spec");
    EXPECT_EQ(job["next_action"], "kestovarn down --target <target> --json") << job.dump(2);
    EXPECT_EQ(job["last_error"], "remote route start failed: route v3-devbox is already running with a different spec")
        << job.dump(2);
    const auto ev = events("proxy:devbox");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "route conflict repair failed");
    EXPECT_THAT(ev, testing::Not(testing::Contains("route conflict detected; restarting daemon-owned route")));
    const auto session = send({{"cmd", "proxy_session_status"}, {"id", "proxy:devbox"}});
    EXPECT_EQ(session["job"]["blocker"], "route_already_running_different_spec") << session.dump(2);
}

// A remote host shared with another user: a second fresh local user behind the same sshd,
// with its own key and home, removed with its processes at the end.
class SharedHost : public ProxySession {
protected:
    std::optional<kestovarn::test::TemporaryUser> other_account;
    std::string other;
    fs::path other_home;
    KeyPair other_key = generate_key(tmp / "keys-other" / "id_ed25519");
    std::uint16_t other_tcp_port = static_cast<std::uint16_t>(kestovarn::test::free_port());
    std::uint16_t other_control_port = static_cast<std::uint16_t>(kestovarn::test::free_port());

    // The other user's node gets ports and a program of its own, as this user's does.
    std::optional<kestovarn::config::ConfigFile> initial_config() const override {
        auto config = ProxySession::initial_config();
        auto& profile = config->profiles[other + "@127.0.0.1"];
        profile.remote_tcp = kestovarn::config::SocketAddr::parse("127.0.0.1:" + std::to_string(other_tcp_port));
        profile.remote_control = kestovarn::config::SocketAddr::parse("127.0.0.1:" + std::to_string(other_control_port));
        profile.remote_bin = uploaded_program();
        return config;
    }

    void SetUp() override {
        // Made before the fixture's own set-up, which writes the other user's profile.
        if (::geteuid() == 0) {
            other_account.emplace("shared", kestovarn::test::TemporaryUserOptions{
                                                .shell = "/bin/sh", .make_home = true, .unlocked = true});
            other = other_account->name();
            other_home = other_account->home();
        }
        ProxySession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::ofstream(sshd_dir / "authorized_keys", std::ios::app) << other_key.public_line << "\n";
    }

    // `cmd` in the other user's shell, from its home.
    std::string as_other(const std::string& cmd) const {
        return kestovarn::test::run({"su", "-s", "/bin/sh", "-c", "cd && " + cmd, other}, 60s).out;
    }

    // The session of workspace `workspace` for `login` with `key` on preferred port `port`.
    json spec_for(const std::string& login, const KeyPair& key, int port, const std::string& workspace) const {
        auto s = spec(port, workspace);
        s["target"] = login + "@127.0.0.1";
        s["ssh"]["identity"] = {key.private_key.string()};
        return s;
    }

    // The job's states as they change until it is first healthy or failed (bounded).
    std::vector<std::string> states_until_settled(const std::string& id) {
        std::vector<std::string> seen;
        eventually(
            [&] {
                const auto job = send({{"cmd", "job_status"}, {"id", id}})["job"];
                const auto word = job.is_object() ? job.value("state", "") : std::string();
                if (seen.empty() || seen.back() != word) seen.push_back(word);
                return word == "healthy" || word == "failed";
            },
            120s);
        return seen;
    }

    // What the remote login's server-env sets as its proxy, and the body of the origin as
    // fetched through it.
    std::pair<std::string, std::string> remote_uses(bool own) const {
        const auto run = [&](const std::string& cmd) { return own ? as_user(cmd) : as_other(cmd); };
        return {run(". ~/.vscode-server/server-env-setup; printf %s \"$HTTP_PROXY\""),
                run(". ~/.vscode-server/server-env-setup; curl -sS --max-time 20 --noproxy '' http://127.0.0.1:" +
                    std::to_string(origin.port()) + "/")};
    }
};
KVN_SUITE_LABELS(SharedHost);

// The other user listens on the session's first candidate port and answers every connection
// the way this program's proxy answers the handoff probe. The session passes that port over:
// it comes up on the next one, the remote settings point at its own listener, and nothing of
// it reaches the other user's listener; the taken port is never read as a missing helper.
TEST_F(SharedHost, AnotherUsersListenerOnThePortIsPassedOver) {
    const int port = kestovarn::test::free_port();
    const std::string responder =
        "import socket, sys\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(16)\n"
        "print('listening', flush=True)\n"
        "while True:\n"
        "    c, _ = s.accept(); c.settimeout(2)\n"
        "    try: print('request', repr(c.recv(4096)), flush=True)\n"
        "    except OSError: pass\n"
        "    c.sendall(b'HTTP/1.1 400 Bad Request\\r\\ncontent-length: 16\\r\\nconnection: close\\r\\n\\r\\n400 Bad Request\\n')\n"
        "    c.close()\n";
    kestovarn::test::Process squatter({"runuser", "-u", other, "--", "python3", "-u", "-c", responder, std::to_string(port)},
                                      (tmp / "squatter.log").string());
    ASSERT_TRUE(kestovarn::test::wait_for_port(port)) << read_file(tmp / "squatter.log");

    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(port)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    const auto job = wait_for_settled("proxy:devbox");
    ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    const auto url = "http://127.0.0.1:" + std::to_string(port + 1);
    EXPECT_EQ(job["remote_url"], url);
    const auto [proxy, body] = remote_uses(true);
    EXPECT_EQ(proxy, url);
    EXPECT_EQ(body, "hello\n") << daemon_log();
    // The one connection it saw is this test's own check that it listens, which sends nothing.
    EXPECT_EQ(read_file(tmp / "squatter.log"), "listening\nrequest b''\n");
    EXPECT_EQ(daemon_log().find("remote helper probe failed"), std::string::npos) << daemon_log();
    EXPECT_NE(daemon_log().find("address already in use"), std::string::npos) << daemon_log();
}

// The shared host without `ss`: sshd and its sessions run in a mount namespace where it is
// covered, so the helper's probe cannot see a taken port; only the helper's own bind can.
class SharedHostWithoutSs : public SharedHost {
protected:
    std::vector<std::string> sshd_launcher() const override {
        return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                "if command -v ss >/dev/null; then mount --bind /dev/null \"$(command -v ss)\" || exit 1; fi; "
                "exec \"$@\"",
                "sh"};
    }
};
KVN_SUITE_LABELS(SharedHostWithoutSs);

// The other user listens on every address at the session's first candidate port. The
// helper's failed bind reaches the session as a taken port: it comes up on the next port
// within the bound, the log names the address and the system's error, its settings point at
// its own listener, and the other user's listener stays.
TEST_F(SharedHostWithoutSs, AnotherUsersListenerOnTheFirstPortMovesTheSessionUp) {
    EXPECT_EQ(kestovarn::test::run({"ssh", "-p", std::to_string(sshd->port()), "-i", user_key.private_key.string(),
                                    "-o", "UserKnownHostsFile=" + known_hosts.string(), "-o", "BatchMode=yes",
                                    target(), "command -v ss || echo none"},
                                   30s)
                  .out,
              "none\n")
        << "the remote host still has ss";
    const int port = kestovarn::test::free_port();
    kestovarn::test::Process squatter(
        {"runuser", "-u", other, "--", "python3", "-c",
         "import socket\ns=socket.socket()\ns.bind(('0.0.0.0'," + std::to_string(port) +
             "))\ns.listen(8)\nc=[]\nwhile True: c.append(s.accept())"},
        (tmp / "squatter.log").string());
    ASSERT_TRUE(kestovarn::test::wait_for_port(port)) << read_file(tmp / "squatter.log");

    const auto started = std::chrono::steady_clock::now();
    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(port)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    const auto job = wait_for_settled("proxy:devbox");
    ASSERT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    // Well inside the route readiness limit that a port nobody reports taken runs into.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 80s);
    const auto url = "http://127.0.0.1:" + std::to_string(port + 1);
    EXPECT_EQ(job["remote_url"], url);
    EXPECT_EQ(remote_uses(true), std::make_pair(url, std::string("hello\n")));
    const auto ev = events("proxy:devbox");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "remote port conflict detected; trying next candidate"), ev.end());
    const auto log = daemon_log();
    EXPECT_THAT(log, testing::HasSubstr("failed to bind remote reverse SOCKS listener 127.0.0.1:" +
                                        std::to_string(port) + ": Address already in use"));
    EXPECT_TRUE(squatter.running());
    EXPECT_TRUE(kestovarn::test::wait_for_port(port)) << "the other user's listener is gone";
}

// Two sessions of one daemon to two users of the host, on the same preferred port: the second
// takes the next port without an attempt on the first one's, each user's settings point at its
// own listener, and `down` of the first leaves the second working.
TEST_F(SharedHost, TwoUsersOfOneHostGetAPortEach) {
    const int port = kestovarn::test::free_port();
    fs::create_directories(other_home / ".vscode-server/data/Machine");
    kestovarn::test::run({"chown", "-R", other + ":", other_home.string()}, 30s);

    auto first = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec_for(user, user_key, port, "w1")}});
    ASSERT_EQ(first["ok"], true) << first.dump(2);
    ASSERT_EQ(wait_for_settled("proxy:w1")["state"], "healthy") << daemon_log();
    auto second = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec_for(other, other_key, port, "w2")}});
    ASSERT_EQ(second["ok"], true) << second.dump(2);
    const auto seen = states_until_settled("proxy:w2");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "failed"), 0) << ::testing::PrintToString(seen) << daemon_log();
    const auto job2 = wait_for_settled("proxy:w2");
    ASSERT_EQ(job2["state"], "healthy") << job2.dump(2) << daemon_log();

    const auto url1 = "http://127.0.0.1:" + std::to_string(port), url2 = "http://127.0.0.1:" + std::to_string(port + 1);
    EXPECT_EQ(job2["remote_url"], url2);
    EXPECT_EQ(remote_uses(true), std::make_pair(url1, std::string("hello\n")));
    EXPECT_EQ(remote_uses(false), std::make_pair(url2, std::string("hello\n")));

    auto down = send({{"cmd", "proxy_session_down"}, {"id", "proxy:w1"}});
    EXPECT_EQ(down["remote_cleanup"]["state"], "cleaned") << down.dump(2);
    EXPECT_EQ(remote_uses(false), std::make_pair(url2, std::string("hello\n"))) << daemon_log();
    send({{"cmd", "proxy_session_down"}, {"id", "proxy:w2"}});
}

// Every path a session creates in a home whose login shell starts with `umask 000`: listed
// with its mode, none writable by group or others; the files that were there keep theirs.
TEST_F(ProxySession, WhatASessionCreatesUnderALoginUmaskOfZeroIsTheUsersAlone) {
    ASSERT_EQ(kestovarn::test::run({"usermod", "-s", "/bin/bash", user}, 30s).exit_code, 0);
    fs::remove_all(home / ".vscode-server");
    write_file(home / ".bashrc", "umask 000\n" + read_file(home / ".bashrc"));
    kestovarn::test::run({"chown", "-R", user + ":", home.string()}, 30s);
    // What sshd's commands get, as OpenSSH's own client sees it.
    const auto login = kestovarn::test::run({"ssh", "-p", std::to_string(sshd->port()), "-i", user_key.private_key.string(),
                                             "-o", "UserKnownHostsFile=" + known_hosts.string(), "-o", "BatchMode=yes",
                                             target(), "umask"},
                                            60s);
    ASSERT_EQ(login.out, "0000\n") << login.err;
    const auto modes = [&] {
        std::map<std::string, unsigned> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
                out[fs::relative(it->path(), home).string()] = st.st_mode & 07777;
        }
        return out;
    };
    const auto before = modes();

    auto reply = send({{"cmd", "ensure_proxy_session"}, {"proxy_session", spec(kestovarn::test::free_port())}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2);
    ASSERT_EQ(wait_for_job("proxy:devbox")["state"], "healthy") << daemon_log();
    auto down = send({{"cmd", "proxy_session_down"}, {"id", "proxy:devbox"}});
    EXPECT_EQ(down["remote_cleanup"]["state"], "cleaned") << down.dump(2);

    std::string listing;
    for (const auto& [path, mode] : modes()) listing += fmt::format("{:04o} {}\n", mode, path);
    for (const auto& [path, mode] : modes()) {
        if (auto it = before.find(path); it != before.end()) {
            EXPECT_EQ(mode, it->second) << path << "\n" << listing;
        } else {
            EXPECT_EQ(mode & 022, 0u) << path << "\n" << listing;
        }
    }
    for (const char* made : {".vscode-server", ".vscode-server/data/Machine", ".kestovarn", ".local/bin", ".gitconfig"})
        EXPECT_TRUE(modes().contains(made)) << made << "\n" << listing;
}

TEST(SessionClients, DaemonDownGivesReportsAndDownNeedsAnId) {
    TempDir dir;
    const auto endpoint = "unix://" + (dir / "none.sock").string();
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), KVN_BINARY);
        return kestovarn::test::run(args, 60s, {}, {{"HOME", dir.path().string()}, {"KESTOVARN_HOME", (dir / "h").string()}});
    };
    auto up = run({"up", "--target", "box", "--local-proxy", "http://127.0.0.1:3128", "--endpoint", endpoint, "--json"});
    EXPECT_EQ(up.exit_code, 0) << up.err;
    auto report = json::parse(up.out, nullptr, false);
    EXPECT_EQ(report["blocker"], "daemon_unavailable") << up.out;
    auto status = run({"status", "--target", "box", "--endpoint", endpoint});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(json::parse(status.out, nullptr, false)["blocker"], "daemon_unavailable") << status.out;
    auto down = run({"down", "--endpoint", endpoint});
    EXPECT_EQ(down.exit_code, 1);
    EXPECT_EQ(down.err, "Error: down requires --route-id, --workspace, or --target\n");
}

// Each report the client prints with the daemon down shows the proxy URL it echoes without
// the user information written in it.
TEST(SessionClients, DaemonDownReportsShowNoProxyCredentials) {
    TempDir dir;
    const auto endpoint = "unix://" + (dir / "none.sock").string();
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), KVN_BINARY);
        args.insert(args.end(), {"--endpoint", endpoint, "--json"});
        return kestovarn::test::run(args, 60s, {}, {{"HOME", dir.path().string()}, {"KESTOVARN_HOME", (dir / "h").string()}});
    };
    struct Case {
        std::vector<std::string> args;
        const char* pointer;
    };
    const Case cases[] = {
        {{"up", "--target", "box", "--local-proxy"}, "/spec/local_proxy"},
        {{"vscode", "apply-settings", "--target", "box", "--workspace", "w", "--proxy-url"}, "/proxy_url"},
    };
    const std::pair<const char*, const char*> urls[] = {
        {"http://user:pw@127.0.0.1:3128", "http://<redacted>@127.0.0.1:3128"},
        {"socks5h://user@127.0.0.1:1080/", "socks5h://<redacted>@127.0.0.1:1080/"},
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
    };
    for (const auto& c : cases) {
        for (const auto& [url, shown] : urls) {
            SCOPED_TRACE(c.args.front() + " " + url);
            auto args = c.args;
            args.push_back(url);
            auto r = run(args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            const auto report = json::parse(r.out, nullptr, false);
            EXPECT_EQ(report["blocker"], "daemon_unavailable") << r.out;
            EXPECT_EQ(report.value(json::json_pointer(c.pointer), json()), shown) << r.out;
            EXPECT_EQ(r.out.find("pw@"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("user@"), std::string::npos) << r.out;
        }
    }
}

// A spec that cannot be encoded fails `up` before anything is sent, each layer in the chain.
TEST(SessionClients, UpWithASpecThatCannotBeEncodedNamesEachLayer) {
    TempDir dir;
    const auto r = kestovarn::test::run(
        {KVN_BINARY, "up", "--target", "box", "--local-proxy", "http://127.0.0.1:3128", "--ssh-identity", "/k/\xff",
         "--endpoint", "unix://" + (dir / "none.sock").string(), "--json"},
        60s, {}, {{"HOME", dir.path().string()}, {"KESTOVARN_HOME", (dir / "h").string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: failed to encode proxy session request\n\nCaused by:\n"
                                  "    0: failed to encode node control request\n"))
        << r.err;
    EXPECT_NE(r.err.find("path contains invalid UTF-8 characters"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kvn_test
