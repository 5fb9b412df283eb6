#include "config/commands.hpp"

#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/descriptor.hpp"
#include "config/scoped_env.hpp"

namespace kestovarn::config {
namespace {

using nlohmann::json;

ConfigProfileSetArgs profile_set(std::string name) {
    ConfigProfileSetArgs a;
    a.name = std::move(name);
    return a;
}

ConfigCertImportArgs cert_import(std::string name) {
    ConfigCertImportArgs a;
    a.name = std::move(name);
    return a;
}

ConfigImportDescriptorArgs import_args(std::string alias, std::string path = "-") {
    ConfigImportDescriptorArgs a;
    a.alias = std::move(alias);
    a.path = std::move(path);
    return a;
}

class ConfigCommands : public testing::DataDirTest {
protected:
    std::string run(const ConfigCommand& command, const std::string& stdin_text = "") {
        std::istringstream in(stdin_text);
        return run_config_command(command, in);
    }
    // The error chain of a failing command; the test fails when it succeeds.
    std::vector<std::string> fails(const ConfigCommand& command, const std::string& stdin_text = "") {
        try {
            run(command, stdin_text);
        } catch (const std::exception& e) {
            return common::error_chain(e);
        }
        ADD_FAILURE() << "command succeeded";
        return {};
    }
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    std::filesystem::path write_source(const std::string& name, const std::string& contents) {
        const auto p = root_ / name;
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }
};

TEST_F(ConfigCommands, PathPrintsWithoutCreatingAnything) {
    EXPECT_EQ(run(ConfigPath{}), config_path().string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(data_dir_));
}

TEST_F(ConfigCommands, SampleIsTheTemplateAndAValidDocument) {
    const auto text = run(ConfigSample{});
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 96);
    EXPECT_TRUE(text.ends_with("\n\n"));
    const auto sample = decode_config_toml(text);
    EXPECT_EQ(sample.profiles.size(), 2u);
    EXPECT_EQ(sample.peers.at("office").token_metadata->scope, "peer-control-transport");
    EXPECT_FALSE(std::filesystem::exists(data_dir_));
}

TEST_F(ConfigCommands, InitCreatesIdentityTokenAndDefaultsOnce) {
    EXPECT_EQ(run(ConfigInit{}), "initialized " + config_path().string() + "\n");
    const auto first = load_config();
    EXPECT_TRUE(first.identity.node_id->starts_with("kvn-"));
    EXPECT_EQ(first.daemon.control_endpoint, "unix://" + data_dir_.string() + "/control.sock");
    EXPECT_TRUE(first.daemon.transport_listen.has_value());
    EXPECT_EQ(first.daemon.token_metadata->scope, "daemon-control-transport");
    EXPECT_EQ(mode_of(config_path()), 0600u);

    const auto before = read_file(config_path());
    EXPECT_EQ(fails(ConfigInit{}),
              std::vector<std::string>{config_path().string() + " already exists; pass --force to overwrite"});
    EXPECT_EQ(read_file(config_path()), before);

    run(profile_set("office"));
    run(ConfigInit{true});
    const auto second = load_config();
    EXPECT_NE(second.identity.node_id, first.identity.node_id);
    EXPECT_NE(second.daemon.token, first.daemon.token);
    EXPECT_TRUE(second.profiles.empty());
}

TEST_F(ConfigCommands, InitOverDanglingSymlinkCountsAsMissing) {
    std::filesystem::create_directories(data_dir_);
    std::filesystem::create_symlink(root_ / "gone", config_path());
    EXPECT_NO_THROW(run(ConfigInit{}));
}

TEST_F(ConfigCommands, ShowMasksSecretsAndShowsTheDefaultDocument) {
    EXPECT_EQ(run(ConfigShow{}), encode_config_toml(ConfigFile{}) + "\n");
    ConfigFile c;
    c.identity.secret = "identity-secret-value";
    c.daemon.token = "daemon-token-value";
    c.defaults.remote_token = "defaults-token-value";
    c.profiles["p"].remote_token = "profile-token-value";
    c.peers["a"].token = "peer-token-value";
    c.peers["b"].node_id = "no-token";
    save_config(c);
    const auto text = run(ConfigShow{});
    for (const char* secret : {"identity-secret-value", "daemon-token-value", "defaults-token-value",
                               "profile-token-value", "peer-token-value"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find("secret = \"<redacted>\"\n"), std::string::npos);
    EXPECT_NE(text.find("[daemon]\ntoken = \"<redacted>\"\n"), std::string::npos);
    EXPECT_EQ(decode_config_toml(text).peers.at("b").token, std::nullopt);
}

TEST_F(ConfigCommands, ShowMasksTheCredentialsOfProxyUrls) {
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"http://u:p@h:1", "http://<redacted>@h:1"},
        {"socks5h://only-user@[::1]:1080", "socks5h://<redacted>@[::1]:1080"},
        {"http://u:p@h:1/path@x", "http://<redacted>@h:1/path@x"},
        {"http://a@b:c@h:1", "http://<redacted>@h:1"},
        {"http://h:1", "http://h:1"},
        {"h:1", "h:1"},
    };
    for (const auto& c : cases) {
        ConfigFile config;
        config.defaults.egress_proxy = c.url;
        config.profiles["p"].egress_proxy = c.url;
        save_config(config);
        const auto shown = decode_config_toml(run(ConfigShow{}));
        EXPECT_EQ(shown.defaults.egress_proxy, c.shown) << c.url;
        EXPECT_EQ(shown.profiles.at("p").egress_proxy, c.shown) << c.url;
    }
}

TEST_F(ConfigCommands, ProfilesAndPeersListSortedTabSeparatedLines) {
    EXPECT_EQ(run(ConfigProfiles{}), "");
    EXPECT_EQ(run(ConfigPeers{}), "");
    ConfigFile c;
    c.profiles["b"].listen = SocketAddr::parse("[::1]:1088");
    c.profiles["a"].target = "alice@office";
    c.profiles["a"].remote_transport = "TlsTcp";
    c.profiles["ab"] = ProxyProfile{};
    c.peers["x"].node_id = "kvn-x";
    c.peers["x"].token = "t";
    c.peers["x"].quic_transport = SocketAddr::parse("127.0.0.1:1");
    c.peers["x"].transport = SocketAddr::parse("127.0.0.1:2");
    c.peers["y"].node_name = "lab@host";
    c.peers["y"].control_endpoint = "tcp://127.0.0.1:19081";
    c.peers["y"].transport_protocols = {"tls-tcp"};
    c.peers["y"].token_metadata = TokenMetadata{1, std::nullopt, "peer-control-transport", std::nullopt, 1};
    c.peers["y"].trust = "ssh-bootstrap";
    c.peers["z"] = PeerRecord{};
    save_config(c);
    EXPECT_EQ(run(ConfigProfiles{}),
              "a\ttarget=alice@office\tlisten=-\tremote_transport=TlsTcp\n"
              "ab\ttarget=ab\tlisten=-\tremote_transport=auto\n"
              "b\ttarget=b\tlisten=[::1]:1088\tremote_transport=auto\n");
    EXPECT_EQ(run(ConfigPeers{}),
              "x\tnode=kvn-x\tcontrol=-\ttransport=127.0.0.1:2\tprotocols=quic,plain-tcp\ttoken=yes\ttoken_scope=-\ttrust=-\n"
              "y\tnode=lab@host\tcontrol=tcp://127.0.0.1:19081\ttransport=-\tprotocols=tls-tcp\ttoken=no\t"
              "token_scope=peer-control-transport\ttrust=ssh-bootstrap\n"
              "z\tnode=-\tcontrol=-\ttransport=-\tprotocols=-\ttoken=no\ttoken_scope=-\ttrust=-\n");
}

TEST_F(ConfigCommands, ProfileSetCreatesAndReplacesOnlyGivenKeys) {
    auto first = profile_set("office");
    first.identity = {"~/.ssh/a", "~/.ssh/b", "~/.ssh/c"};
    first.user = "alice";
    first.transport_pool_size = 0;
    first.ssh_session_pool_size = 0;
    first.remote_transport = "TlsTcp";
    first.accept_new = true;
    first.insecure_ignore_host_key = true;
    first.no_insecure_ignore_host_key = true;
    first.tcp_target = TcpTarget{"db", 5432};
    EXPECT_EQ(run(first), "saved profile office in " + config_path().string() + "\n");
    auto second = profile_set("office");
    second.identity = {"/k1", "/k2"};
    second.no_accept_new = true;
    run(second);
    const auto p = load_config().profiles.at("office");
    EXPECT_EQ(p.identity, (std::vector<Path>{"/k1", "/k2"}));
    EXPECT_EQ(p.user, "alice");
    EXPECT_EQ(p.transport_pool_size, 1u);
    EXPECT_EQ(p.ssh_session_pool_size, 1u);
    EXPECT_EQ(p.remote_transport, "TlsTcp");
    EXPECT_EQ(p.accept_new, false);
    EXPECT_EQ(p.insecure_ignore_host_key, false);
    EXPECT_EQ(p.tcp_target, (TcpTarget{"db", 5432}));

    run(profile_set("empty"));
    EXPECT_EQ(load_config().profiles.at("empty"), ProxyProfile{});
}

TEST_F(ConfigCommands, ProfileSetRefusalsLeaveTheFileByteIdentical) {
    auto alice = profile_set("office");
    alice.user = "alice";
    run(alice);
    const auto before = read_file(config_path());
    auto both_accept = profile_set("office");
    both_accept.accept_new = both_accept.no_accept_new = true;
    both_accept.allow_plain_tcp = both_accept.no_allow_plain_tcp = true;
    EXPECT_EQ(fails(both_accept), std::vector<std::string>{"--accept-new and --no-accept-new are mutually exclusive"});
    auto both_plain = profile_set("office");
    both_plain.allow_plain_tcp = both_plain.no_allow_plain_tcp = true;
    EXPECT_EQ(fails(both_plain),
              std::vector<std::string>{"--allow-plain-tcp and --no-allow-plain-tcp are mutually exclusive"});
    auto bad_word = profile_set("office");
    bad_word.remote_transport = "TLS";
    EXPECT_EQ(fails(bad_word), std::vector<std::string>{"invalid remote_transport value TLS"});
    EXPECT_EQ(fails(ConfigProfileRemove{"defaults"}), std::vector<std::string>{"profile defaults does not exist"});
    EXPECT_EQ(read_file(config_path()), before);

    EXPECT_EQ(run(ConfigProfileRemove{"office"}), "removed profile office\n");
    EXPECT_TRUE(load_config().profiles.empty());
}

TEST_F(ConfigCommands, TokenIsCreatedOnceAndRotatedOnRequest) {
    const auto first = run(ConfigToken{});
    ASSERT_TRUE(first.starts_with("daemon token: "));
    const auto written = read_file(config_path());
    EXPECT_EQ(run(ConfigToken{}), first);
    EXPECT_EQ(read_file(config_path()), written);

    auto c = load_config();
    c.daemon.token_metadata->generation = 4;
    save_config(c);
    const auto rotated = run(ConfigToken{true});
    const auto after = load_config();
    EXPECT_EQ(after.daemon.token_metadata->generation, 5u);
    EXPECT_EQ(after.daemon.token_metadata->created_at_unix, after.daemon.token_metadata->rotated_at_unix);
    EXPECT_EQ(rotated, "daemon token: " + *after.daemon.token + "\ntoken metadata: " +
                           token_metadata_to_json(after.daemon.token_metadata) + "\n");
    EXPECT_NE(rotated, first);
}

TEST_F(ConfigCommands, CertImportCopiesWithFixedModesAndAttaches) {
    const auto key = write_source("key.pem", "PRIVATE");
    const auto ca = write_source("ca.pem", "CA");
    auto a = cert_import("../x");
    a.profile = "office";
    a.client_key = key.string();
    a.remote_ca = ca.string();
    const auto out = json::parse(run(a));
    const auto store = data_dir_ / "certs" / "_x";
    EXPECT_EQ(out, (json{{"ok", true},
                         {"store", store.string()},
                         {"profile", "office"},
                         {"daemon", false},
                         {"remote_ca", (store / "remote-ca.pem").string()},
                         {"client_cert", nullptr},
                         {"client_key", (store / "client-key.pem").string()},
                         {"tls_cert", nullptr},
                         {"tls_key", nullptr},
                         {"tls_client_ca", nullptr}}));
    EXPECT_EQ(mode_of(store / "client-key.pem"), 0600u);
    EXPECT_EQ(mode_of(store / "remote-ca.pem"), 0644u);
    EXPECT_EQ(read_file(store / "client-key.pem"), "PRIVATE");
    const auto p = load_config().profiles.at("office");
    EXPECT_EQ(p.remote_client_key, store / "client-key.pem");
    EXPECT_EQ(p.remote_ca, store / "remote-ca.pem");

    const auto before = read_file(config_path());
    EXPECT_EQ(fails(a), std::vector<std::string>{(store / "remote-ca.pem").string() +
                                                  " already exists; pass --overwrite to replace it"});
    EXPECT_EQ(read_file(config_path()), before);

    std::filesystem::permissions(store / "client-key.pem", std::filesystem::perms(0644));
    a.overwrite = true;
    run(a);
    EXPECT_EQ(mode_of(store / "client-key.pem"), 0600u);
}

TEST_F(ConfigCommands, CertImportDaemonAndNameCleaning) {
    const auto key = write_source("tls.key", "K");
    auto a = cert_import("node one");
    a.daemon = true;
    a.tls_key = key.string();
    const auto out = json::parse(run(a));
    EXPECT_EQ(out["store"], (data_dir_ / "certs" / "node_one").string());
    EXPECT_EQ(out["profile"], nullptr);
    EXPECT_EQ(load_config().daemon.tls_key, data_dir_ / "certs" / "node_one" / "tls-key.pem");
    EXPECT_EQ(mode_of(data_dir_ / "certs" / "node_one" / "tls-key.pem"), 0600u);

    EXPECT_EQ(fails(cert_import("...")),
              std::vector<std::string>{"certificate store name cannot be empty"});
    const auto accented = json::parse(run(cert_import("\xc3\xa9")));
    EXPECT_EQ(accented["store"], (data_dir_ / "certs" / "_").string());
}

// Sources that are not regular files fail at once with the copy's context; none of
// them is read (a FIFO without a writer would block, a device would never end).
TEST_F(ConfigCommands, CertImportRefusesSourcesThatAreNotRegularFiles) {
    const auto fifo = root_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto dir = root_ / "a-dir";
    std::filesystem::create_directories(dir);
    const struct {
        std::filesystem::path source;
        std::string cause;
    } cases[] = {
        {dir, "Is a directory (os error 21)"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {root_ / "missing.pem", "No such file or directory (os error 2)"},
    };
    const auto dest = data_dir_ / "certs" / "s" / "remote-ca.pem";
    for (const auto& c : cases) {
        auto a = cert_import("s");
        a.remote_ca = c.source.string();
        EXPECT_EQ(fails(a), (std::vector<std::string>{"failed to copy " + c.source.string() + " to " + dest.string(),
                                                      c.cause}))
            << c.source;
        EXPECT_FALSE(std::filesystem::exists(dest)) << c.source;
    }
}

TEST_F(ConfigCommands, CertImportRefusesASymlinkAtTheDestination) {
    const auto victim = write_source("victim", "keep");
    const auto store = data_dir_ / "certs" / "s";
    std::filesystem::create_directories(store);
    std::filesystem::create_symlink(victim, store / "tls-key.pem");
    auto a = cert_import("s");
    a.overwrite = true;
    a.tls_key = write_source("k", "NEW").string();
    const auto chain = fails(a);
    ASSERT_FALSE(chain.empty());
    EXPECT_TRUE(chain[0].starts_with("failed to copy ")) << chain[0];
    EXPECT_EQ(read_file(victim), "keep");

    auto missing = cert_import("t");
    missing.remote_ca = (root_ / "absent.pem").string();
    EXPECT_TRUE(fails(missing).at(0).starts_with("failed to copy " + (root_ / "absent.pem").string() + " to "));
}

TEST_F(ConfigCommands, InspectShowsFlagsNeverSecrets) {
    ConfigFile c;
    c.identity.secret = "identity-secret-value";
    c.daemon.token = "daemon-token-value";
    c.profiles["beta"].remote_token = "profile-token-value";
    c.profiles["alpha"] = ProxyProfile{};
    c.peers["p"].token = "peer-token-value";
    save_config(c);
    const auto text = run(ConfigInspect{});
    for (const char* secret : {"identity-secret-value", "daemon-token-value", "profile-token-value", "peer-token-value"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    const auto report = json::parse(text);
    EXPECT_EQ(report["counts"], (json{{"peers", 1}, {"profiles", 2}}));
    EXPECT_EQ(report["identity"]["secret"], true);
    EXPECT_EQ(report["daemon"]["auth"]["token"], true);
    EXPECT_EQ(report["profiles"][0]["name"], "alpha");
    EXPECT_EQ(report["profiles"][0]["target"], "alpha");
    EXPECT_EQ(report["profiles"][0]["remote"]["token"], false);
    EXPECT_EQ(report["profiles"][1]["remote"]["token"], true);
    EXPECT_EQ(report["peers"][0]["auth"]["token"], true);
    EXPECT_EQ(report["kind"], "config_inspect");
    EXPECT_TRUE(text.starts_with("{\n  \"counts\": {\n    \"peers\": 1,")) << text;
}

TEST_F(ConfigCommands, ExportedDescriptorImportsAsPeerAndProfile) {
    ConfigFile c;
    c.daemon.control_listen = SocketAddr::parse("127.0.0.1:19081");
    c.daemon.quic_transport_listen = SocketAddr::parse("127.0.0.1:19444");
    c.daemon.transport_listen = SocketAddr::parse("127.0.0.1:19080");
    c.daemon.token = "daemon-token-value";
    c.daemon.token_metadata = TokenMetadata{10, std::nullopt, "daemon-control-transport", std::nullopt, 3};
    save_config(c);
    const auto before = read_file(config_path());
    const auto text = run(ConfigExportDescriptor{});
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_EQ(text.find("daemon-token-value"), std::string::npos);
    const auto d = json::parse(text);
    EXPECT_EQ(d["endpoints"]["control"], "tcp://127.0.0.1:19081");
    EXPECT_EQ(d["transport_protocols"], (json{"quic", "plain-tcp"}));
    EXPECT_EQ(d["auth"]["token_generation"], 3);
    EXPECT_EQ(d["auth"]["control_token"], true);
    EXPECT_EQ(d["kind"], "peer_descriptor");
    // Every member of the two nested objects is written, absent ones as null.
    EXPECT_EQ(d["endpoints"], (json{{"control", "tcp://127.0.0.1:19081"},
                                    {"quic_transport", "127.0.0.1:19444"},
                                    {"tls_transport", nullptr},
                                    {"transport", "127.0.0.1:19080"}}));
    EXPECT_EQ(d["auth"], (json{{"control_token", true},
                               {"tls_client_ca", false},
                               {"tls_client_ca_fingerprint", nullptr},
                               {"tls_server_cert", false},
                               {"tls_server_cert_fingerprint", nullptr},
                               {"token_generation", 3},
                               {"token_metadata", json::parse(token_metadata_to_json(c.daemon.token_metadata))},
                               {"transport_token", true}}));
    json written = json::object();
    value_map_put_descriptor_auth(written, own_descriptor_auth(c.daemon));
    value_map_put_descriptor_endpoints(written, own_descriptor_endpoints(c.daemon));
    EXPECT_EQ(written["auth"], d["auth"]);
    EXPECT_EQ(written["endpoints"], d["endpoints"]);
    EXPECT_TRUE(d["node_id"].get<std::string>().starts_with("kvn-"));
    EXPECT_TRUE(d["service_instance_id"].get<std::string>().ends_with(":tcp://127.0.0.1:19081"));
    EXPECT_NE(json::parse(run(ConfigExportDescriptor{}))["node_id"], d["node_id"]);

    auto import = import_args("lab");
    import.token = "peer-token";
    EXPECT_EQ(json::parse(run(import, text)),
              (json{{"alias", "lab"}, {"changed", true}, {"ok", true}, {"trust", "descriptor-import"}}));
    const auto after = load_config();
    const auto& peer = after.peers.at("lab");
    EXPECT_EQ(peer.control_endpoint, "tcp://127.0.0.1:19081");
    EXPECT_EQ(peer.target, "lab");
    EXPECT_EQ(peer.token, "peer-token");
    EXPECT_EQ(peer.token_metadata, (TokenMetadata{10, std::nullopt, "daemon-control-transport", std::nullopt, 3}));
    EXPECT_EQ(peer.transport_protocols, (std::vector<std::string>{"quic", "plain-tcp"}));
    EXPECT_TRUE(peer.last_seen_unix.has_value());
    const auto& profile = after.profiles.at("lab");
    EXPECT_EQ(profile.remote_control, SocketAddr::parse("127.0.0.1:19081"));
    EXPECT_EQ(profile.remote_quic, SocketAddr::parse("127.0.0.1:19444"));
    EXPECT_EQ(profile.remote_transport, "auto");
    EXPECT_EQ(profile.remote_token, "peer-token");
}

TEST_F(ConfigCommands, ImportDescriptorRulesAndRefusals) {
    const auto file = write_source("d.json", R"({"ok": true, "target": "lab.example", "endpoints":
        {"control": "unix:///run/kvn.sock", "transport": "tcp://127.0.0.1:1", "tls_transport": "bad"},
        "auth": {"token_metadata": "unreadable"}})");
    ConfigFile c;
    c.profiles["lab"].target = "kept";
    c.profiles["lab"].remote_transport = "quic";
    save_config(c);
    auto a = import_args("lab", file.string());
    a.token = "t";
    a.trust = "mine";
    run(a);
    const auto after = load_config();
    EXPECT_EQ(after.profiles.at("lab").target, "kept");
    EXPECT_EQ(after.profiles.at("lab").remote_transport, "auto");
    EXPECT_EQ(after.profiles.at("lab").remote_control, std::nullopt);
    EXPECT_EQ(after.profiles.at("lab").remote_tcp, SocketAddr::parse("127.0.0.1:1"));
    const auto& peer = after.peers.at("lab");
    EXPECT_EQ(peer.target, "lab.example");
    EXPECT_EQ(peer.trust, "mine");
    EXPECT_EQ(peer.control_endpoint, "unix:///run/kvn.sock");
    EXPECT_EQ(peer.tls_transport, std::nullopt);
    EXPECT_EQ(peer.transport_protocols, std::vector<std::string>{"plain-tcp"});
    EXPECT_EQ(peer.token_metadata->scope, "peer-control-transport");
    EXPECT_EQ(peer.token_metadata->generation, 1u);

    const auto before = read_file(config_path());
    EXPECT_EQ(fails(import_args("x"), R"({"ok": false, "error": "boom"})"),
              std::vector<std::string>{"descriptor reports ok=false"});
    EXPECT_EQ(fails(import_args("x"), "not json").at(0), "failed to parse descriptor JSON");
    EXPECT_EQ(fails(import_args("x"), "\xff").at(0), "failed to read descriptor JSON from stdin");
    EXPECT_EQ(fails(import_args("x", "/nonexistent/d.json")).at(0),
              "failed to read descriptor JSON from /nonexistent/d.json");
    EXPECT_EQ(fails(import_args("x"), R"({"control_api_version": 70000})"),
              (std::vector<std::string>{"failed to parse peer descriptor",
                                        "invalid value: integer `70000`, expected u16"}));
    EXPECT_EQ(fails(import_args("x"), R"({"endpoints": null})"),
              (std::vector<std::string>{"failed to parse peer descriptor",
                                        "invalid type: null, expected struct PeerDescriptorEndpoints"}));
    // Deep nesting inside keys whose values are copied whole is refused before the copy.
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    for (const std::string key : {"routes_path", "feature_bits\": {\"x"}) {
        const std::string close = key == "routes_path" ? "}" : "}}";
        EXPECT_EQ(fails(import_args("x"), "{\"" + key + "\": " + nested(300'000) + close),
                  (std::vector<std::string>{"failed to parse descriptor JSON", "recursion limit exceeded"}))
            << key;
    }
    EXPECT_EQ(read_file(config_path()), before);
}

TEST(PeerDescriptorReader, SocketAddressesWithOptionalScheme) {
    for (const char* good : {"127.0.0.1:19080", "tcp://127.0.0.1:19080", "tcp://[::1]:19080"}) {
        EXPECT_TRUE(parse_peer_socket_addr(good)) << good;
    }
    for (const char* bad : {"127.0.0.1", "host:1", "udp://127.0.0.1:1", "TCP://127.0.0.1:1", "tcp://tcp://127.0.0.1:1",
                            "tcp://", " 127.0.0.1:1"}) {
        EXPECT_FALSE(parse_peer_socket_addr(bad)) << bad;
    }
    PeerDescriptor d;
    d.endpoints.control = "";
    d.control_endpoint = "tcp://127.0.0.1:19081";
    EXPECT_EQ(d.control_text(), "");
    d.transport_protocols = {"tcp"};
    EXPECT_EQ(d.effective_transport_protocols(), std::vector<std::string>{"tcp"});
}

}  // namespace
}  // namespace kestovarn::config
