#include "config/document.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/scoped_env.hpp"
#include "support/process.hpp"

namespace kestovarn::config {
namespace {

using testing::DataDirTest;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

const char* const default_document_text =
    "schema_version = 1\n"
    "\n[identity]\n"
    "\n[daemon]\nreport_to = []\n"
    "\n[defaults]\nssh_args = []\nidentity = []\njump = []\n"
    "\n[profiles]\n"
    "\n[peers]\n";

ConfigFile rich_document() {
    ConfigFile c;
    c.identity = NodeIdentity{"kvn-abc", "dev@box", "s3cret", Path("/etc/kvn/node.pem"), Path("~/node.key"),
                              Path("/etc/kvn/ca.pem")};
    auto& d = c.daemon;
    d.control_listen = addr("127.0.0.1:19081");
    d.control_endpoint = "tcp://127.0.0.1:19081";
    d.transport_listen = addr("127.0.0.1:19080");
    d.tls_transport_listen = addr("[::1]:19443");
    d.quic_transport_listen = addr("0.0.0.0:19444");
    d.quic_max_bidi_streams = 0;
    d.quic_stream_receive_window = 4294967295u;
    d.quic_receive_window = 16777216;
    d.quic_keep_alive_interval_secs = 10;
    d.quic_idle_timeout_secs = 60;
    d.tls_cert = Path("/certs/server.pem");
    d.tls_key = Path("/certs/server.key");
    d.tls_client_ca = Path("/certs/client-ca.pem");
    d.token = "";
    d.token_metadata = TokenMetadata{100, 200, "daemon-control-transport", 300, 7};
    d.report_to = {"tcp://10.0.0.1:19081", "unix:///run/kvn.sock"};
    d.routes_path = Path("/var/lib/kvn/routes.json");
    d.route_autostart = false;

    c.defaults.user = "ops";
    c.defaults.identity = {Path("~/.ssh/id_ed25519")};
    c.defaults.tcp_target = TcpTarget{"db.internal", 5432};
    c.defaults.workload_hint = WorkloadHint::Mixed;
    c.defaults.ssh_session_pool_size = 4;

    ProxyProfile office;
    office.target = "alice@office";
    office.listen = addr("[::1]:1080");
    office.ssh_args = {"-o", "ServerAliveInterval=30", "-v"};
    office.port = 2222;
    office.config = Path("/home/a/.ssh/config");
    office.known_hosts = Path("/home/a/.ssh/known_hosts");
    office.accept_new = true;
    office.insecure_ignore_host_key = false;
    office.jump = {"bastion"};
    office.remote_path = "C:\\kvn\\kestovarn.exe";
    office.remote_bin = Path("/opt/kvn/kestovarn");
    office.deploy = "sometimes";
    office.remote_os = "MacOS";
    office.remote_transport = "tls";
    office.remote_tcp = addr("10.0.0.5:19080");
    office.remote_control = addr("10.0.0.5:19081");
    office.remote_quic = addr("10.0.0.5:19444");
    office.allow_plain_tcp = true;
    office.remote_tls = addr("10.0.0.5:19443");
    office.quic_max_bidi_streams = 128;
    office.quic_stream_receive_window = 1;
    office.quic_receive_window = 2;
    office.quic_keep_alive_interval_secs = 3;
    office.quic_idle_timeout_secs = 4;
    office.remote_ca = Path("/ca.pem");
    office.remote_name = "office.example";
    office.remote_client_cert = Path("/client.pem");
    office.remote_client_key = Path("/client.key");
    office.remote_token = "tok";
    office.egress_proxy = "socks5h://127.0.0.1:9050";
    office.reconnect_delay_secs = 1;
    office.reconnect_max_delay_secs = 9;
    office.connect_timeout_secs = 12;
    office.transport_pool_size = 0;
    office.workload_hint = WorkloadHint::Large;
    office.ssh_session_pool_size = 3;
    office.no_reconnect = false;
    office.control_listen = addr("127.0.0.1:19999");
    c.profiles["office"] = office;
    c.profiles["team a"] = ProxyProfile{};

    PeerRecord lab;
    lab.node_id = "kvn-lab";
    lab.node_name = "lab@host";
    lab.service_instance_id = "svc-1";
    lab.version = "0.1.2";
    lab.control_api_version = 1;
    lab.peer_protocol_version = 65535;
    lab.features = {"mux", "quic"};
    lab.os = "linux";
    lab.arch = "x86_64";
    lab.os_user = "lab";
    lab.data_dir = Path("/home/lab/.kestovarn");
    lab.target = "lab";
    lab.trust = "ssh-bootstrap";
    lab.remote_path = "~/.local/bin/kestovarn";
    lab.control_endpoint = "tcp://127.0.0.1:19081";
    lab.transport = addr("127.0.0.1:19080");
    lab.tls_transport = addr("[fe80::1%2]:19443");
    lab.quic_transport = addr("127.0.0.1:19444");
    lab.transport_protocols = {"plain-tcp"};
    lab.token = "peer-token";
    lab.token_metadata = TokenMetadata{5, std::nullopt, "peer-control-transport", std::nullopt, 1};
    lab.tls_server_cert_fingerprint = "sha256:aa";
    lab.tls_client_ca_fingerprint = "sha256:bb";
    lab.last_seen_unix = 1700000000;
    c.peers["lab"] = lab;
    c.peers["x.y"] = PeerRecord{};
    return c;
}

const char* const rich_document_text = R"(schema_version = 1

[identity]
node_id = "kvn-abc"
node_name = "dev@box"
secret = "s3cret"
cert = "/etc/kvn/node.pem"
key = "~/node.key"
ca = "/etc/kvn/ca.pem"

[daemon]
control_listen = "127.0.0.1:19081"
control_endpoint = "tcp://127.0.0.1:19081"
transport_listen = "127.0.0.1:19080"
tls_transport_listen = "[::1]:19443"
quic_transport_listen = "0.0.0.0:19444"
quic_max_bidi_streams = 0
quic_stream_receive_window = 4294967295
quic_receive_window = 16777216
quic_keep_alive_interval_secs = 10
quic_idle_timeout_secs = 60
tls_cert = "/certs/server.pem"
tls_key = "/certs/server.key"
tls_client_ca = "/certs/client-ca.pem"
token = ""
report_to = [
    "tcp://10.0.0.1:19081",
    "unix:///run/kvn.sock",
]
routes_path = "/var/lib/kvn/routes.json"
route_autostart = false

[daemon.token_metadata]
created_at_unix = 100
rotated_at_unix = 200
scope = "daemon-control-transport"
expires_at_unix = 300
generation = 7

[defaults]
ssh_args = []
user = "ops"
identity = ["~/.ssh/id_ed25519"]
jump = []
workload_hint = "mixed"
ssh_session_pool_size = 4

[defaults.tcp_target]
host = "db.internal"
port = 5432

[profiles.office]
target = "alice@office"
listen = "[::1]:1080"
ssh_args = [
    "-o",
    "ServerAliveInterval=30",
    "-v",
]
port = 2222
identity = []
config = "/home/a/.ssh/config"
known_hosts = "/home/a/.ssh/known_hosts"
accept_new = true
insecure_ignore_host_key = false
jump = ["bastion"]
remote_path = 'C:\kvn\kestovarn.exe'
remote_bin = "/opt/kvn/kestovarn"
deploy = "sometimes"
remote_os = "MacOS"
remote_transport = "tls"
remote_tcp = "10.0.0.5:19080"
remote_control = "10.0.0.5:19081"
remote_quic = "10.0.0.5:19444"
allow_plain_tcp = true
remote_tls = "10.0.0.5:19443"
quic_max_bidi_streams = 128
quic_stream_receive_window = 1
quic_receive_window = 2
quic_keep_alive_interval_secs = 3
quic_idle_timeout_secs = 4
remote_ca = "/ca.pem"
remote_name = "office.example"
remote_client_cert = "/client.pem"
remote_client_key = "/client.key"
remote_token = "tok"
egress_proxy = "socks5h://127.0.0.1:9050"
reconnect_delay_secs = 1
reconnect_max_delay_secs = 9
connect_timeout_secs = 12
transport_pool_size = 0
workload_hint = "large"
ssh_session_pool_size = 3
no_reconnect = false
control_listen = "127.0.0.1:19999"

[profiles."team a"]
ssh_args = []
identity = []
jump = []

[peers.lab]
node_id = "kvn-lab"
node_name = "lab@host"
service_instance_id = "svc-1"
version = "0.1.2"
control_api_version = 1
peer_protocol_version = 65535
features = [
    "mux",
    "quic",
]
os = "linux"
arch = "x86_64"
os_user = "lab"
data_dir = "/home/lab/.kestovarn"
target = "lab"
trust = "ssh-bootstrap"
remote_path = "~/.local/bin/kestovarn"
control_endpoint = "tcp://127.0.0.1:19081"
transport = "127.0.0.1:19080"
tls_transport = "[fe80::1%2]:19443"
quic_transport = "127.0.0.1:19444"
transport_protocols = ["plain-tcp"]
token = "peer-token"
tls_server_cert_fingerprint = "sha256:aa"
tls_client_ca_fingerprint = "sha256:bb"
last_seen_unix = 1700000000

[peers.lab.token_metadata]
created_at_unix = 5
scope = "peer-control-transport"
generation = 1

[peers."x.y"]
features = []
transport_protocols = []
)";

TEST(ConfigDocument, DefaultDocumentHasTheFixedWrittenForm) {
    EXPECT_EQ(encode_config_toml(ConfigFile{}), default_document_text);
}

TEST(ConfigDocument, EmptyTextAndWrittenDefaultReadAsTheDefaultDocument) {
    EXPECT_EQ(decode_config_toml(""), ConfigFile{});
    EXPECT_EQ(decode_config_toml(default_document_text), ConfigFile{});
}

TEST(ConfigDocument, RichDocumentIsWrittenExactly) { EXPECT_EQ(encode_config_toml(rich_document()), rich_document_text); }

TEST(ConfigDocument, RichDocumentRoundTrips) {
    const auto rich = rich_document();
    EXPECT_EQ(decode_config_toml(rich_document_text), rich);
    EXPECT_EQ(decode_config_toml(encode_config_toml(rich)), rich);
}

TEST(ConfigDocument, SchemaVersionIsCarriedThrough) {
    const auto zero = decode_config_toml("schema_version = 0\n");
    EXPECT_EQ(zero.schema_version, 0u);
    EXPECT_TRUE(encode_config_toml(zero).starts_with("schema_version = 0\n\n[identity]\n"));
    EXPECT_EQ(decode_config_toml("[identity]\n").schema_version, 1u);
}

TEST(ConfigDocument, UnknownKeysAreSkippedAndNotWrittenBack) {
    const auto c = decode_config_toml(R"(
extra = 5
[extras]
anything = [1, 2]
[identity]
nickname = "x"
[daemon]
junk = [{a = 1}, {b = [2]}]
token = "t"
[defaults]
remote-tcp = "x"
Target = 1
identities = []
[defaults.tcp_target]
host = "h"
port = 1
note = "ignored"
[peers.p]
colour = "blue"
)");
    EXPECT_EQ(c.daemon.token, "t");
    EXPECT_EQ(c.defaults.tcp_target, (TcpTarget{"h", 1}));
    EXPECT_EQ(c.peers.at("p"), PeerRecord{});
    const auto text = encode_config_toml(c);
    for (const char* gone : {"extra", "nickname", "junk", "remote-tcp", "Target", "identities", "note", "colour"}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }
}

TEST(ConfigDocument, EquivalentTableFormsReadTheSame) {
    const auto section = decode_config_toml(R"(
[daemon.token_metadata]
created_at_unix = 1
scope = "s"
[defaults.tcp_target]
host = "h"
port = 2
[peers.p.token_metadata]
created_at_unix = 3
scope = "peer-control-transport"
)");
    const auto inline_forms = decode_config_toml(R"(
daemon.token_metadata = { created_at_unix = 1, scope = "s" }
[defaults]
tcp_target = ["h", 2, "ignored third"]
[peers]
p = { token_metadata = { created_at_unix = 3, scope = "peer-control-transport" } }
)");
    EXPECT_EQ(section, inline_forms);
    EXPECT_EQ(section.daemon.token_metadata, (TokenMetadata{1, std::nullopt, "s", std::nullopt, 1}));
}

TEST(ConfigDocument, WorkloadHintTableFormNamesTheWord) {
    EXPECT_EQ(decode_config_toml("[defaults]\nworkload_hint = { mixed = {} }\n").defaults.workload_hint,
              WorkloadHint::Mixed);
    EXPECT_EQ(decode_config_toml("[defaults]\nworkload_hint = { large = [] }\n").defaults.workload_hint,
              WorkloadHint::Large);
}

TEST(ConfigDocument, PeerRecordArrayFormIsReadByPosition) {
    std::string values;
    for (int i = 0; i < 24; ++i) {
        if (i) values += ", ";
        if (i == 4 || i == 5 || i == 23) {
            values += "1";
        } else if (i == 6 || i == 18) {
            values += "[]";
        } else if (i >= 15 && i <= 17) {
            values += "\"127.0.0.1:1\"";
        } else if (i == 20) {
            values += "{created_at_unix = 1, scope = \"s\"}";
        } else {
            values += "\"v\"";
        }
    }
    const auto c = decode_config_toml("[peers]\np = [" + values + ", \"25th ignored\"]\n");
    EXPECT_EQ(c.peers.at("p").node_id, "v");
    EXPECT_EQ(c.peers.at("p").last_seen_unix, 1u);
}

TEST(ConfigDocument, StringsTakeTheFirstStyleThatFitsAndReadBack) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases{
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"tab\there", "\"tab\there\""},
        {"back\\slash", "'back\\slash'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"it's\\ \"q\"", "'''it's\\ \"q\"'''"},
        {"a\\b\n'''\"\"\"", "\"\"\"\na\\\\b\n'''\\\"\\\"\\\"\"\"\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"cr\r\n", "\"\"\"\ncr\\r\n\"\"\""},
        {"bell\x07\ttab\b\f", "\"bell\\u0007\\ttab\\u0008\\u000C\""},
    };
    for (const auto& c : cases) {
        ConfigFile doc;
        doc.identity.node_name = c.text;
        const auto text = encode_config_toml(doc);
        EXPECT_NE(text.find("node_name = " + c.written + "\n"), std::string::npos) << text;
        EXPECT_EQ(decode_config_toml(text).identity.node_name, c.text) << text;
    }
}

TEST(ConfigDocument, AwkwardStringsReadBackUnchanged) {
    const std::vector<std::string> texts{
        "'start\nx", "end''\nx''", "\"start\nq\"", "q\"\"", "\"\"\"", "'''", "''' and \"\"\"", "a\\\n'''",
        "\n", "\n\nlead", "trail\\", "\x7f", "mixed \t\"'\\\n", "\xc3\xa9t\xc3\xa9 \"x\"",
    };
    for (const auto& text : texts) {
        ConfigFile doc;
        doc.daemon.report_to = {text, text};
        doc.peers[text].os = text;
        const auto written = encode_config_toml(doc);
        try {
            EXPECT_EQ(decode_config_toml(written), doc) << written;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << written;
        }
    }
}

TEST(ConfigDocument, NamesThatAreNotBareKeysAreQuotedInHeaders) {
    ConfigFile doc;
    for (const char* name : {"dot.ted", "sp ace", "quo\"te", "back\\slash", "both'\"", "", "ünï", "new\nline", "del\x7f"}) {
        doc.profiles[name] = ProxyProfile{};
        doc.peers[name] = PeerRecord{};
    }
    const auto text = encode_config_toml(doc);
    EXPECT_NE(text.find("[profiles.\"dot.ted\"]\n"), std::string::npos);
    EXPECT_NE(text.find("[profiles.'quo\"te']\n"), std::string::npos);
    EXPECT_NE(text.find("[peers.\"both'\\\"\"]\n"), std::string::npos);
    EXPECT_EQ(text.find("\n[profiles]\n"), std::string::npos);
    EXPECT_EQ(decode_config_toml(text), doc);
}

TEST(ConfigDocument, UnsignedValuesBeyondTheTomlRangeAreHeldAtTheLimit) {
    ConfigFile doc;
    doc.daemon.token_metadata = TokenMetadata{UINT64_MAX, std::nullopt, "s", std::nullopt, UINT64_MAX};
    doc.daemon.quic_idle_timeout_secs = UINT64_MAX;
    const auto again = decode_config_toml(encode_config_toml(doc));
    EXPECT_EQ(again.daemon.token_metadata->generation, 9223372036854775807u);
    EXPECT_EQ(again.daemon.token_metadata->created_at_unix, 9223372036854775807u);
    EXPECT_EQ(again.daemon.quic_idle_timeout_secs, 9223372036854775807u);
}

TEST(ConfigDocument, MistypedSecretsAreNotEchoedInErrors) {
    for (const char* text : {"[daemon]\ntoken = 918273645\n", "[identity]\nsecret = 918273645\n",
                             "[peers.a]\ntoken = 918273645\n", "[defaults]\nremote_token = 918273645\n"}) {
        try {
            decode_config_toml(text);
            FAIL() << text;
        } catch (const common::Error& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with("invalid type: integer, expected a string for key `")) << what;
            EXPECT_EQ(what.find("918273645"), std::string::npos) << what;
        }
    }
}

TEST(ConfigDocument, NonUtf8PathFailsToEncode) {
    ConfigFile doc;
    doc.defaults.identity = {Path("/keys/\xff")};
    try {
        encode_config_toml(doc);
        FAIL() << "expected an error";
    } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
}

// Each bad document, and the start of the reader's message.
struct BadDocument {
    const char* name;
    std::string text;
    std::string message;

    friend void PrintTo(const BadDocument& row, std::ostream* os) { *os << row.name; }
};

class ConfigDecodeErrors : public ::testing::TestWithParam<BadDocument> {};

TEST_P(ConfigDecodeErrors, FailWithTheReaderMessage) {
    try {
        decode_config_toml(GetParam().text);
        FAIL() << "expected an error";
    } catch (const common::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(GetParam().message)) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDecodeErrors,
    ::testing::Values(
        BadDocument{"HostNameIsNoSocketAddress", "[daemon]\ntransport_listen = \"localhost:19080\"\n",
                    "invalid socket address syntax for key `daemon.transport_listen` at line 2"},
        BadDocument{"SchemePrefixIsNoSocketAddress", "[peers.a]\ntransport = \"tcp://127.0.0.1:19080\"\n",
                    "invalid socket address syntax"},
        BadDocument{"PortAsInteger", "[daemon]\ntransport_listen = 19080\n",
                    "invalid type: integer `19080`, expected socket address"},
        BadDocument{"NegativeU32", "[daemon]\nquic_max_bidi_streams = -1\n",
                    "invalid value: integer `-1`, expected u32"},
        BadDocument{"U32TooLarge", "[daemon]\nquic_max_bidi_streams = 4294967296\n",
                    "invalid value: integer `4294967296`, expected u32"},
        BadDocument{"PortTooLarge", "[defaults]\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
        BadDocument{"NegativeCount", "[defaults]\ntransport_pool_size = -1\n",
                    "invalid value: integer `-1`, expected usize"},
        BadDocument{"FloatIsNoInteger", "[defaults]\nreconnect_delay_secs = 5.0\n",
                    "invalid type: floating point `5.0`, expected u64"},
        BadDocument{"ReportToAsString", "[daemon]\nreport_to = \"tcp://a:1\"\n",
                    "invalid type: string \"tcp://a:1\", expected a sequence"},
        BadDocument{"ListElementNotString", "[peers.a]\nfeatures = [1]\n",
                    "invalid type: integer `1`, expected a string"},
        BadDocument{"IdentityAsSingleString", "[defaults]\nidentity = \"~/.ssh/id\"\n",
                    "invalid type: string \"~/.ssh/id\", expected a sequence"},
        BadDocument{"BoolAsString", "[defaults]\naccept_new = \"true\"\n",
                    "invalid type: string \"true\", expected a boolean"},
        BadDocument{"QuoteInFoundStringIsEscaped", "[defaults]\naccept_new = 'say \"hi\"'\n",
                    "invalid type: string \"say \\\"hi\\\"\", expected a boolean"},
        BadDocument{"LargeFloatWithoutExponentSign", "[defaults]\nreconnect_delay_secs = 1e16\n",
                    "invalid type: floating point `1e16`, expected u64"},
        BadDocument{"WorkloadWordCase", "[defaults]\nworkload_hint = \"Large\"\n",
                    "unknown variant `Large`, expected one of `large`, `concurrent`, `mixed`"},
        BadDocument{"WorkloadNumber", "[defaults]\nworkload_hint = 1\n", "wanted string or table"},
        BadDocument{"WorkloadEmptyTable", "[defaults]\nworkload_hint = {}\n",
                    "wanted exactly 1 element, found 0 elements"},
        BadDocument{"WorkloadTwoKeys", "[defaults]\nworkload_hint = { large = {}, mixed = {} }\n",
                    "wanted exactly 1 element, more than 1 element"},
        BadDocument{"WorkloadNonEmptyTable", "[defaults]\nworkload_hint = { large = { a = 1 } }\n",
                    "expected empty table"},
        BadDocument{"WorkloadValue", "[defaults]\nworkload_hint = { large = 1 }\n",
                    "expected table, found integer `1`"},
        BadDocument{"TcpTargetWithoutPort", "[defaults.tcp_target]\nhost = \"h\"\n", "missing field `port`"},
        BadDocument{"TcpTargetAsString", "[defaults]\ntcp_target = \"h:1\"\n",
                    "invalid type: string \"h:1\", expected struct TcpTarget"},
        BadDocument{"TcpTargetShortArray", "[defaults]\ntcp_target = [\"h\"]\n",
                    "invalid length 1, expected struct TcpTarget with 2 elements"},
        BadDocument{"MetadataMissingBoth", "[daemon.token_metadata]\ngeneration = 2\n",
                    "missing field `created_at_unix`"},
        BadDocument{"MetadataMissingScope", "[peers.a.token_metadata]\ncreated_at_unix = 1\n",
                    "missing field `scope`"},
        BadDocument{"MetadataAsString", "[daemon]\ntoken_metadata = \"x\"\n",
                    "invalid type: string \"x\", expected struct TokenMetadata"},
        BadDocument{"ControlApiVersionTooLarge", "[peers.a]\ncontrol_api_version = 70000\n",
                    "invalid value: integer `70000`, expected u16"},
        BadDocument{"NegativeLastSeen", "[peers.a]\nlast_seen_unix = -1\n",
                    "invalid value: integer `-1`, expected u64"},
        BadDocument{"PeerAsString", "[peers]\na = \"x\"\n", "invalid type: string \"x\", expected struct PeerRecord"},
        BadDocument{"IdentityAsNumber", "identity = 3\n", "invalid type: integer `3`, expected struct NodeIdentity"},
        BadDocument{"DaemonAsString", "daemon = \"x\"\n", "invalid type: string \"x\", expected struct DaemonConfig"},
        BadDocument{"ProfileShortArray", "[profiles]\np = [\"t\"]\n",
                    "invalid length 1, expected struct ProxyProfile with 41 elements"},
        BadDocument{"DuplicateKey", "[daemon]\ntoken = \"a\"\ntoken = \"b\"\n", ""},
        BadDocument{"SyntaxError", "[daemon\n", ""}),
    [](const auto& info) { return info.param.name; });

std::string peer_array(int n) {
    std::string values;
    for (int i = 0; i < n; ++i) {
        if (i) values += ", ";
        values += (i == 4 || i == 5)                 ? "1"
                  : (i == 6 || i == 18)              ? "[]"
                  : (i >= 15 && i <= 17)             ? "\"1.2.3.4:5\""
                  : i == 20                          ? "{created_at_unix = 1, scope = \"s\"}"
                                                     : "\"v\"";
    }
    return "[peers]\na = [" + values + "]\n";
}

TEST(ConfigDocument, ShortPeerArraysReportTheMissingPosition) {
    for (const auto& [n, shown] : std::vector<std::pair<int, int>>{{23, 23}, {18, 19}, {6, 7}, {0, 0}}) {
        try {
            decode_config_toml(peer_array(n));
            FAIL() << n;
        } catch (const common::Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("invalid length " + std::to_string(shown) +
                                                          ", expected struct PeerRecord with 24 elements"))
                << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Loading and saving this user's config.toml.

class ConfigFileTest : public DataDirTest {
protected:
    std::vector<std::string> load_error() {
        try {
            load_config();
        } catch (const std::exception& e) {
            return common::error_chain(e);
        }
        return {};
    }
};

TEST_F(ConfigFileTest, MissingFileGivesTheDefaultDocumentAndCreatesNothing) {
    EXPECT_EQ(load_config(), ConfigFile{});
    EXPECT_FALSE(std::filesystem::exists(data_dir_));
}

TEST_F(ConfigFileTest, DanglingSymlinkCountsAsMissing) {
    std::filesystem::create_directories(data_dir_);
    std::filesystem::create_symlink(root_ / "nowhere", config_path());
    EXPECT_EQ(load_config(), ConfigFile{});
}

TEST_F(ConfigFileTest, MetadataFailureOtherThanNotFoundFailsTheLoad) {
    // A data directory that is a plain file: the lookup fails with "not a directory".
    std::ofstream(root_ / "plain") << "x";
    env_.set("KESTOVARN_HOME", (root_ / "plain").string());
    const auto chain = load_error();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to read " + (root_ / "plain" / "config.toml").string());
}

TEST_F(ConfigFileTest, SaveThenLoadGivesTheSameDocumentWithMode0600) {
    const auto rich = rich_document();
    save_config(rich);
    EXPECT_EQ(read_file(config_path()), rich_document_text);
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(load_config(), rich);
}

TEST_F(ConfigFileTest, LoadErrorsNameTheFile) {
    const auto path = config_path().string();
    struct Case {
        std::string text;
        std::vector<std::string> chain_start;
    };
    const std::vector<Case> cases{
        {"schema_version = 2\n", {"config schema_version 2 is newer than this binary supports (1); upgrade kestovarn"}},
        {"[daemon]\ntoken = \"a\"\ntoken = \"b\"\n", {"failed to parse " + path}},
        {"[daemon]\ntransport_listen = \"localhost:1\"\n",
         {"failed to parse " + path, "invalid socket address syntax for key `daemon.transport_listen` at line 2 column 20"}},
        {"node = \"\xff\"\n", {"failed to read " + path, "stream did not contain valid UTF-8"}},
    };
    for (const auto& c : cases) {
        write_config(c.text);
        const auto chain = load_error();
        ASSERT_GE(chain.size(), c.chain_start.size()) << c.text;
        for (std::size_t i = 0; i < c.chain_start.size(); ++i) EXPECT_EQ(chain[i], c.chain_start[i]) << c.text;
    }
}

TEST_F(ConfigFileTest, ConfigThatIsADirectoryFailsToRead) {
    std::filesystem::create_directories(config_path());
    const auto chain = load_error();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to read " + config_path().string());
}

TEST_F(ConfigFileTest, FailedSavesLeaveTheFileByteIdentical) {
    const std::string original = "# hand written\nschema_version = 1\n[daemon]\ntoken = \"keep\"\n";
    write_config(original);

    ConfigFile newer;
    newer.schema_version = 2;
    EXPECT_THROW(save_config(newer), common::Error);
    EXPECT_EQ(read_file(config_path()), original);

    ConfigFile bad_path;
    bad_path.daemon.tls_cert = Path("/certs/\xfe.pem");
    try {
        save_config(bad_path);
        FAIL() << "expected an error";
    } catch (const std::exception& e) {
        EXPECT_EQ(common::error_chain(e),
                  (std::vector<std::string>{"failed to encode config TOML", "path contains invalid UTF-8 characters"}));
    }
    EXPECT_EQ(read_file(config_path()), original);
}

// Each writer's change lands on the file as it is when the change is made, under the lock
// file beside it; a file that no longer loads, or a change that fails, leaves it as it is.
TEST_F(ConfigFileTest, UpdateAppliesTheChangeToTheFileAsItIsNow) {
    ConfigFile first;
    first.profiles["theirs"].target = "marker.example";
    save_config(first);
    const auto written = update_config([](ConfigFile& c) { c.daemon.token = "mine"; });
    EXPECT_EQ(written.profiles.at("theirs").target, "marker.example");
    EXPECT_EQ(load_config(), written);
    EXPECT_TRUE(std::filesystem::exists(config_lock_path()));
    EXPECT_EQ(config_lock_path().parent_path(), config_path().parent_path());

    const auto before = read_file(config_path());
    EXPECT_THROW(update_config([](ConfigFile&) { throw common::Error("refused"); }), common::Error);
    EXPECT_EQ(read_file(config_path()), before);

    const std::string broken = "[daemon\n";
    write_config(broken);
    bool called = false;
    try {
        update_config([&](ConfigFile&) { called = true; });
        FAIL() << "a file that does not parse was changed";
    } catch (const std::exception& e) {
        EXPECT_EQ(common::error_chain(e).front(), "failed to parse " + config_path().string());
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(read_file(config_path()), broken);
}

// The lock file is never followed: a link there (dangling or not) or anything but a regular
// file fails the writer, and nothing is created or changed where it points.
TEST_F(ConfigFileTest, ALockFileThatIsNotARegularFileIsRefused) {
    std::filesystem::create_directories(data_dir_);
    const auto lock = config_lock_path();
    const auto victim = root_ / "victim", kept = root_ / "kept";
    std::ofstream(kept) << "keep me\n";
    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"dangling link", [&] { std::filesystem::create_symlink(victim, lock); }},
        {"link to a file", [&] { std::filesystem::create_symlink(kept, lock); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"directory", [&] { std::filesystem::create_directory(lock); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        for (const auto& limit : {std::optional<std::chrono::milliseconds>(), std::optional(std::chrono::milliseconds(500))}) {
            try {
                update_config([](ConfigFile& f) { f.daemon.token = "never"; });
                FAIL() << "locked through a " << c.name;
            } catch (const std::exception& e) {
                EXPECT_EQ(common::error_chain(e).front(), "failed to lock " + lock.string());
            }
            EXPECT_THROW(ConfigFileLock{limit}, common::Error);
        }
        EXPECT_FALSE(std::filesystem::exists(config_path()));
        EXPECT_FALSE(std::filesystem::exists(victim));
        EXPECT_EQ(read_file(kept), "keep me\n");
        std::filesystem::remove(lock);
    }
}

// A writer with a bound gives up with a clear error while another process holds the lock;
// one without waits for it.
TEST_F(ConfigFileTest, ABoundedWaitForTheLockEndsWithTheHolderNamed) {
    std::filesystem::create_directories(data_dir_);
    const auto ready = root_ / "held";
    const auto holder = "exec flock " + config_lock_path().string() + " sh -c 'touch " + ready.string() + "; sleep 2'";
    std::thread hold([&] { (void)std::system(holder.c_str()); });
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(10)));
    try {
        ConfigFileLock bounded(std::chrono::milliseconds(300));
        FAIL() << "locked while another process holds the lock";
    } catch (const std::exception& e) {
        EXPECT_EQ(common::error_chain(e), std::vector<std::string>{"config.toml is locked by another process"});
    }
    {
        const ConfigFileLock waited;  // returns once the holder ends
        EXPECT_NE(std::system(("flock -n " + config_lock_path().string() + " true").c_str()), 0);
    }
    hold.join();
    const ConfigFileLock free(std::chrono::milliseconds(300));
}

TEST_F(ConfigFileTest, SaveCreatesTheDataDirectory) {
    save_config(ConfigFile{});
    EXPECT_EQ(read_file(config_path()), default_document_text);
}

// ---------------------------------------------------------------------------------------
// Token metadata as JSON.

TEST(TokenMetadataJson, WritesFiveKeysInOrderWithNulls) {
    EXPECT_EQ(token_metadata_to_json(std::nullopt), "null");
    EXPECT_EQ(token_metadata_to_json(TokenMetadata{10, std::nullopt, "peer-control-transport", std::nullopt, 1}),
              R"({"created_at_unix":10,"rotated_at_unix":null,"scope":"peer-control-transport","expires_at_unix":null,"generation":1})");
    EXPECT_EQ(token_metadata_to_json(TokenMetadata{1, 2, "s", 3, 4}),
              R"({"created_at_unix":1,"rotated_at_unix":2,"scope":"s","expires_at_unix":3,"generation":4})");
}

TEST(TokenMetadataJson, ReadsObjectsAndArrays) {
    const auto m = TokenMetadata{10, 20, "s", std::nullopt, 3};
    EXPECT_EQ(token_metadata_from_json(nlohmann::json::parse(token_metadata_to_json(m))), m);
    EXPECT_EQ(token_metadata_from_json(nlohmann::json::parse(R"([7, null, "s", null])")),
              (TokenMetadata{7, std::nullopt, "s", std::nullopt, 1}));
    EXPECT_EQ(token_metadata_from_json(nlohmann::json::parse(R"({"created_at_unix":1,"scope":"s","extra":[1]})")),
              (TokenMetadata{1, std::nullopt, "s", std::nullopt, 1}));
}

TEST(TokenMetadataJson, RefusesBadShapesWithDecodingMessages) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {R"("x")", "invalid type: string \"x\", expected struct TokenMetadata"},
        {"null", "invalid type: null, expected struct TokenMetadata"},
        {R"([1, null, "s"])", "invalid length 3, expected struct TokenMetadata with 5 elements"},
        {R"([1, null, "s", null, 1, 2])", "invalid length 6, expected fewer elements in array"},
        {R"({"scope":"s"})", "missing field `created_at_unix`"},
        {R"({})", "missing field `created_at_unix`"},
        {R"({"created_at_unix":1})", "missing field `scope`"},
        {R"({"created_at_unix":-1,"scope":"s"})", "invalid value: integer `-1`, expected u64"},
        {R"({"created_at_unix":1.5,"scope":"s"})", "invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& [json, message] : cases) {
        try {
            token_metadata_from_json(nlohmann::json::parse(json));
            FAIL() << json;
        } catch (const common::Error& e) {
            EXPECT_STREQ(e.what(), message) << json;
        }
    }
}

}  // namespace
}  // namespace kestovarn::config
