#include "native/quic_codec.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "native/quic_messages.hpp"

namespace kestovarn::native {

namespace cj = common::json;

namespace {

constexpr std::array<std::string_view, 4> kind_tags{"hello", "welcome", "ping", "pong"};

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_be(const std::uint8_t* at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | at[i];
    return v;
}

std::string json_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::string string_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += json_quoted(items[i]);
    }
    return out + "]";
}

std::uint16_t json_u16(const nlohmann::json& v) {
    if (!v.is_number_integer()) cj::fail(cj::invalid_type(cj::found(v), "u16"));
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFF) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
    cj::fail(cj::invalid_value(cj::found(v), "u16"));
}

std::uint64_t json_u64(const nlohmann::json& v) {
    if (!v.is_number_integer()) cj::fail(cj::invalid_type(cj::found(v), "u64"));
    if (!v.is_number_unsigned()) cj::fail(cj::invalid_value(cj::found(v), "u64"));
    return v.get<std::uint64_t>();
}

std::string json_string(const nlohmann::json& v) {
    if (!v.is_string()) cj::fail(cj::invalid_type(cj::found(v), "a string"));
    return v.get<std::string>();
}

bool json_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) cj::fail(cj::invalid_type(cj::found(v), "a boolean"));
    return v.get<bool>();
}

std::vector<std::string> json_string_list(const nlohmann::json& v) {
    if (!v.is_array()) cj::fail(cj::invalid_type(cj::found(v), "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v) out.push_back(json_string(item));
    return out;
}

struct Members {
    std::map<std::string, nlohmann::json, std::less<>> values;
    const nlohmann::json& required(std::string_view key) const {
        const auto it = values.find(key);
        if (it == values.end()) cj::fail(cj::missing_field(key));
        return it->second;
    }
    const nlohmann::json* optional(std::string_view key) const {
        const auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
};

bool known_field(std::string_view key) {
    static constexpr std::array<std::string_view, 9> keys{"version",  "route_id", "node",    "features", "preferred_protocols",
                                                          "accepted", "selected_protocol", "message", "seq"};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::string serialize_route_control_frame(const RouteControlFrame& frame) {
    std::string out;
    out.reserve(128);
    std::visit(
        [&](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, RouteControlHello>) {
                out += R"({"kind":"hello","version":)" + std::to_string(f.version) + R"(,"route_id":)" +
                       json_quoted(f.route_id) + R"(,"node":)" + json_quoted(f.node) + R"(,"features":)" +
                       string_list(f.features) + R"(,"preferred_protocols":)" + string_list(f.preferred_protocols) +
                       "}";
            } else if constexpr (std::is_same_v<T, RouteControlWelcome>) {
                out += R"({"kind":"welcome","version":)" + std::to_string(f.version) + R"(,"route_id":)" +
                       json_quoted(f.route_id) + R"(,"accepted":)" + (f.accepted ? "true" : "false") +
                       R"(,"selected_protocol":)" + (f.selected_protocol ? json_quoted(*f.selected_protocol) : "null") +
                       R"(,"message":)" + json_quoted(f.message) + "}";
            } else if constexpr (std::is_same_v<T, RouteControlPing>) {
                out += R"({"kind":"ping","seq":)" + std::to_string(f.seq) + "}";
            } else {
                out += R"({"kind":"pong","seq":)" + std::to_string(f.seq) + "}";
            }
        },
        frame);
    return out;
}

std::vector<std::uint8_t> encode_route_control_frame(const RouteControlFrame& frame) {
    std::string body;
    try {
        body = serialize_route_control_frame(frame);
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::encode_control));
    }
    if (body.size() > max_control_body)
        throw common::Error(fmt::format(fmt::runtime(qmsg::control_too_large), body.size()));
    std::vector<std::uint8_t> out(control_magic.begin(), control_magic.end());
    out.reserve(control_head_size + body.size());
    put_be(out, control_version, 2);
    put_be(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

RouteControlFrame deserialize_route_control_frame(std::string_view body) {
    cj::TextReader reader(body);
    std::optional<std::string> kind;
    Members m;
    reader.map("internally tagged enum RouteControlFrame", [&](cj::MapInput& map) {
        while (auto key = map.next_key()) {
            const std::string k(*key);
            if (k == "kind") {
                if (kind) cj::fail(cj::duplicate_field("kind"));
                kind = map.value().string("a string");
            } else if (known_field(k)) {
                if (m.values.contains(k)) cj::fail(cj::duplicate_field(k));
                m.values.emplace(k, map.value().any());
            } else {
                map.value().skip();
            }
        }
    });
    reader.end();
    if (!kind) cj::fail(cj::missing_field("kind"));
    const auto tag = std::find(kind_tags.begin(), kind_tags.end(), *kind);
    if (tag == kind_tags.end())
        cj::fail(cj::unknown_variant(*kind, cj::expected_list({kind_tags.begin(), kind_tags.end()})));
    switch (tag - kind_tags.begin()) {
        case 0: {
            RouteControlHello h;
            h.version = json_u16(m.required("version"));
            h.route_id = json_string(m.required("route_id"));
            h.node = json_string(m.required("node"));
            if (const auto* v = m.optional("features")) h.features = json_string_list(*v);
            if (const auto* v = m.optional("preferred_protocols")) h.preferred_protocols = json_string_list(*v);
            return h;
        }
        case 1: {
            RouteControlWelcome w;
            w.version = json_u16(m.required("version"));
            w.route_id = json_string(m.required("route_id"));
            w.accepted = json_bool(m.required("accepted"));
            if (const auto* v = m.optional("selected_protocol"); v && !v->is_null()) w.selected_protocol = json_string(*v);
            w.message = json_string(m.required("message"));
            return w;
        }
        case 2: return RouteControlPing{json_u64(m.required("seq"))};
        default: return RouteControlPong{json_u64(m.required("seq"))};
    }
}

void check_control_magic(std::span<const std::uint8_t, 4> magic) {
    if (!std::equal(magic.begin(), magic.end(), control_magic.begin()))
        throw common::Error(std::string(qmsg::invalid_control_magic));
}

void check_control_version(std::span<const std::uint8_t, 2> version) {
    const auto v = get_be(version.data(), 2);
    if (v != control_version)
        throw common::Error(fmt::format(fmt::runtime(qmsg::unsupported_control_version), v, control_version));
}

std::uint32_t decode_control_length(std::span<const std::uint8_t, 4> length) {
    const auto n = get_be(length.data(), 4);
    if (n > max_control_body) throw common::Error(fmt::format(fmt::runtime(qmsg::control_too_large), n));
    return static_cast<std::uint32_t>(n);
}

// ---- QNT1 ------------------------------------------------------------------------------

namespace {

void put_str16(std::vector<std::uint8_t>& out, const std::string& text) {
    if (text.size() > 0xFFFF) throw common::Error(std::string(qmsg::header_string_too_long));
    put_be(out, text.size(), 2);
    out.insert(out.end(), text.begin(), text.end());
}

[[noreturn]] void header_fail(std::string_view message) { throw common::Error(std::string(message)); }

}  // namespace

std::vector<std::uint8_t> encode_flow_header(const QuicNativeFlowHeader& h) {
    std::vector<std::uint8_t> out;
    out.reserve(28 + h.route_id.size() + h.host.size() + (h.egress_proxy ? 2 + h.egress_proxy->size() : 0));
    out.insert(out.end(), flow_magic.begin(), flow_magic.end());
    put_be(out, flow_version, 2);
    put_be(out, 0, 2);
    put_be(out, h.reserved, 4);
    put_be(out, h.stream_id, 8);
    out.push_back(static_cast<std::uint8_t>(h.target_kind));
    put_str16(out, h.route_id);
    put_str16(out, h.host);
    put_be(out, h.port, 2);
    if (h.egress_proxy) {
        out.push_back(1);
        put_str16(out, *h.egress_proxy);
    } else {
        out.push_back(0);
    }
    const auto payload = out.size() - flow_prefix_size;
    if (payload > max_flow_payload) throw common::Error(fmt::format(fmt::runtime(qmsg::header_too_large), payload));
    out[6] = static_cast<std::uint8_t>(payload >> 8);
    out[7] = static_cast<std::uint8_t>(payload);
    return out;
}

std::string read_flow_header_str16(FlowHeaderCursor& c) {
    const auto size = c.payload.size();
    if (c.position > SIZE_MAX - 2) header_fail(qmsg::header_overflow);
    if (c.position + 2 > size) header_fail(qmsg::header_payload_truncated);
    const auto n = static_cast<std::size_t>(get_be(c.payload.data() + c.position, 2));
    c.position += 2;
    if (c.position > SIZE_MAX - n) header_fail(qmsg::header_overflow);
    const auto end = c.position + n;
    if (end > size) header_fail(qmsg::header_payload_truncated);
    std::string text(reinterpret_cast<const char*>(c.payload.data() + c.position), n);
    c.position = end;
    if (!common::is_valid_utf8(text)) common::throw_with_cause(std::string(qmsg::header_utf8), "invalid utf-8 sequence");
    return text;
}

QuicNativeFlowHeader decode_flow_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < flow_prefix_size) header_fail(qmsg::header_truncated);
    if (!std::equal(flow_magic.begin(), flow_magic.end(), bytes.begin())) header_fail(qmsg::header_magic);
    const auto version = get_be(bytes.data() + 4, 2);
    if (version != flow_version)
        throw common::Error(fmt::format(fmt::runtime(qmsg::header_version), version, flow_version));
    const auto payload_len = static_cast<std::size_t>(get_be(bytes.data() + 6, 2));
    if (flow_prefix_size + payload_len > bytes.size()) header_fail(qmsg::header_payload_is_truncated);
    if (payload_len < flow_fixed_payload) header_fail(qmsg::header_payload_truncated);
    FlowHeaderCursor c{bytes.subspan(flow_prefix_size, payload_len), 0};
    QuicNativeFlowHeader h;
    h.reserved = static_cast<std::uint32_t>(get_be(c.payload.data(), 4));
    h.stream_id = get_be(c.payload.data() + 4, 8);
    const auto kind = c.payload[12];
    c.position = flow_fixed_payload;
    if (kind != 1 && kind != 2) throw common::Error(fmt::format(fmt::runtime(qmsg::header_target_kind), kind));
    h.target_kind = static_cast<QuicNativeTargetKind>(kind);
    h.route_id = read_flow_header_str16(c);
    h.host = read_flow_header_str16(c);
    if (c.position > SIZE_MAX - 2) header_fail(qmsg::header_overflow);
    if (!(c.position + 2 < payload_len)) header_fail(qmsg::header_payload_truncated);
    h.port = static_cast<std::uint16_t>(get_be(c.payload.data() + c.position, 2));
    const auto marker = c.payload[c.position + 2];
    c.position += 3;
    if (marker == 1) {
        h.egress_proxy = read_flow_header_str16(c);
    } else if (marker != 0) {
        throw common::Error(fmt::format(fmt::runtime(qmsg::header_egress_marker), marker));
    }
    if (c.position != payload_len)
        throw common::Error(fmt::format(fmt::runtime(qmsg::header_trailing), payload_len - c.position));
    const auto consumed = flow_prefix_size + payload_len;
    if (consumed != bytes.size())
        throw common::Error(fmt::format(fmt::runtime(qmsg::header_consumed), consumed, bytes.size()));
    return h;
}

}  // namespace kestovarn::native
