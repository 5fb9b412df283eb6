// Handshake records, envelope limits, the accepting choice and the connecting checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "protocol/handshake.hpp"
#include "protocol/json_writer.hpp"

namespace kestovarn::protocol {
namespace {

using TP = TransportProtocol;

std::string chain(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "no error";
}

constexpr std::string_view sorted_bits =
    R"({"channel-token-v1":true,"frames-v1":true,"quic-native-streams-v1":true,"socks5h":true,"ssh-native-direct-tcpip":true,"tcp-connect":true,"udp-associate":true})";
constexpr std::string_view local_features =
    R"(["frames-v1","socks5h","tcp-connect","udp-associate","ssh-native-direct-tcpip","quic-native-streams-v1","channel-token-v1"])";

TEST(ProtocolNames, WireNamesMatchExactly) {
    for (std::string_view ok : {"tcp", "tls-tcp", "ssh-native", "quic", "quic-native", "ssh-direct", "ssh-exec"}) {
        EXPECT_EQ(to_string(parse_transport_protocol(ok)), ok);
    }
    for (std::string_view bad : {"Tcp", "TCP", "tls", "plain-tcp", "ssh_native", ""}) {
        EXPECT_FALSE(find_transport_protocol(bad)) << bad;
    }
    EXPECT_EQ(chain([] { parse_transport_protocol("Tcp"); }),
              "unknown variant `Tcp`, expected one of `ssh-native`, `quic-native`, `quic`, `tls-tcp`, "
              "`tcp`, `ssh-direct`, `ssh-exec`");
}

TEST(ProtocolNames, LocalFeaturesInOrderAndSortedBits) {
    EXPECT_EQ(local_data_plane_features(),
              (std::vector<std::string>{"frames-v1", "socks5h", "tcp-connect", "udp-associate",
                                        "ssh-native-direct-tcpip", "quic-native-streams-v1", "channel-token-v1"}));
    std::string out;
    JsonObjectWriter w(out);
    w.feature_bits_field(local_feature_bits());
    w.finish();
    EXPECT_EQ(out, std::string(R"({"feature_bits":)") + std::string(sorted_bits) + "}");
}

TEST(JsonWriter, FieldsAndEscapes) {
    std::string out;
    JsonObjectWriter w(out);
    w.u16_field("n", 1);
    w.u16_field("z", 0);
    w.string_list_field("empty", {});
    w.optional_string_field("absent", std::nullopt);
    w.string_field("s", "q\"b\\/\b\f\n\r\t\x01\x1f é");
    w.finish();
    EXPECT_EQ(out, R"({"n":1,"z":0,"empty":[],"absent":null,"s":"q\"b\\/\b\f\n\r\t\u0001\u001f é"})");
}

TEST(PeerHello, EncodesFieldsInDeclaredOrder) {
    const std::string body = encode_peer_hello(make_local_hello("node-a", TP::Tcp));
    EXPECT_EQ(body, std::string(R"({"version":1,"node":"node-a","protocols":["tcp"],"features":)") +
                        std::string(local_features) + R"(,"feature_bits":)" + std::string(sorted_bits) +
                        R"(,"binary_version":"0.1.2","os":"linux","arch":"x86_64"})");
    EXPECT_EQ(decode_peer_hello(body), make_local_hello("node-a", TP::Tcp));
}

TEST(PeerWelcome, EncodesRefusalAsNullAndRoundTrips) {
    PeerWelcome refused = make_local_welcome("n", std::nullopt, "no mutually supported peer protocol");
    refused.feature_bits.clear();
    refused.binary_version.reset();
    refused.os.reset();
    refused.arch.reset();
    const std::string body = encode_peer_welcome(refused);
    EXPECT_EQ(body, std::string(R"({"version":1,"node":"n","accepted":null,"features":)") +
                        std::string(local_features) + R"(,"message":"no mutually supported peer protocol"})");
    EXPECT_EQ(decode_peer_welcome(body), refused);
    const PeerWelcome ok = make_local_welcome("n", TP::Tcp, "ok");
    EXPECT_EQ(decode_peer_welcome(encode_peer_welcome(ok)), ok);
}

TEST(PeerHello, StrictReading) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"minimal", R"({"version":1,"node":"a","protocols":["tcp"],"features":[]})", ""},
        {"extra key", R"({"version":1,"node":"a","protocols":[],"features":[],"extra":{"x":[1]}})", ""},
        {"extra key twice", R"({"version":1,"node":"a","protocols":[],"features":[],"x":1,"x":2})", ""},
        {"whitespace", " \n{\"version\":1,\"node\":\"a\",\"protocols\":[],\"features\":[]}\t", ""},
        {"duplicate node", R"({"version":1,"node":"a","node":"b","protocols":[],"features":[]})",
         "duplicate field `node` at line 1 column 30"},
        {"missing features", R"({"version":1,"node":"a","protocols":[]})", "missing field `features` at line 1 column 39"},
        {"missing version", R"({"node":"a","protocols":[],"features":[]})", "missing field `version` at line 1 column 41"},
        {"unknown protocol", R"({"version":1,"node":"a","protocols":["tcp","TCP"],"features":[]})",
         "unknown variant `TCP`, expected one of `ssh-native`, `quic-native`, `quic`, `tls-tcp`, `tcp`, "
         "`ssh-direct`, `ssh-exec` at line 1 column 48"},
        {"version too big", R"({"version":65536,"node":"a","protocols":[],"features":[]})",
         "invalid value: integer `65536`, expected u16 at line 1 column 16"},
        {"version string", R"({"version":"1","node":"a","protocols":[],"features":[]})",
         "invalid type: string \"1\", expected u16 at line 1 column 14"},
        {"array", R"([1,"a",[],[]])", "invalid type: sequence, expected struct PeerHello at line 1 column 1"},
        {"position on a later line", "{\"version\":1,\n\"node\":\"a\",\n\"protocols\":[],\n\"node\":\"b\",\"features\":[]}",
         "duplicate field `node` at line 4 column 6"},
    };
    for (const auto& c : cases) {
        const std::string got = chain([&] { decode_peer_hello(c.body); });
        if (c.error.empty()) {
            EXPECT_EQ(got, "no error") << c.name;
        } else {
            EXPECT_EQ(got, c.error) << c.name;
        }
    }
    // Trailing content and empty bodies are JSON syntax errors.
    EXPECT_NE(chain([] { decode_peer_hello(R"({"version":1,"node":"a","protocols":[],"features":[]} x)"); }),
              "no error");
    EXPECT_NE(chain([] { decode_peer_hello(""); }), "no error");
}

TEST(PeerHello, ForeignFeatureBitsArePassedOnAsReceived) {
    const PeerHello hello = decode_peer_hello(
        R"({"version":1,"node":"a","protocols":[],"features":[],"feature_bits":{"b":false,"a":7,"c":"x"}})");
    std::string out;
    JsonObjectWriter w(out);
    w.feature_bits_field(hello.feature_bits);
    w.finish();
    EXPECT_EQ(out, R"({"feature_bits":{"a":7,"b":false,"c":"x"}})");
}

TEST(PeerWelcome, MissingAcceptedIsARefusal) {
    const PeerWelcome w = decode_peer_welcome(R"({"version":1,"node":"b","features":[],"message":"nope"})");
    EXPECT_FALSE(w.accepted);
    EXPECT_EQ(chain([&] { check_peer_welcome(w, TP::Tcp); }), "peer rejected handshake: nope");
}

// The stream reader (transport/handshake_io) checks these pieces in this order.
TEST(Envelope, Limits) {
    const std::string hello = encode_peer_hello(make_local_hello("a", TP::Tcp));
    const auto head = encode_handshake_head(hello.size());
    check_handshake_magic(std::span<const std::uint8_t>(head).first<4>());
    EXPECT_EQ(decode_handshake_length(std::span<const std::uint8_t>(head).subspan<4, 4>()), hello.size());

    std::string big = hello;
    big.insert(big.size() - 1, std::string(",\"pad\":\"") + std::string(65536 - hello.size() - 9, 'x') + "\"");
    ASSERT_EQ(big.size(), 65536u);
    EXPECT_NO_THROW(encode_handshake_head(big.size()));
    EXPECT_EQ(decode_peer_hello(big), make_local_hello("a", TP::Tcp));
    EXPECT_EQ(chain([&] { encode_handshake_head(65537); }), "peer handshake too large: 65537");

    const std::array<std::uint8_t, 4> over = {0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(chain([&] { decode_handshake_length(over); }), "peer handshake too large: 65537");

    for (std::string_view magic : {"KVN2", "kVN1", "XXXX"}) {
        std::array<std::uint8_t, 4> bad{};
        std::copy(magic.begin(), magic.end(), bad.begin());
        EXPECT_EQ(chain([&] { check_handshake_magic(bad); }), "invalid peer handshake magic");
    }
}

TEST(AcceptingSide, ChoosesTheClientsFirstProtocolInTheSet) {
    struct Case {
        std::uint16_t version;
        std::vector<TP> offered;
        std::span<const TP> set;
        std::optional<TP> accepted;
        std::string message;
    };
    const std::vector<Case> cases = {
        {1, {TP::Quic, TP::Tcp}, plain_tcp_accepting_set, TP::Tcp, "ok"},
        {1, {TP::TlsTcp}, plain_tcp_accepting_set, std::nullopt, "no mutually supported peer protocol"},
        {1, {}, plain_tcp_accepting_set, std::nullopt, "no mutually supported peer protocol"},
        {1, {TP::Tcp, TP::SshDirect}, plain_tcp_accepting_set, TP::Tcp, "ok"},
        {1, {TP::SshDirect, TP::Tcp}, plain_tcp_accepting_set, TP::SshDirect, "ok"},
        {2, {TP::Tcp}, plain_tcp_accepting_set, std::nullopt, "unsupported peer version 2; expected 1"},
        {1, {TP::Tcp}, tls_accepting_set, std::nullopt, "no mutually supported peer protocol"},
        {1, {TP::TlsTcp}, tls_accepting_set, TP::TlsTcp, "ok"},
        {1, {TP::Quic}, quic_accepting_set, TP::Quic, "ok"},
        {1, {TP::QuicNative, TP::Quic}, quic_accepting_set, TP::QuicNative, "ok"},
    };
    for (const auto& c : cases) {
        PeerHello hello = make_local_hello("c", TP::Tcp);
        hello.version = c.version;
        hello.protocols = c.offered;
        const HandshakeAnswer answer = choose_peer_protocol(hello, c.set);
        EXPECT_EQ(answer.accepted, c.accepted);
        EXPECT_EQ(answer.message, c.message);
    }
}

TEST(ConnectingSide, WelcomeChecks) {
    PeerWelcome w = make_local_welcome("s", TP::Tcp, "ok");
    EXPECT_EQ(chain([&] { check_peer_welcome(w, TP::Tcp); }), "no error");
    EXPECT_EQ(chain([&] { check_peer_welcome(w, TP::SshDirect); }), "peer accepted unexpected protocol tcp");
    w.version = 3;
    EXPECT_EQ(chain([&] { check_peer_welcome(w, TP::Tcp); }), "peer version mismatch: local=1, remote=3");
    w = make_local_welcome("s", std::nullopt, "unsupported peer version 2; expected 1");
    EXPECT_EQ(chain([&] { check_peer_welcome(w, TP::Tcp); }),
              "peer rejected handshake: unsupported peer version 2; expected 1");
}

TEST(TokenPreamble, LengthLimitAndComparison) {
    const auto len = encode_token_length(std::string(65535, 't'));
    EXPECT_EQ(len[0], 0xff);
    EXPECT_EQ(len[1], 0xff);
    EXPECT_EQ(chain([] { encode_token_length(std::string(65536, 't')); }), "remote token is too long");
    const std::string token = "secret";
    const std::vector<std::uint8_t> same(token.begin(), token.end());
    std::vector<std::uint8_t> last_differs = same;
    last_differs.back() ^= 1;
    EXPECT_TRUE(tokens_equal(same, token));
    EXPECT_FALSE(tokens_equal(last_differs, token));
    EXPECT_FALSE(tokens_equal(std::span(same).first(5), token));
    EXPECT_TRUE(tokens_equal({}, ""));
}

}  // namespace
}  // namespace kestovarn::protocol
