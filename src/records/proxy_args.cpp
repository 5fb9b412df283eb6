#include "records/proxy_args.hpp"

#include <array>

#include "records/columns.hpp"

namespace kestovarn::records {

namespace json = common::json;
using P = ProxyArgs;

namespace {

using S = config::TargetSettings;

constexpr auto ssh_access = ssh_access_columns<P>(
    {keyed_short, keyed, keyed, keyed_short, keyed, keyed, required, keyed_short, keyed_short});

// Declaration order: key order of the text form and positions of the array form. The
// preflight outcome is left out of the written forms entirely when planning recorded none.
constexpr auto table = join(
    std::array<Column<P>, 3>{{
        column<P, &S::target>("target", required),
        column<P, &S::listen>("listen", required),
        column<P, &S::tcp_target>("tcp_target", keyed),
    }},
    slice<0, 1>(ssh_access), std::array<Column<P>, 1>{{column<P, &P::ssh_command>("ssh_command", keyed)}},
    slice<1, 9>(ssh_access), remote_program_columns<P>({keyed, keyed, required, required}),
    std::array<Column<P>, 12>{{
        column<P, &S::remote_transport>("remote_transport", required),
        column<P, &S::remote_tcp>("remote_tcp", required),
        column<P, &S::remote_control>("remote_control", required),
        column<P, &S::remote_quic>("remote_quic", keyed),
        column<P, &S::allow_plain_tcp>("allow_plain_tcp", keyed_short),
        column<P, &S::remote_tls>("remote_tls", keyed),
        column<P, &S::remote_ca>("remote_ca", keyed),
        column<P, &S::remote_name>("remote_name", required),
        column<P, &S::remote_client_cert>("remote_client_cert", keyed),
        column<P, &S::remote_client_key>("remote_client_key", keyed),
        column<P, &S::remote_token>("remote_token", keyed),
        column<P, &S::egress_proxy>("egress_proxy", keyed),
    }},
    route_timing_columns<P, config::RouteTuning>(required),
    std::array<Column<P>, 3>{{
        column<P, &S::transport_pool_size>("transport_pool_size", required),
        column<P, &P::pool_policy>("pool_policy", keyed_short),
        column<P, &S::workload_hint>("workload_hint", keyed_short),
    }},
    quic_columns<P, config::QuicTuning>(keyed_short),
    std::array<Column<P>, 14>{{
        column<P, &S::ssh_session_pool_size>("ssh_session_pool_size", keyed_short),
        column<P, &S::ssh_session_pool_source>("ssh_session_pool_source", keyed_short),
        column<P, &S::ssh_session_pool_reason>("ssh_session_pool_reason", keyed_short),
        column<P, &S::ssh_session_pool_warning>("ssh_session_pool_warning", keyed_short),
        column<P, &S::transport_pool_source>("transport_pool_source", keyed_short),
        column<P, &S::transport_pool_reason>("transport_pool_reason", keyed_short),
        column<P, &S::transport_selection_source>("transport_selection_source", keyed_short),
        column<P, &S::transport_selection_reason>("transport_selection_reason", keyed_short),
        column_if_set<P, &P::preflight_recommended_fallback>("preflight_recommended_fallback", keyed_short),
        column_if_set<P, &P::preflight_selected_reason>("preflight_selected_reason", keyed_short),
        column_if_set<P, &P::preflight_repair_hint>("preflight_repair_hint", keyed_short),
        column_if_set<P, &P::preflight_candidate_failures>("preflight_candidate_failures", keyed_short),
        no_reconnect_column<P>(required),
        column<P, &S::control_listen>("control_listen", keyed),
    }});
static_assert(table.size() == proxy_args_field_count);

}  // namespace

ProxyArgs ProxyArgs::read(json::Input& in) { return read_columns(in, proxy_args_name, table); }

ProxyArgs ProxyArgs::from_json_text(json::TextReader& reader) { return read(reader); }

std::optional<ProxyArgs> ProxyArgs::from_value(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    json::ValueInput in(value);
    return read(in);
}

ProxyArgs ProxyArgs::from_buffered(const json::Buffered& value) {
    json::BufferedInput in(value);
    return read(in);
}

nlohmann::json serialize_proxy_args(const ProxyArgs& args) { return write_columns<nlohmann::json>(args, table); }
nlohmann::ordered_json proxy_args_text_object(const ProxyArgs& args) {
    return write_columns<nlohmann::ordered_json>(args, table);
}

}  // namespace kestovarn::records
