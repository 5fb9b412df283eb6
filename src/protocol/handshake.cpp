#include "protocol/handshake.hpp"

#include <array>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/version.hpp"
#include "protocol/json_writer.hpp"

namespace kestovarn::protocol {
namespace {

// Every handshake message, in one place.
constexpr std::string_view msg_too_large = "peer handshake too large: {}";
constexpr std::string_view msg_bad_magic = "invalid peer handshake magic";
constexpr std::string_view msg_token_too_long = "remote token is too long";
constexpr std::string_view msg_version_mismatch = "peer version mismatch: local={}, remote={}";
constexpr std::string_view msg_rejected = "peer rejected handshake: {}";
constexpr std::string_view msg_unexpected = "peer accepted unexpected protocol {}";
constexpr std::string_view msg_unsupported_version = "unsupported peer version {}; expected {}";
constexpr std::string_view msg_no_common = "no mutually supported peer protocol";
constexpr std::string_view msg_ok = "ok";

[[noreturn]] void fail(std::string message) { throw common::Error(std::move(message)); }

namespace json = common::json;

TransportProtocol read_protocol(json::Input& in) {
    const std::string name = in.string("a transport protocol name");
    try {
        return parse_transport_protocol(name);
    } catch (const common::Error& e) {
        in.fail_here(e.what());
    }
}

std::vector<TransportProtocol> read_protocols(json::Input& in) {
    std::vector<TransportProtocol> out;
    in.sequence(json::expect_sequence, [&](json::SeqInput& seq) {
        while (json::Input* item = seq.next()) out.push_back(read_protocol(*item));
    });
    return out;
}

FeatureBits read_feature_bits(json::Input& in) {
    FeatureBits bits;
    in.map(json::expect_map, [&](json::MapInput& m) {
        while (const auto key = m.next_key()) {
            std::string name(*key);
            bits.insert_or_assign(std::move(name), m.value().any());
        }
    });
    return bits;
}

std::optional<std::string> read_optional_string(json::Input& in) { return json::read_optional(in, json::read_string); }

constexpr bool required = true;
constexpr bool optional = false;
constexpr bool short_bad = false;  // no array-form defaults: the array form is refused

const std::array<json::Field<PeerHello>, 8> hello_fields{{
    {"version", required, short_bad, [](PeerHello& r, json::Input& in) { r.version = json::read_u16(in); }},
    {"node", required, short_bad, [](PeerHello& r, json::Input& in) { r.node = json::read_string(in); }},
    {"protocols", required, short_bad, [](PeerHello& r, json::Input& in) { r.protocols = read_protocols(in); }},
    {"features", required, short_bad, [](PeerHello& r, json::Input& in) { r.features = json::read_string_list(in); }},
    {"feature_bits", optional, short_bad, [](PeerHello& r, json::Input& in) { r.feature_bits = read_feature_bits(in); }},
    {"binary_version", optional, short_bad,
     [](PeerHello& r, json::Input& in) { r.binary_version = read_optional_string(in); }},
    {"os", optional, short_bad, [](PeerHello& r, json::Input& in) { r.os = read_optional_string(in); }},
    {"arch", optional, short_bad, [](PeerHello& r, json::Input& in) { r.arch = read_optional_string(in); }},
}};

const std::array<json::Field<PeerWelcome>, 9> welcome_fields{{
    {"version", required, short_bad, [](PeerWelcome& r, json::Input& in) { r.version = json::read_u16(in); }},
    {"node", required, short_bad, [](PeerWelcome& r, json::Input& in) { r.node = json::read_string(in); }},
    {"accepted", optional, short_bad,
     [](PeerWelcome& r, json::Input& in) { r.accepted = json::read_optional(in, read_protocol); }},
    {"features", required, short_bad,
     [](PeerWelcome& r, json::Input& in) { r.features = json::read_string_list(in); }},
    {"feature_bits", optional, short_bad,
     [](PeerWelcome& r, json::Input& in) { r.feature_bits = read_feature_bits(in); }},
    {"binary_version", optional, short_bad,
     [](PeerWelcome& r, json::Input& in) { r.binary_version = read_optional_string(in); }},
    {"os", optional, short_bad, [](PeerWelcome& r, json::Input& in) { r.os = read_optional_string(in); }},
    {"arch", optional, short_bad, [](PeerWelcome& r, json::Input& in) { r.arch = read_optional_string(in); }},
    {"message", required, short_bad, [](PeerWelcome& r, json::Input& in) { r.message = json::read_string(in); }},
}};

// One whole body: the record, then nothing but white space.
template <class Record, std::size_t N>
Record read_body(std::string_view body, std::string_view name, const std::array<json::Field<Record>, N>& fields) {
    json::TextReader reader(body);
    Record record = json::read_record(reader, name, fields, Record{}, json::RecordForms::object_only);
    reader.end();
    return record;
}

void encode_record_tail(JsonObjectWriter& w, const std::vector<std::string>& features,
                               const FeatureBits& bits, const std::optional<std::string>& binary_version,
                               const std::optional<std::string>& os, const std::optional<std::string>& arch) {
    w.string_list_field("features", features);
    if (!bits.empty()) w.feature_bits_field(bits);
    if (binary_version) w.optional_string_field("binary_version", binary_version);
    if (os) w.optional_string_field("os", os);
    if (arch) w.optional_string_field("arch", arch);
}

}  // namespace

FeatureBits local_feature_bits() {
    FeatureBits bits;
    for (const auto& name : local_data_plane_features()) bits.insert_or_assign(name, true);
    return bits;
}

PeerHello make_local_hello(std::string node, TransportProtocol offered) {
    return {peer_protocol_version, std::move(node), {offered}, local_data_plane_features(),
            local_feature_bits(), std::string(common::version), std::string(common::build_os),
            std::string(common::build_arch)};
}

PeerWelcome make_local_welcome(std::string node, std::optional<TransportProtocol> accepted,
                               std::string message) {
    return {peer_protocol_version, std::move(node), accepted, local_data_plane_features(),
            local_feature_bits(), std::string(common::version), std::string(common::build_os),
            std::string(common::build_arch), std::move(message)};
}

PeerWelcome token_refusal_welcome() {
    return {peer_protocol_version, "", std::nullopt, {}, {}, std::nullopt, std::nullopt, std::nullopt,
            std::string(token_required_message)};
}

bool is_handshake_magic(std::span<const std::uint8_t, 4> bytes) {
    return std::equal(bytes.begin(), bytes.end(), handshake_magic.begin());
}

std::string encode_peer_hello(const PeerHello& hello) {
    std::string out;
    JsonObjectWriter w(out);
    w.u16_field("version", hello.version);
    w.string_field("node", hello.node);
    std::vector<std::string> names;
    names.reserve(hello.protocols.size());
    for (auto p : hello.protocols) names.emplace_back(to_string(p));
    w.string_list_field("protocols", names);
    encode_record_tail(w, hello.features, hello.feature_bits, hello.binary_version, hello.os, hello.arch);
    w.finish();
    return out;
}

std::string encode_peer_welcome(const PeerWelcome& welcome) {
    std::string out;
    JsonObjectWriter w(out);
    w.u16_field("version", welcome.version);
    w.string_field("node", welcome.node);
    w.optional_string_field("accepted", welcome.accepted
                                            ? std::optional<std::string>(to_string(*welcome.accepted))
                                            : std::nullopt);
    encode_record_tail(w, welcome.features, welcome.feature_bits, welcome.binary_version, welcome.os,
                       welcome.arch);
    w.string_field("message", welcome.message);
    w.finish();
    return out;
}

PeerHello decode_peer_hello(std::string_view body) { return read_body(body, "PeerHello", hello_fields); }

PeerWelcome decode_peer_welcome(std::string_view body) { return read_body(body, "PeerWelcome", welcome_fields); }

std::array<std::uint8_t, handshake_head_size> encode_handshake_head(std::size_t body_size) {
    if (body_size > max_handshake_body) fail(fmt::format(fmt::runtime(msg_too_large), body_size));
    const auto n = static_cast<std::uint32_t>(body_size);
    return {handshake_magic[0], handshake_magic[1], handshake_magic[2], handshake_magic[3],
            static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

void check_handshake_magic(std::span<const std::uint8_t, 4> magic) {
    if (!is_handshake_magic(magic)) fail(std::string(msg_bad_magic));
}

std::uint32_t decode_handshake_length(std::span<const std::uint8_t, 4> b) {
    const std::uint32_t n = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                            std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    if (n > max_handshake_body) fail(fmt::format(fmt::runtime(msg_too_large), n));
    return n;
}

std::array<std::uint8_t, 2> encode_token_length(std::string_view token) {
    if (token.size() > max_token_size) fail(std::string(msg_token_too_long));
    return {static_cast<std::uint8_t>(token.size() >> 8), static_cast<std::uint8_t>(token.size())};
}

bool tokens_equal(std::span<const std::uint8_t> received, std::string_view expected) {
    if (received.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        diff |= static_cast<unsigned char>(received[i] ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

HandshakeAnswer choose_peer_protocol(const PeerHello& hello,
                                     std::span<const TransportProtocol> accepting_set) {
    if (hello.version != peer_protocol_version) {
        return {std::nullopt,
                fmt::format(fmt::runtime(msg_unsupported_version), hello.version, peer_protocol_version)};
    }
    for (auto offered : hello.protocols) {
        if (std::find(accepting_set.begin(), accepting_set.end(), offered) != accepting_set.end()) {
            return {offered, std::string(msg_ok)};
        }
    }
    return {std::nullopt, std::string(msg_no_common)};
}

void check_peer_welcome(const PeerWelcome& welcome, TransportProtocol offered) {
    if (welcome.version != peer_protocol_version) {
        fail(fmt::format(fmt::runtime(msg_version_mismatch), peer_protocol_version, welcome.version));
    }
    if (!welcome.accepted) fail(fmt::format(fmt::runtime(msg_rejected), welcome.message));
    if (*welcome.accepted != offered) fail(fmt::format(fmt::runtime(msg_unexpected), to_string(*welcome.accepted)));
}

}  // namespace kestovarn::protocol
