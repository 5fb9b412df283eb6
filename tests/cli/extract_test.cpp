// Extraction into the argument records: defaults, absent optionals, list order, variants.
#include <gtest/gtest.h>

#include "cli/support.hpp"

namespace kestovarn::cli::test {
namespace {

TEST(ProxyExtraction, OnlyTargetGivesTheDefinitionDefaults) {
    auto r = command_of<cli_cmd::Proxy>({"proxy", "box"}).args;
    EXPECT_EQ(r.target, "box");
    EXPECT_EQ(addr(r.listen), "127.0.0.1:1080");
    EXPECT_EQ(r.deploy, DeployPolicy::Auto);
    EXPECT_EQ(r.remote_os, RemotePlatform::Auto);
    EXPECT_EQ(r.remote_transport, TransportMode::Auto);
    EXPECT_EQ(addr(r.remote_tcp), "127.0.0.1:19080");
    EXPECT_EQ(addr(r.remote_control), "127.0.0.1:19081");
    EXPECT_EQ(r.remote_name, "localhost");
    EXPECT_EQ(r.reconnect_delay_secs, 5u);
    EXPECT_EQ(r.reconnect_max_delay_secs, 60u);
    EXPECT_EQ(r.connect_timeout_secs, 30u);
    EXPECT_EQ(r.transport_pool_size, 1u);
    EXPECT_EQ(r.quic_max_bidi_streams, 256u);
    EXPECT_EQ(r.quic_stream_receive_window, 2097152u);
    EXPECT_EQ(r.quic_receive_window, 16777216u);
    EXPECT_EQ(r.quic_keep_alive_interval_secs, 10u);
    EXPECT_EQ(r.quic_idle_timeout_secs, 60u);
    EXPECT_FALSE(r.accept_new || r.insecure_ignore_host_key || r.allow_plain_tcp || r.no_reconnect);
    EXPECT_TRUE(r.ssh_args.empty() && r.identity.empty() && r.jump.empty());
    EXPECT_FALSE(r.tcp_target || r.ssh_command || r.user || r.port || r.config || r.known_hosts || r.remote_path ||
                 r.remote_bin || r.remote_quic || r.remote_tls || r.remote_ca || r.remote_client_cert ||
                 r.remote_client_key || r.remote_token || r.egress_proxy || r.ssh_session_pool_size || r.control_listen);
    // Route planning fills these later.
    EXPECT_FALSE(r.pool_policy || r.workload_hint || r.ssh_session_pool_source || r.transport_pool_source ||
                 r.transport_selection_source || r.preflight_recommended_fallback);
    EXPECT_TRUE(r.preflight_candidate_failures.empty());
}

TEST(ProxyExtraction, EveryOptionReachesItsField) {
    auto r = command_of<cli_cmd::Proxy>({"proxy", "u@box", "-l", "[::1]:1090", "--tcp-target", "db:5432", "--ssh-arg=-v",
                                         "--ssh-command", "ssh", "--user", "me", "-p", "2222", "-i", "k1", "-F", "cfg",
                                         "--known-hosts", "kh", "--accept-new", "--no-known-hosts", "-J", "j1", "--jump",
                                         "j2", "--remote-path", "/opt/k", "--remote-bin", "bin", "--deploy", "never",
                                         "--remote-os", "windows", "--remote-transport", "tls-tcp", "--remote-tcp",
                                         "10.0.0.1:1", "--remote-control", "10.0.0.1:2", "--remote-quic", "10.0.0.1:3",
                                         "--allow-plain-tcp", "--remote-tls", "10.0.0.1:4", "--remote-ca", "ca.pem",
                                         "--remote-name", "peer", "--remote-client-cert", "c.pem", "--remote-client-key",
                                         "k.pem", "--remote-token", "tok", "--egress-proxy", "http://127.0.0.1:3128",
                                         "--reconnect-delay-secs", "0", "--reconnect-max-delay-secs", "9",
                                         "--connect-timeout-secs", "0", "--transport-pool-size", "0",
                                         "--quic-max-bidi-streams", "1", "--quic-stream-receive-window", "2",
                                         "--quic-receive-window", "3", "--quic-keep-alive-interval-secs", "4",
                                         "--quic-idle-timeout-secs", "5", "--ssh-session-pool-size", "0", "--no-reconnect",
                                         "--control-listen", "127.0.0.1:1081"})
                 .args;
    EXPECT_EQ(r.target, "u@box");
    EXPECT_EQ(addr(r.listen), "[::1]:1090");
    EXPECT_EQ(r.tcp_target, (config::TcpTarget{"db", 5432}));
    EXPECT_EQ(r.ssh_args, std::vector<std::string>{"-v"});
    EXPECT_EQ(r.ssh_command, "ssh");
    EXPECT_EQ(r.user, "me");
    EXPECT_EQ(r.port, 2222);
    EXPECT_EQ(r.identity, std::vector<Path>{"k1"});
    EXPECT_EQ(r.config, Path("cfg"));
    EXPECT_EQ(r.known_hosts, Path("kh"));
    EXPECT_TRUE(r.accept_new && r.insecure_ignore_host_key && r.allow_plain_tcp && r.no_reconnect);
    EXPECT_EQ(r.jump, (std::vector<std::string>{"j1", "j2"}));
    EXPECT_EQ(r.remote_path, "/opt/k");
    EXPECT_EQ(r.remote_bin, Path("bin"));
    EXPECT_EQ(r.deploy, DeployPolicy::Never);
    EXPECT_EQ(r.remote_os, RemotePlatform::Windows);
    EXPECT_EQ(r.remote_transport, TransportMode::TlsTcp);
    EXPECT_EQ(addr(r.remote_tcp), "10.0.0.1:1");
    EXPECT_EQ(addr(r.remote_control), "10.0.0.1:2");
    EXPECT_EQ(addr(*r.remote_quic), "10.0.0.1:3");
    EXPECT_EQ(addr(*r.remote_tls), "10.0.0.1:4");
    EXPECT_EQ(r.remote_ca, Path("ca.pem"));
    EXPECT_EQ(r.remote_name, "peer");
    EXPECT_EQ(r.remote_client_cert, Path("c.pem"));
    EXPECT_EQ(r.remote_client_key, Path("k.pem"));
    EXPECT_EQ(r.remote_token, "tok");
    EXPECT_EQ(r.egress_proxy, "http://127.0.0.1:3128");
    EXPECT_EQ(r.reconnect_delay_secs, 0u);
    EXPECT_EQ(r.reconnect_max_delay_secs, 9u);
    EXPECT_EQ(r.connect_timeout_secs, 0u);
    EXPECT_EQ(r.transport_pool_size, 0u);
    EXPECT_EQ(r.quic_max_bidi_streams, 1u);
    EXPECT_EQ(r.quic_stream_receive_window, 2u);
    EXPECT_EQ(r.quic_receive_window, 3u);
    EXPECT_EQ(r.quic_keep_alive_interval_secs, 4u);
    EXPECT_EQ(r.quic_idle_timeout_secs, 5u);
    EXPECT_EQ(r.ssh_session_pool_size, 0u);
    EXPECT_EQ(addr(*r.control_listen), "127.0.0.1:1081");
}

TEST(RouteExtraction, OnlyTargetLeavesTuningEmpty) {
    auto r = command_of<cli_cmd::Route>({"route", "box"}).args;
    EXPECT_EQ(r.direction, RouteDirection::LocalUsesRemote);
    EXPECT_EQ(r.connect_mode, ConnectMode::Auto);
    EXPECT_EQ(r.listen_port, 18080);
    EXPECT_EQ(r.bind.to_string(), "127.0.0.1");
    EXPECT_EQ(r.endpoint, default_endpoint_text());
    EXPECT_EQ(r.remote_name, "localhost");
    EXPECT_FALSE(r.remote_tcp || r.remote_control || r.reconnect_delay_secs || r.reconnect_max_delay_secs ||
                 r.connect_timeout_secs || r.transport_pool_size || r.quic_max_bidi_streams || r.quic_idle_timeout_secs ||
                 r.workload_hint || r.ssh_session_pool_size || r.port || r.id);
    EXPECT_FALSE(r.volatile_ || r.dry_run || r.explain || r.json || r.no_reconnect || r.allow_plain_tcp);
}

TEST(RouteExtraction, ShortPortIsTheSshPortAndListsKeepOrder) {
    auto r = command_of<cli_cmd::Route>({"route", "box", "-p", "2200", "--jump", "a", "--jump", "b", "--ssh-arg=-v",
                                         "--direction", "remote-uses-local", "--workload-hint", "mixed", "--local-peer",
                                         "10.0.0.2:19080", "--volatile", "--dry-run", "--explain", "--json"})
                 .args;
    EXPECT_EQ(r.port, 2200);
    EXPECT_EQ(r.listen_port, 18080);
    EXPECT_EQ(r.jump, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.ssh_args, std::vector<std::string>{"-v"});
    EXPECT_EQ(r.direction, RouteDirection::RemoteUsesLocal);
    EXPECT_EQ(r.workload_hint, WorkloadHint::Mixed);
    EXPECT_EQ(addr(*r.local_peer), "10.0.0.2:19080");
    EXPECT_TRUE(r.volatile_ && r.dry_run && r.explain && r.json);
}

TEST(RouteExtraction, RoutePlanFillsTheSameRecord) {
    auto route = command_of<cli_cmd::Route>({"route", "box", "--port", "9000"}).args;
    auto node = command_of<cli_cmd::Node>({"node", "control", "route-plan", "box", "--port", "9000"}).args;
    auto& control = std::get<node_cmd::Control>(node.command).args;
    auto& plan = std::get<node_control_cmd::RoutePlan>(control.command).args;
    EXPECT_EQ(plan.listen_port, route.listen_port);
    EXPECT_EQ(plan.endpoint, route.endpoint);
    EXPECT_EQ(plan.target, route.target);
}

TEST(ReverseExtraction, DefaultsAndNoTransportFields) {
    auto r = command_of<cli_cmd::Reverse>({"reverse", "box", "-p", "22", "--deploy", "always"}).args;
    EXPECT_EQ(addr(r.remote_listen), "127.0.0.1:1080");
    EXPECT_EQ(r.port, 22);
    EXPECT_EQ(r.deploy, DeployPolicy::Always);
    EXPECT_EQ(r.reconnect_delay_secs, 5u);
    EXPECT_EQ(r.reconnect_max_delay_secs, 60u);
    EXPECT_EQ(r.connect_timeout_secs, 30u);
    EXPECT_EQ(r.transport_pool_size, 1u);
    EXPECT_EQ(usage_error({"reverse", "box", "--remote-transport", "tcp"}).kind(), UsageKind::unknown_argument);
}

TEST(RemoteExtraction, AdminIsOptional) {
    auto plain = command_of<cli_cmd::Remote>({"remote", "--stdio", "--token", "t"}).args;
    EXPECT_TRUE(plain.stdio);
    EXPECT_EQ(plain.token, "t");
    EXPECT_FALSE(plain.command || plain.reverse_socks || plain.tcp_listen);
    auto admin = command_of<cli_cmd::Remote>({"remote", "--stdio", "admin"}).args;
    ASSERT_TRUE(admin.command);
    EXPECT_FALSE(std::get<remote_cmd::Admin>(*admin.command).json);
    auto with_json = command_of<cli_cmd::Remote>({"remote", "admin", R"({"kind":"Status"})"}).args;
    EXPECT_EQ(std::get<remote_cmd::Admin>(*with_json.command).json, R"({"kind":"Status"})");
}

NodeControlArgs node_control(const std::vector<std::string>& tail) {
    std::vector<std::string> args{"node", "control"};
    args.insert(args.end(), tail.begin(), tail.end());
    auto node = command_of<cli_cmd::Node>(args).args;
    return std::move(std::get<node_cmd::Control>(node.command).args);
}

TEST(NodeControlExtraction, OptionsThenTheChosenWord) {
    auto c = node_control({"--token", "t", "--json", "node-ensure"});
    EXPECT_EQ(c.endpoint, default_endpoint_text());
    EXPECT_EQ(c.token, "t");
    EXPECT_TRUE(c.json);
    EXPECT_EQ(std::get<node_control_cmd::NodeEnsure>(c.command).scope, DaemonScope::User);
    EXPECT_EQ(std::get<node_control_cmd::NodeEnsure>(node_control({"node-ensure", "--scope", "session"}).command).scope,
              DaemonScope::Session);
    EXPECT_EQ(std::get<node_control_cmd::NodeStart>(node_control({"node-start", "n1"}).command).id, "n1");
    EXPECT_EQ(std::get<node_control_cmd::RestartRoute>(node_control({"restart-route", "r1"}).command).id, "r1");
    EXPECT_EQ(std::get<node_control_cmd::Disconnect>(node_control({"disconnect", "work"}).command).profile, "work");
    EXPECT_EQ(std::get<node_control_cmd::PeerForget>(node_control({"peer-forget", "p"}).command).alias, "p");
    EXPECT_EQ(std::get<node_control_cmd::Send>(node_control({"send", "{}"}).command).json, "{}");
    EXPECT_TRUE(std::holds_alternative<node_control_cmd::Routes>(node_control({"routes"}).command));
}

TEST(NodeControlExtraction, PeerWordsShareOneRecord) {
    auto diff = std::get<node_control_cmd::PeerDiff>(node_control({"peer-diff", "myhost"}).command).args;
    auto boot = std::get<node_control_cmd::PeerBootstrap>(node_control({"peer-bootstrap", "myhost"}).command).args;
    EXPECT_EQ(diff.target, boot.target);
    EXPECT_EQ(diff.remote_os, RemotePlatform::Auto);
    EXPECT_EQ(addr(diff.remote_tcp), "127.0.0.1:19080");
    EXPECT_EQ(addr(diff.remote_control), "127.0.0.1:19081");
    EXPECT_FALSE(diff.force || diff.alias || diff.accept_new || diff.insecure_ignore_host_key);
    auto forced =
        std::get<node_control_cmd::PeerCheckVersion>(node_control({"peer-check-version", "h", "--force", "--alias", "o",
                                                                    "-i", "a", "-i", "b", "--identity", "c"})
                                                          .command)
            .args;
    EXPECT_TRUE(forced.force);
    EXPECT_EQ(forced.alias, "o");
    EXPECT_EQ(forced.identity, (std::vector<Path>{"a", "b", "c"}));
}

TEST(NodeControlExtraction, ForwardAndReverseRoutes) {
    auto f = std::get<node_control_cmd::Forward>(node_control({"forward", "box", "--id", "web"}).command).args;
    EXPECT_EQ(f.id, "web");
    EXPECT_FALSE(f.volatile_);
    EXPECT_EQ(addr(f.listen), "127.0.0.1:1080");
    EXPECT_EQ(f.transport_pool_size, 1u);
    EXPECT_FALSE(f.pool_policy || f.transport_selection_source || f.workload_hint);
    auto r = std::get<node_control_cmd::Reverse>(node_control({"reverse", "box"}).command).args;
    EXPECT_EQ(addr(r.remote_listen), "127.0.0.1:1080");
    EXPECT_EQ(r.reconnect_delay_secs, 5u);
    EXPECT_EQ(r.reconnect_max_delay_secs, 60u);
    EXPECT_EQ(r.connect_timeout_secs, 30u);
}

TEST(NodeDaemonExtraction, ServeAndNodeDaemonAgree) {
    auto node = command_of<cli_cmd::Node>({"node", "daemon", "--report-to", "a", "--report-to", "b"}).args;
    auto& nd = std::get<node_cmd::Daemon>(node.command).args;
    auto daemon = command_of<cli_cmd::Daemon>({"daemon", "serve", "--report-to", "a", "--report-to", "b"}).args;
    auto& sd = std::get<daemon_cmd::Serve>(daemon.command).args;
    for (const auto* d : {&nd, &sd}) {
        EXPECT_EQ(d->control, default_endpoint_text());
        EXPECT_EQ(d->report_interval_secs, 30u);
        EXPECT_EQ(d->report_to, (std::vector<std::string>{"a", "b"}));
        EXPECT_FALSE(d->quic_max_bidi_streams || d->quic_stream_receive_window || d->quic_receive_window ||
                     d->quic_keep_alive_interval_secs || d->quic_idle_timeout_secs || d->transport || d->name);
        EXPECT_FALSE(d->no_route_autostart);
    }
}

TEST(DaemonExtraction, SubcommandRecords) {
    auto install = command_of<cli_cmd::Daemon>({"daemon", "install", "--scope", "system", "--elevate"}).args;
    EXPECT_EQ(install.scope, DaemonCommandScope::System);
    EXPECT_TRUE(std::get<daemon_cmd::Install>(install.command).elevate);
    EXPECT_FALSE(std::get<daemon_cmd::Install>(install.command).no_copy);
    auto status = command_of<cli_cmd::Daemon>({"daemon", "status"}).args;
    EXPECT_EQ(status.scope, DaemonCommandScope::System);
    EXPECT_FALSE(status.json);
    auto update = command_of<cli_cmd::Daemon>({"daemon", "update"}).args;
    EXPECT_FALSE(std::get<daemon_cmd::Update>(update.command).source);
}

TEST(ServiceExtraction, OptionsBeforeTheAction) {
    auto s = command_of<cli_cmd::Service>({"service", "--report-to", "tcp://10.0.0.2:19081", "--report-to",
                                           "tcp://10.0.0.3:19081", "--no-transport", "--transport", "127.0.0.1:19080",
                                           "print"})
                 .args;
    EXPECT_EQ(s.scope, ServiceScope::Auto);
    EXPECT_EQ(s.report_to, (std::vector<std::string>{"tcp://10.0.0.2:19081", "tcp://10.0.0.3:19081"}));
    EXPECT_TRUE(s.no_transport);
    EXPECT_TRUE(std::holds_alternative<service_cmd::Print>(s.command));
    auto user = command_of<cli_cmd::Service>({"service", "--scope", "user", "install"}).args;
    EXPECT_EQ(user.scope, ServiceScope::User);
}

TEST(ControlExtraction, AddrDefaultsAndEndpointStaysAbsent) {
    auto c = command_of<cli_cmd::Control>({"control", "status"}).args;
    EXPECT_EQ(addr(c.addr), "127.0.0.1:1081");
    EXPECT_FALSE(c.endpoint);
    auto both = command_of<cli_cmd::Control>({"control", "-a", "[::1]:9", "--endpoint", "npipe://x", "connect", "work"}).args;
    EXPECT_EQ(addr(both.addr), "[::1]:9");
    EXPECT_EQ(both.endpoint, "npipe://x");
    EXPECT_EQ(std::get<control_cmd::Connect>(both.command).profile, "work");
}

TEST(UpExtraction, DefaultsSwitchesAndLists) {
    auto r = command_of<cli_cmd::Up>({"up", "--target", "h", "--local-proxy", "http://127.0.0.1:3128"}).args;
    EXPECT_FALSE(r.workspace || r.token || r.id || r.ssh_host_name || r.ssh_user || r.ssh_port || r.ssh_config ||
                 r.ssh_known_hosts);
    EXPECT_EQ(r.remote_bind.to_string(), "127.0.0.1");
    EXPECT_EQ(r.remote_port, 17890);
    EXPECT_EQ(r.remote_port_range_size, 20);
    EXPECT_EQ(r.connect_mode, ConnectMode::Auto);
    EXPECT_EQ(r.endpoint, default_endpoint_text());
    EXPECT_EQ(r.server_dir, ".vscode-server");
    EXPECT_EQ(r.no_proxy, "localhost,127.0.0.1,::1");
    EXPECT_EQ(r.proxy_support, "override");
    EXPECT_TRUE(r.ssh_identity.empty() && r.ssh_jump.empty() && r.workspace_paths.empty());
    EXPECT_FALSE(r.no_git || r.no_verify_remote_port || r.volatile_ || r.json);

    auto all = command_of<cli_cmd::Up>({"up", "--target", "h", "--local-proxy", "p", "--workspace-path", "/a",
                                        "--workspace-path", "/b", "--no-remote-machine-settings", "--no-terminal-env",
                                        "--no-server-env", "--no-git", "--no-git-global", "--no-git-workspace",
                                        "--no-git-force-override", "--no-remote-status-file", "--no-verify-remote-port",
                                        "--connect-mode", "reverse-link", "--remote-port-range-size", "0"})
                   .args;
    EXPECT_EQ(all.workspace_paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(all.no_remote_machine_settings && all.no_terminal_env && all.no_server_env && all.no_git &&
                all.no_git_global && all.no_git_workspace && all.no_git_force_override && all.no_remote_status_file &&
                all.no_verify_remote_port);
    EXPECT_EQ(all.connect_mode, ConnectMode::ReverseLink);
    EXPECT_EQ(all.remote_port_range_size, 0);
}

TEST(VscodeExtraction, UpCarriesTheWorkspaceAndHasNoId) {
    auto v = command_of<cli_cmd::Vscode>({"vscode", "up", "--target", "h", "--workspace", "w", "--local-proxy", "p"}).args;
    auto& up = std::get<vscode_cmd::Up>(v.command).args;
    EXPECT_EQ(up.workspace, "w");
    EXPECT_EQ(up.endpoint, default_endpoint_text());
    EXPECT_EQ(usage_error({"vscode", "up", "--target", "h", "--workspace", "w", "--local-proxy", "p", "--volatile"}).kind(),
              UsageKind::unknown_argument);
    auto status = command_of<cli_cmd::Vscode>({"vscode", "status"}).args;
    EXPECT_FALSE(std::get<vscode_cmd::Status>(status.command).args.workspace);
    auto diag = command_of<cli_cmd::Vscode>({"vscode", "diagnose", "--report", "--json"}).args;
    EXPECT_TRUE(std::get<vscode_cmd::Diagnose>(diag.command).args.report);
    EXPECT_TRUE(std::get<vscode_cmd::Diagnose>(diag.command).args.json);
}

TEST(DaemonClientExtraction, SelectorsStayAbsent) {
    auto down = command_of<cli_cmd::Down>({"down", "--json"}).args;
    EXPECT_FALSE(down.target || down.workspace || down.route_id);
    EXPECT_TRUE(down.json);
    auto events = command_of<cli_cmd::Events>({"events", "--job", "abc", "--json"}).args;
    EXPECT_EQ(events.job, "abc");
    auto doctor = command_of<cli_cmd::Doctor>({"doctor", "--report"}).args;
    EXPECT_TRUE(doctor.report);
    EXPECT_FALSE(doctor.json);
    auto worker = command_of<cli_cmd::DaemonInstallWorker>({"daemon-install-worker", "--install-log", "/tmp/x.jsonl"}).args;
    EXPECT_EQ(worker.scope, DaemonCommandScope::System);
    EXPECT_EQ(worker.install_log, Path("/tmp/x.jsonl"));
    EXPECT_FALSE(worker.json || worker.no_copy);
}

TEST(HostExtraction, TargetSubcommandThenOptions) {
    auto h = command_of<cli_cmd::Host>({"host", "box", "--port", "2222", "--persist", "none", "exec", "--stdin"}).args;
    EXPECT_EQ(h.target, "box");
    EXPECT_EQ(h.port, 2222);
    EXPECT_EQ(h.persist, PersistMode::None);
    auto& exec = std::get<host_cmd::Exec>(h.command).args;
    EXPECT_TRUE(exec.stdin_);
    EXPECT_EQ(exec.label, "host exec");
    EXPECT_EQ(exec.timeout_secs, 30u);
    auto status = command_of<cli_cmd::Host>({"host", "box", "status"}).args;
    EXPECT_EQ(status.persist, PersistMode::Auto);
    EXPECT_FALSE(status.remote_tls_transport || status.remote_quic_transport || status.remote_tls_cert);
    EXPECT_EQ(std::get<host_cmd::Logs>(command_of<cli_cmd::Host>({"host", "box", "logs"}).args.command).lines, 80u);
    EXPECT_EQ(std::get<host_cmd::Logs>(command_of<cli_cmd::Host>({"host", "box", "logs", "-l", "0"}).args.command).lines, 0u);
    auto fwd = command_of<cli_cmd::Host>({"host", "box", "node-forward", "other"}).args;
    EXPECT_EQ(std::get<host_cmd::NodeForward>(fwd.command).args.target, "other");
}

TEST(InstallRemoteExtraction, DefaultsAndHiddenOptions) {
    auto r = command_of<cli_cmd::InstallRemote>({"install-remote", "box"}).args;
    EXPECT_EQ(r.persist, PersistMode::None);
    EXPECT_EQ(r.remote_os, RemotePlatform::Auto);
    EXPECT_EQ(addr(r.remote_tcp), "127.0.0.1:19080");
    EXPECT_FALSE(r.local_node_id || r.local_node_name || r.local_control_endpoint || r.local_transport ||
                 r.remote_node_id || r.remote_node_name);
    auto hidden = command_of<cli_cmd::InstallRemote>({"install-remote", "box", "--local-node-id", "n", "--ssh-command", "ssh",
                                                      "--remote-tls-transport", "0.0.0.0:19082"})
                      .args;
    EXPECT_EQ(hidden.local_node_id, "n");
    EXPECT_EQ(hidden.ssh_command, "ssh");
    EXPECT_EQ(addr(*hidden.remote_tls_transport), "0.0.0.0:19082");
}

config::ConfigCommand config_of(const std::vector<std::string>& tail) {
    std::vector<std::string> args{"config"};
    args.insert(args.end(), tail.begin(), tail.end());
    return command_of<cli_cmd::Config>(args).args.command;
}

TEST(ConfigExtraction, SubcommandRecords) {
    auto desc = std::get<config::ConfigImportDescriptorArgs>(config_of({"import-descriptor", "peer1"}));
    EXPECT_EQ(desc.alias, "peer1");
    EXPECT_EQ(desc.path, "-");
    EXPECT_EQ(desc.trust, "descriptor-import");
    EXPECT_FALSE(desc.target || desc.token);
    EXPECT_EQ(std::get<config::ConfigImportDescriptorArgs>(config_of({"import-descriptor", "p", "d.json", "--target", ""})).target,
              "");
    auto cert = std::get<config::ConfigCertImportArgs>(
        config_of({"cert-import", "store", "--daemon", "--tls-cert", "c.pem", "--tls-key", "k.pem"}));
    EXPECT_TRUE(cert.daemon);
    EXPECT_EQ(cert.tls_cert, "c.pem");
    EXPECT_FALSE(cert.remote_ca || cert.client_cert || cert.client_key || cert.tls_client_ca || cert.profile || cert.overwrite);
    EXPECT_FALSE(std::get<config::ConfigToken>(config_of({"token"})).rotate);
    EXPECT_TRUE(std::get<config::ConfigToken>(config_of({"token", "--rotate"})).rotate);
    EXPECT_FALSE(std::get<config::ConfigInit>(config_of({"init"})).force);
    EXPECT_EQ(std::get<config::ConfigProfileRemove>(config_of({"profile-remove", "work"})).name, "work");
}

TEST(ConfigExtraction, ProfileSetTakesOnlyWhatWasGiven) {
    auto bare = std::get<config::ConfigProfileSetArgs>(config_of({"profile-set", "work"}));
    EXPECT_EQ(bare.name, "work");
    EXPECT_FALSE(bare.target || bare.port || bare.listen || bare.remote_tcp || bare.remote_transport || bare.workload_hint ||
                 bare.transport_pool_size);
    EXPECT_FALSE(bare.accept_new || bare.no_accept_new || bare.insecure_ignore_host_key || bare.no_insecure_ignore_host_key ||
                 bare.allow_plain_tcp || bare.no_allow_plain_tcp);
    auto both = std::get<config::ConfigProfileSetArgs>(
        config_of({"profile-set", "work", "--accept-new", "--no-accept-new", "--no-known-hosts", "--remote-transport", "bogus",
                   "-F", "ssh.cfg", "--transport-pool-size", "0", "--workload-hint", "large"}));
    EXPECT_TRUE(both.accept_new && both.no_accept_new && both.insecure_ignore_host_key);
    EXPECT_EQ(both.remote_transport, "bogus");
    EXPECT_EQ(both.ssh_config, Path("ssh.cfg"));
    EXPECT_EQ(both.transport_pool_size, 0u);
    EXPECT_EQ(both.workload_hint, WorkloadHint::Large);
    EXPECT_EQ(usage_error({"config", "profile-set", "w", "--workload-hint", "Large"}).kind(), UsageKind::invalid_value);
    EXPECT_EQ(usage_error({"config", "profile-set", "w", "--remote-tcp", "myhost:19080"}).kind(), UsageKind::invalid_value);
}

// Extraction on its own: a parse result without a value or a subcommand fails with the
// extraction's messages (the definitions normally rule this out).
TEST(ExtractionFailures, NameTheMissingIdOrSubcommand) {
    ParsedArgs empty;
    try {
        Cli::from_parsed_args(empty);
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "the following required argument was not provided: log");
        EXPECT_EQ(e.kind(), UsageKind::missing_required);
    }
    ParsedArgs with_log;
    with_log.values["log"].emplace_back(std::string("info"));
    try {
        Cli::from_parsed_args(with_log);
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "a subcommand is required but one was not provided");
    }
    ParsedArgs unknown;
    unknown.values["log"].emplace_back(std::string("info"));
    unknown.subcommand = "Status";
    unknown.sub = std::make_unique<ParsedArgs>();
    try {
        Cli::from_parsed_args(unknown);
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "the subcommand 'Status' wasn't recognized");
        EXPECT_EQ(e.kind(), UsageKind::unknown_subcommand);
    }
    // host reads its subcommand before its SSH fields: a missing `lines` is reported first.
    auto parsed = parse({"host", "box", "logs"});
    parsed.sub->sub->values.erase("lines");
    try {
        Cli::from_parsed_args(parsed);
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "the following required argument was not provided: lines");
    }
}

}  // namespace
}  // namespace kestovarn::cli::test
