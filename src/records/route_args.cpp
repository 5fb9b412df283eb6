#include "records/route_args.hpp"

#include <array>

#include "records/columns.hpp"

namespace kestovarn::records {

namespace json = common::json;
using R = RouteArgs;

namespace {

constexpr auto table = join(
    std::array<Column<R>, 8>{{
        column<R, &R::target>("target", required),
        column<R, &R::direction>("direction", required),
        column<R, &R::connect_mode>("connect_mode", required),
        column<R, &R::listen_port>("port", required),
        column<R, &R::bind>("bind", required),
        column<R, &R::tcp_target>("tcp_target", keyed),
        column<R, &R::endpoint>("endpoint", required),
        column<R, &R::token>("token", keyed),
    }},
    ssh_access_columns<R>({required, keyed, keyed, required, keyed, keyed, required, required, required}, "ssh_port"),
    remote_program_columns<R>({keyed, keyed, required, required}),
    std::array<Column<R>, 9>{{
        column<R, &R::remote_transport>("remote_transport", required),
        column<R, &R::remote_tcp>("remote_tcp", keyed),
        column<R, &R::remote_control>("remote_control", keyed),
        column<R, &R::remote_quic>("remote_quic", keyed),
        column<R, &R::remote_tls>("remote_tls", keyed),
        column<R, &R::remote_ca>("remote_ca", keyed),
        column<R, &R::remote_name>("remote_name", required),
        column<R, &R::remote_token>("remote_token", keyed),
        column<R, &R::egress_proxy>("egress_proxy", keyed),
    }},
    route_timing_columns<R, config::RouteTimingChoice>(keyed), quic_columns<R, config::QuicTuningChoice>(keyed),
    std::array<Column<R>, 11>{{
        column<R, &R::transport_pool_size>("transport_pool_size", keyed),
        column<R, &R::workload_hint>("workload_hint", keyed),
        column<R, &R::ssh_session_pool_size>("ssh_session_pool_size", keyed_short),
        column<R, &R::no_reconnect>("no_reconnect", keyed_short),
        column<R, &R::local_peer>("local_peer", keyed),
        column<R, &R::allow_plain_tcp>("allow_plain_tcp", required),
        column<R, &R::id>("id", keyed),
        column<R, &R::volatile_>("volatile", required),
        column<R, &R::dry_run>("dry_run", required),
        column<R, &R::explain>("explain", keyed_short),
        column<R, &R::json>("json", keyed_short),
    }});
static_assert(table.size() == route_args_field_count);

}  // namespace

RouteArgs RouteArgs::read(json::Input& in) { return read_columns(in, route_args_name, table); }

std::optional<RouteArgs> RouteArgs::from_json_text(json::TextReader& reader) {
    if (reader.take_null()) return std::nullopt;
    return read(reader);
}

std::optional<RouteArgs> RouteArgs::from_value(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    json::ValueInput in(value);
    return read(in);
}

nlohmann::json route_args_value(const RouteArgs& args) { return write_columns<nlohmann::json>(args, table); }
nlohmann::ordered_json route_args_text_object(const RouteArgs& args) {
    return write_columns<nlohmann::ordered_json>(args, table);
}

}  // namespace kestovarn::records
