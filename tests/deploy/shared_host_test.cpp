// One remote host that several users share, in a network namespace of the test's own (its
// ports are the defaults and no one else's): an OpenSSH sshd logging in three ordinary users
// and one whose PATH holds only BusyBox applets, each installing the real program with the
// nohup supervisor as a new user would. The users, their processes, the sshd and the
// namespace go at the end, pass or fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "remote_user.hpp"

namespace {

using namespace kvn_test;
using nlohmann::json;
using kestovarn::test::TemporaryUser;
using kestovarn::test::TemporaryUserOptions;

constexpr int first_port = 19080;  // the default transport port; control is the next one

// This thread (and what it starts) in a network namespace of its own until the object goes.
class OwnNetworkNamespace {
public:
    explicit OwnNetworkNamespace(std::string name) : name_(std::move(name)) {
        if (kestovarn::test::run({"ip", "netns", "add", name_}, 20s).exit_code != 0)
            throw std::runtime_error("cannot add the network namespace " + name_);
        added_ = true;
        if (kestovarn::test::run({"ip", "-n", name_, "link", "set", "lo", "up"}, 20s).exit_code != 0)
            throw std::runtime_error("cannot bring up the loopback of " + name_);
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int inner = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = original_ >= 0 && inner >= 0 && ::setns(inner, CLONE_NEWNET) == 0;
        if (inner >= 0) ::close(inner);
        if (!entered) throw std::runtime_error("cannot enter the network namespace " + name_);
    }
    ~OwnNetworkNamespace() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        if (added_) kestovarn::test::run({"ip", "netns", "del", name_}, 20s);
    }
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

private:
    std::string name_;
    bool added_ = false;
    int original_ = -1;
};

class SharedRemoteHost : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"sshd", "root"};

protected:
    TempDir tmp;
    fs::path local_home = tmp / "local-home";
    KeyPair user_key = generate_key(tmp / "keys" / "id_ed25519");
    fs::path known_hosts = tmp / "known_hosts";
    kestovarn::test::Staging staging;
    fs::path sshd_dir = staging.directory("sshd");
    fs::path busybox_dir = staging.directory("busybox");
    // Destroyed in reverse: the sshd, then the users and their processes, then the namespace.
    std::optional<OwnNetworkNamespace> host_namespace;
    std::optional<TemporaryUser> a, b, c, bare;
    std::unique_ptr<Sshd> sshd;

    void SetUp() override {
        KVN_NEEDS_ROOT("to add users and a network namespace");
        ASSERT_EQ(::access("/bin/busybox", X_OK), 0) << "busybox is missing: run scripts/install-deps.sh";
        host_namespace.emplace("kvnshared" + std::to_string(::getpid()));
        const TemporaryUserOptions login{.shell = "/bin/sh", .make_home = true, .unlocked = true};
        a.emplace("sha", login);
        b.emplace("shb", login);
        c.emplace("shc", login);
        // The BusyBox account: its login shell and every program on its PATH are applets.
        std::istringstream applets(kestovarn::test::run({"/bin/busybox", "--list"}, 10s).out);
        for (std::string applet; applets >> applet;) fs::create_symlink("/bin/busybox", busybox_dir / applet);
        ASSERT_FALSE(fs::exists(busybox_dir / "nohup"));
        bare.emplace("shbb", TemporaryUserOptions{.shell = (busybox_dir / "sh").string(), .make_home = true,
                                                  .unlocked = true});
        fs::create_directories(local_home);
        sshd = std::make_unique<Sshd>(sshd_dir, std::vector<std::string>{user_key.public_line},
                                      "Match User " + bare->name() + "\n  SetEnv PATH=" + busybox_dir.string() + "\n");
        write_file(known_hosts, sshd->known_hosts_line() + "\n");
    }

    void TearDown() override {
        sshd.reset();
        bare.reset();
        c.reset();
        b.reset();
        a.reset();
        host_namespace.reset();
    }

    kestovarn::test::RunResult kvn(const TemporaryUser& u, const std::string& command, std::vector<std::string> args,
                                   std::chrono::milliseconds limit = 180s) {
        std::vector<std::string> argv{KVN_BINARY,   command,  u.name() + "@127.0.0.1",          "--port",
                                      std::to_string(sshd->port()), "--identity", user_key.private_key.string(),
                                      "--known-hosts", known_hosts.string()};
        for (auto& arg : args) argv.push_back(std::move(arg));
        return kestovarn::test::run(argv, limit, {}, {{"HOME", local_home.string()}});
    }
    kestovarn::test::RunResult install(const TemporaryUser& u, std::vector<std::string> extra) {
        std::vector<std::string> args{"--remote-bin", uploaded_program()};
        for (auto& e : extra) args.push_back(std::move(e));
        return kvn(u, "install-remote", std::move(args));
    }
    // `host` for the node whose transport port is `port` (control on the next one).
    kestovarn::test::RunResult host(const TemporaryUser& u, int port, const std::string& subcommand) {
        return kvn(u, "host", {"--remote-tcp", "127.0.0.1:" + std::to_string(port), "--remote-control",
                               "127.0.0.1:" + std::to_string(port + 1), subcommand});
    }
    json descriptor(const TemporaryUser& u, int port) {
        const auto r = host(u, port, "node-descriptor");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0 ? json::parse(r.out) : json();
    }

    // The owner and program of the process listening on each TCP port of the host.
    struct Listener {
        uid_t uid = 0;
        bool node = false;  // a `node daemon`
        int pid = 0;
    };
    std::map<int, Listener> listeners() const {
        std::map<int, Listener> out;
        std::istringstream lines(kestovarn::test::run({"ss", "-ltnpH"}, 10s).out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string state, recv, send, local;
            fields >> state >> recv >> send >> local;
            const auto pid_at = line.find("pid=");
            if (pid_at == std::string::npos || local.rfind(':') == std::string::npos) continue;
            Listener l;
            l.pid = std::atoi(line.c_str() + pid_at + 4);
            struct stat st {};
            if (::stat(("/proc/" + std::to_string(l.pid)).c_str(), &st) != 0) continue;
            l.uid = st.st_uid;
            auto cmdline = read_file("/proc/" + std::to_string(l.pid) + "/cmdline");
            l.node = cmdline.find(std::string("\0node\0daemon\0", 13)) != std::string::npos;
            out[std::atoi(local.c_str() + local.rfind(':') + 1)] = l;
        }
        return out;
    }
    // Whether the transport port and the control port after it are both held by `u`'s node.
    ::testing::AssertionResult node_holds(const TemporaryUser& u, int port) const {
        const auto held = listeners();
        for (int p : {port, port + 1}) {
            const auto it = held.find(p);
            if (it == held.end()) return ::testing::AssertionFailure() << "nothing listens on " << p;
            if (it->second.uid != u.uid() || !it->second.node)
                return ::testing::AssertionFailure() << "port " << p << " is held by pid " << it->second.pid
                                                     << " of uid " << it->second.uid << ", not by the node of "
                                                     << u.name();
        }
        return ::testing::AssertionSuccess();
    }
    std::vector<int> processes_of(const TemporaryUser& u, const std::string& pattern = ".") const {
        std::istringstream in(kestovarn::test::run({"pgrep", "-u", std::to_string(u.uid()), "-f", pattern}, 10s).out);
        std::vector<int> pids;
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    json document(const TemporaryUser& u, const std::string& name) const {
        const auto text = read_file(fs::path(u.home()) / ".kestovarn" / name);
        return json::parse(text, nullptr, false);
    }
    // The document as `host status` shows it: the line after "name=" (the version the line
    // before prints may end without a line feed).
    static json status_document(const std::string& status, const std::string& name) {
        const auto at = status.find(name + "=\n");
        if (at == std::string::npos) return json();
        const auto begin = at + name.size() + 2;
        return json::parse(status.substr(begin, status.find('\n', begin) - begin), nullptr, false);
    }
};
KVN_SUITE_LABELS(SharedRemoteHost);

// A's ports go to B's node while A's node is down: A's next install, by the shell probe and
// by the remote program's own defaults, takes fresh ports and answers; the nodes that
// hold the older ports are untouched. A reinstall while A's node runs keeps its ports.
TEST_F(SharedRemoteHost, PortsAnotherUsersNodeTookArePassedOverByTheNextInstall) {
    auto r = install(*a, {"--persist", "nohup"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(node_holds(*a, first_port));
    ASSERT_EQ(host(*a, first_port, "stop").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return listeners().count(first_port) == 0; }, 10s));
    r = install(*b, {"--persist", "nohup"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(node_holds(*b, first_port));
    const auto b_node = processes_of(*b, "node daemon");

    const struct {
        const char* how;
        const TemporaryUser& taker;  // whose node takes A's ports before the row's install
        std::vector<std::string> args;
        int a_port;  // where A's node lands
    } rows[] = {
        {"the shell probe", *b, {"--persist", "nohup"}, first_port + 2},
        {"the remote program's defaults",
         *c,
         {"--persist", "nohup", "--remote-path", (fs::path(a->home()) / ".local/bin/kestovarn").string()},
         first_port + 4},
    };
    int a_before = first_port;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        if (row.taker.name() != b->name()) {
            ASSERT_EQ(host(*a, a_before, "stop").exit_code, 0);
            ASSERT_TRUE(eventually([&] { return listeners().count(a_before) == 0; }, 10s));
            r = install(row.taker, {"--persist", "nohup"});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            ASSERT_TRUE(node_holds(row.taker, a_before));
        }
        r = install(*a, row.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "started nohup helper on " + a->name() + "@127.0.0.1\n");
        EXPECT_TRUE(node_holds(*a, row.a_port));
        EXPECT_TRUE(node_holds(row.taker, a_before));
        const auto d = descriptor(*a, row.a_port);
        EXPECT_EQ(d["os_user"], a->name());
        EXPECT_EQ(d["endpoints"]["transport"], "127.0.0.1:" + std::to_string(row.a_port));
        EXPECT_EQ(descriptor(row.taker, a_before)["os_user"], row.taker.name());
        const auto status = host(*a, row.a_port, "status");
        ASSERT_EQ(status.exit_code, 0) << status.err;
        EXPECT_EQ(status_document(status.out, "install_report")["state"], "healthy") << status.out;
        EXPECT_EQ(status_document(status.out, "health")["state"], "healthy") << status.out;
        EXPECT_NE(status.out.find("supervisor running pid="), std::string::npos) << status.out;
        EXPECT_EQ(document(*a, "peer_state.json")["transport"], "127.0.0.1:" + std::to_string(row.a_port));
        EXPECT_EQ(document(*a, "install_report.json")["state"], "healthy");
        EXPECT_EQ(document(*a, "health.json")["state"], "healthy");
        EXPECT_EQ(processes_of(*a, "node daemon").size(), 1u);
        a_before = row.a_port;
    }
    EXPECT_EQ(processes_of(*b, "node daemon"), b_node);

    // A reinstall while A's own node holds its recorded ports keeps them.
    r = install(*a, {"--persist", "nohup"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(node_holds(*a, a_before));
    EXPECT_EQ(processes_of(*a, "node daemon").size(), 1u);
    EXPECT_EQ(descriptor(*a, a_before)["os_user"], a->name());
}

// An install that fails once it has written the node's configuration leaves documents that
// say it failed, at which phase and why, in their own schemas; its error is its own.
TEST_F(SharedRemoteHost, AFailedInstallLeavesDocumentsThatSaySo) {
    const struct {
        const char* how;
        std::vector<std::string> args;
        const char* phase;
        const char* error;
    } rows[] = {
        {"a program path in a directory the user cannot write",
         {"--remote-bin", uploaded_program(), "--remote-path", "/usr/kvn-unwritable/bin/kestovarn"},
         "stage_binary",
         "failed to upload remote helper"},
        {"a node that never answers",
         {"--remote-bin", "/bin/sleep"},
         "health_probe",
         "remote peer service did not become ready after install"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        auto args = row.args;
        args.insert(args.end(), {"--persist", "nohup"});
        const auto r = kvn(*c, "install-remote", args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
        const struct {
            const char* file;
            const char* schema;
        } documents[] = {{"install_report.json", "kestovarn_remote_install.v1"},
                         {"health.json", "kestovarn_peer_health.v1"},
                         {"peer_state.json", "kestovarn_peer_state.v1"}};
        for (const auto& d : documents) {
            const auto doc = document(*c, d.file);
            EXPECT_EQ(doc["schema"], d.schema) << d.file << ": " << doc.dump();
            EXPECT_EQ(doc["state"], "failed") << d.file << ": " << doc.dump();
            EXPECT_NE(doc.value("last_error", "").find(row.error), std::string::npos) << d.file << ": " << doc.dump();
        }
        EXPECT_EQ(document(*c, "install_report.json")["phase"], row.phase);
        const auto status = host(*c, first_port, "status");
        ASSERT_EQ(status.exit_code, 0) << status.err;
        for (const auto* name : {"peer_state", "install_report", "health"})
            EXPECT_EQ(status_document(status.out, name)["state"], "failed") << name << "\n" << status.out;
        EXPECT_EQ(status_document(status.out, "install_report")["phase"], row.phase) << status.out;
    }
}

// A host whose PATH has no nohup: the automatic choice keeps the supervisor, whose start
// says what is missing (naming --persist only where another manager answers), and the
// failed install leaves no process behind.
TEST_F(SharedRemoteHost, AHostWithoutNohupSaysSoAndLeavesNoProcess) {
    const auto doctor = host(*bare, first_port, "doctor");
    ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
    EXPECT_NE(doctor.out.find("\nnohup=\n"), std::string::npos) << doctor.out;

    const auto r = install(*bare, {"--persist", "auto"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto said = "lifecycle phase install_service failed with status 127: nohup is not on the PATH of the host (" +
                      busybox_dir.string() + "), and the nohup supervisor needs it to keep the node running";
    EXPECT_NE(r.err.find(said), std::string::npos)
        << r.err;
    // No other manager answers here, so none is suggested.
    EXPECT_EQ(r.err.find("--persist"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("can't kill"), std::string::npos) << r.err;
    EXPECT_TRUE(eventually([&] { return processes_of(*bare).empty(); }, 10s))
        << kestovarn::test::run({"ps", "-fu", std::to_string(bare->uid())}, 10s).out;
    for (const auto& [port, l] : listeners()) EXPECT_NE(l.uid, bare->uid()) << port;
    const auto report = document(*bare, "install_report.json");
    EXPECT_EQ(report["state"], "failed") << report.dump();
    EXPECT_EQ(report["phase"], "install_service") << report.dump();
    EXPECT_FALSE(fs::exists(fs::path(bare->home()) / ".kestovarn/run/helper-19080.pid"));

    // With a user systemd that answers, the supervisor asked for by name says which
    // manager the host has instead.
    write_file(busybox_dir / "systemctl", "#!/bin/sh\n[ \"$*\" = \"--user show-environment\" ]\n");
    fs::permissions(busybox_dir / "systemctl", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
    const auto named = install(*bare, {"--persist", "nohup"});
    EXPECT_EQ(named.exit_code, 1) << named.out << named.err;
    EXPECT_NE(named.err.find(said + "; its user systemd answers: install with --persist systemd"), std::string::npos)
        << named.err;
    EXPECT_TRUE(eventually([&] { return processes_of(*bare).empty(); }, 10s));
}

}  // namespace
