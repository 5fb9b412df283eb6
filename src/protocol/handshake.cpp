#include "protocol/handshake.hpp"

#include <set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/version.hpp"
#include "protocol/json_writer.hpp"

namespace kestovarn::protocol {
namespace {

using nlohmann::json;

// Every handshake message, in one place.
constexpr std::string_view msg_too_large = "peer handshake too large: {}";
constexpr std::string_view msg_bad_magic = "invalid peer handshake magic";
constexpr std::string_view msg_read_magic = "failed to read peer handshake magic";
constexpr std::string_view msg_read_length = "failed to read peer handshake length";
constexpr std::string_view msg_read_payload = "failed to read peer handshake payload";
constexpr std::string_view msg_decode = "failed to decode peer handshake";
constexpr std::string_view msg_early_eof = "early eof";
constexpr std::string_view msg_token_too_long = "remote token is too long";
constexpr std::string_view msg_version_mismatch = "peer version mismatch: local={}, remote={}";
constexpr std::string_view msg_rejected = "peer rejected handshake: {}";
constexpr std::string_view msg_unexpected = "peer accepted unexpected protocol {}";
constexpr std::string_view msg_unsupported_version = "unsupported peer version {}; expected {}";
constexpr std::string_view msg_no_common = "no mutually supported peer protocol";
constexpr std::string_view msg_ok = "ok";

[[noreturn]] void fail(std::string message) { throw common::Error(std::move(message)); }

// serde-style description of an unexpected JSON value.
std::string describe(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
    }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// One JSON object whose listed keys may each occur once; other keys are skipped.
json parse_record(std::string_view body, std::initializer_list<std::string_view> known,
                  std::string_view record) {
    std::set<std::string, std::less<>> seen;
    json::parser_callback_t check_duplicates = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (auto k : known) {
                if (k == key && !seen.insert(key).second) fail(fmt::format("duplicate field `{}`", key));
            }
        }
        return true;
    };
    json value;
    try {
        value = json::parse(body.begin(), body.end(), check_duplicates);
    } catch (const json::exception& e) {
        fail(e.what());
    }
    if (!value.is_object()) invalid_type(value, fmt::format("struct {}", record));
    return value;
}

const json& required(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) fail(fmt::format("missing field `{}`", key));
    return *it;
}

std::uint16_t as_u16(const json& v) {
    if (!v.is_number_integer()) invalid_type(v, "u16");
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFF) return v.get<std::uint16_t>();
    fail(fmt::format("invalid value: {}, expected u16", describe(v)));
}

std::string as_string(const json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

std::vector<std::string> as_string_list(const json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(as_string(item));
    return out;
}

TransportProtocol as_protocol(const json& v) {
    if (!v.is_string()) invalid_type(v, "a transport protocol name");
    return parse_transport_protocol(v.get_ref<const std::string&>());
}

std::optional<std::string> optional_string(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return as_string(*it);
}

FeatureBits optional_feature_bits(const json& obj) {
    auto it = obj.find("feature_bits");
    if (it == obj.end()) return {};
    if (!it->is_object()) invalid_type(*it, "a map");
    FeatureBits bits;
    for (const auto& [name, value] : it->items()) bits.emplace(name, value);
    return bits;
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

template <class Record, class Decode>
Record decode_message(std::span<const std::uint8_t> bytes, Decode decode) {
    auto early_eof = [](std::string_view context) {
        try {
            fail(std::string(msg_early_eof));
        } catch (...) {
            common::rethrow_with_context(std::string(context));
        }
    };
    if (bytes.size() < 4) early_eof(msg_read_magic);
    check_handshake_magic(bytes.first<4>());
    if (bytes.size() < handshake_head_size) early_eof(msg_read_length);
    const std::uint32_t length = decode_handshake_length(bytes.subspan<4, 4>());
    if (bytes.size() - handshake_head_size < length) early_eof(msg_read_payload);
    const auto body = bytes.subspan(handshake_head_size, length);
    return common::with_context(msg_decode, [&] {
        return decode(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    });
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

PeerHello decode_peer_hello(std::string_view body) {
    const json obj = parse_record(
        body, {"version", "node", "protocols", "features", "feature_bits", "binary_version", "os", "arch"},
        "PeerHello");
    PeerHello hello;
    hello.version = as_u16(required(obj, "version"));
    hello.node = as_string(required(obj, "node"));
    const json& protocols = required(obj, "protocols");
    if (!protocols.is_array()) invalid_type(protocols, "a sequence");
    for (const auto& p : protocols) hello.protocols.push_back(as_protocol(p));
    hello.features = as_string_list(required(obj, "features"));
    hello.feature_bits = optional_feature_bits(obj);
    hello.binary_version = optional_string(obj, "binary_version");
    hello.os = optional_string(obj, "os");
    hello.arch = optional_string(obj, "arch");
    return hello;
}

PeerWelcome decode_peer_welcome(std::string_view body) {
    const json obj = parse_record(body,
                                  {"version", "node", "accepted", "features", "feature_bits",
                                   "binary_version", "os", "arch", "message"},
                                  "PeerWelcome");
    PeerWelcome welcome;
    welcome.version = as_u16(required(obj, "version"));
    welcome.node = as_string(required(obj, "node"));
    if (auto it = obj.find("accepted"); it != obj.end() && !it->is_null()) welcome.accepted = as_protocol(*it);
    welcome.features = as_string_list(required(obj, "features"));
    welcome.feature_bits = optional_feature_bits(obj);
    welcome.binary_version = optional_string(obj, "binary_version");
    welcome.os = optional_string(obj, "os");
    welcome.arch = optional_string(obj, "arch");
    welcome.message = as_string(required(obj, "message"));
    return welcome;
}

std::array<std::uint8_t, handshake_head_size> encode_handshake_head(std::size_t body_size) {
    if (body_size > max_handshake_body) fail(fmt::format(fmt::runtime(msg_too_large), body_size));
    const auto n = static_cast<std::uint32_t>(body_size);
    return {handshake_magic[0], handshake_magic[1], handshake_magic[2], handshake_magic[3],
            static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

void check_handshake_magic(std::span<const std::uint8_t, 4> magic) {
    if (!std::equal(magic.begin(), magic.end(), handshake_magic.begin())) fail(std::string(msg_bad_magic));
}

std::uint32_t decode_handshake_length(std::span<const std::uint8_t, 4> b) {
    const std::uint32_t n = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                            std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    if (n > max_handshake_body) fail(fmt::format(fmt::runtime(msg_too_large), n));
    return n;
}

PeerHello decode_hello_message(std::span<const std::uint8_t> bytes) {
    return decode_message<PeerHello>(bytes, decode_peer_hello);
}

PeerWelcome decode_welcome_message(std::span<const std::uint8_t> bytes) {
    return decode_message<PeerWelcome>(bytes, decode_peer_welcome);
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
