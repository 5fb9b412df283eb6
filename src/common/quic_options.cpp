#include "common/quic_options.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/or_null.hpp"

namespace kestovarn::common {

namespace {

// One row per field, in declared order: the order of the zero checks and of debug_text.
struct OptionField {
    const char* name;
    std::uint64_t (*get)(const QuicTransportOptions&);
    void (*set)(QuicTransportOptions&, std::uint64_t);
    std::uint64_t cap;
    const char* zero_message;
};

template <auto Member>
std::uint64_t get_field(const QuicTransportOptions& o) {
    return o.*Member;
}
template <auto Member>
void set_field(QuicTransportOptions& o, std::uint64_t v) {
    using T = std::remove_reference_t<decltype(o.*Member)>;
    o.*Member = static_cast<T>(v);
}

const OptionField option_fields[] = {
    {"max_bidi_streams", &get_field<&QuicTransportOptions::max_bidi_streams>,
     &set_field<&QuicTransportOptions::max_bidi_streams>, quic_max_bidi_streams_cap,
     "quic_max_bidi_streams must be greater than zero"},
    {"stream_receive_window", &get_field<&QuicTransportOptions::stream_receive_window>,
     &set_field<&QuicTransportOptions::stream_receive_window>, quic_stream_receive_window_cap,
     "quic_stream_receive_window must be greater than zero"},
    {"receive_window", &get_field<&QuicTransportOptions::receive_window>,
     &set_field<&QuicTransportOptions::receive_window>, quic_receive_window_cap,
     "quic_receive_window must be greater than zero"},
    {"keep_alive_interval_secs", &get_field<&QuicTransportOptions::keep_alive_interval_secs>,
     &set_field<&QuicTransportOptions::keep_alive_interval_secs>, quic_keep_alive_interval_secs_cap,
     "quic_keep_alive_interval_secs must be greater than zero"},
    {"idle_timeout_secs", &get_field<&QuicTransportOptions::idle_timeout_secs>,
     &set_field<&QuicTransportOptions::idle_timeout_secs>, quic_idle_timeout_secs_cap,
     "quic_idle_timeout_secs must be greater than zero"},
};

}  // namespace

QuicTransportOptions validate_quic_transport_options(const QuicTransportOptions& options) {
    for (const auto& field : option_fields) {
        if (field.get(options) == 0) throw Error(field.zero_message);
    }
    QuicTransportOptions clamped = options;
    for (const auto& field : option_fields) {
        field.set(clamped, std::min(field.get(options), field.cap));
    }
    return clamped;
}

nlohmann::json QuicTransportOptions::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& field : option_fields) out[field.name] = field.get(*this);
    return out;
}

std::string QuicTransportOptions::debug_text() const {
    std::string out = "QuicTransportOptions { ";
    bool first = true;
    for (const auto& field : option_fields) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", field.name, field.get(*this));
    }
    out += " }";
    return out;
}

nlohmann::json QuicPlatformProfile::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["platform_os"] = platform_os;
    out["platform_arch"] = platform_arch;
    out["udp_runtime"] = udp_runtime;
    out["udp_gso"] = common::or_null(udp_gso);
    out["udp_gso_source"] = udp_gso_source;
    out["packetization"] = packetization;
    out["transport_options"] = transport_options.to_json();
    return out;
}

}  // namespace kestovarn::common
