#include "records/route_args.hpp"

#include <array>

#include "common/json_fields.hpp"

namespace kestovarn::records {

namespace json = common::json;
using R = RouteArgs;

namespace {

constexpr bool required = true;
constexpr bool keyed = false;
constexpr bool short_ok = true;
constexpr bool short_bad = false;

const std::array<json::Field<R>, route_args_field_count> fields{{
    {"target", required, short_bad, set_field<R, &R::target, &json::read_string>},
    {"direction", required, short_bad, set_field<R, &R::direction, &read_route_direction>},
    {"connect_mode", required, short_bad, set_field<R, &R::connect_mode, &read_connect_mode>},
    {"port", required, short_bad, set_field<R, &R::port, &json::read_u16>},
    {"bind", required, short_bad, set_field<R, &R::bind, &read_ip_addr>},
    {"tcp_target", keyed, short_bad, set_optional<R, &R::tcp_target, &read_tcp_target>},
    {"endpoint", required, short_bad, set_field<R, &R::endpoint, &json::read_string>},
    {"token", keyed, short_bad, set_optional<R, &R::token, &json::read_string>},
    {"ssh_args", required, short_bad, set_field<R, &R::ssh_args, &json::read_string_list>},
    {"user", keyed, short_bad, set_optional<R, &R::user, &json::read_string>},
    {"ssh_port", keyed, short_bad, set_optional<R, &R::ssh_port, &json::read_u16>},
    {"identity", required, short_bad, set_field<R, &R::identity, &json::read_path_list>},
    {"config", keyed, short_bad, set_optional<R, &R::config, &json::read_path>},
    {"known_hosts", keyed, short_bad, set_optional<R, &R::known_hosts, &json::read_path>},
    {"accept_new", required, short_bad, set_field<R, &R::accept_new, &json::read_bool>},
    {"insecure_ignore_host_key", required, short_bad, set_field<R, &R::insecure_ignore_host_key, &json::read_bool>},
    {"jump", required, short_bad, set_field<R, &R::jump, &json::read_string_list>},
    {"remote_path", keyed, short_bad, set_optional<R, &R::remote_path, &json::read_string>},
    {"remote_bin", keyed, short_bad, set_optional<R, &R::remote_bin, &json::read_path>},
    {"deploy", required, short_bad, set_field<R, &R::deploy, &read_deploy_policy>},
    {"remote_os", required, short_bad, set_field<R, &R::remote_os, &read_remote_platform>},
    {"remote_transport", required, short_bad, set_field<R, &R::remote_transport, &read_transport_mode>},
    {"remote_tcp", keyed, short_bad, set_optional<R, &R::remote_tcp, &read_socket_addr>},
    {"remote_control", keyed, short_bad, set_optional<R, &R::remote_control, &read_socket_addr>},
    {"remote_quic", keyed, short_bad, set_optional<R, &R::remote_quic, &read_socket_addr>},
    {"remote_tls", keyed, short_bad, set_optional<R, &R::remote_tls, &read_socket_addr>},
    {"remote_ca", keyed, short_bad, set_optional<R, &R::remote_ca, &json::read_path>},
    {"remote_name", required, short_bad, set_field<R, &R::remote_name, &json::read_string>},
    {"remote_token", keyed, short_bad, set_optional<R, &R::remote_token, &json::read_string>},
    {"egress_proxy", keyed, short_bad, set_optional<R, &R::egress_proxy, &json::read_string>},
    {"reconnect_delay_secs", keyed, short_bad, set_optional<R, &R::reconnect_delay_secs, &json::read_u64>},
    {"reconnect_max_delay_secs", keyed, short_bad, set_optional<R, &R::reconnect_max_delay_secs, &json::read_u64>},
    {"connect_timeout_secs", keyed, short_bad, set_optional<R, &R::connect_timeout_secs, &json::read_u64>},
    {"quic_max_bidi_streams", keyed, short_bad, set_optional<R, &R::quic_max_bidi_streams, &json::read_u32>},
    {"quic_stream_receive_window", keyed, short_bad, set_optional<R, &R::quic_stream_receive_window, &json::read_u32>},
    {"quic_receive_window", keyed, short_bad, set_optional<R, &R::quic_receive_window, &json::read_u32>},
    {"quic_keep_alive_interval_secs", keyed, short_bad, set_optional<R, &R::quic_keep_alive_interval_secs, &json::read_u64>},
    {"quic_idle_timeout_secs", keyed, short_bad, set_optional<R, &R::quic_idle_timeout_secs, &json::read_u64>},
    {"transport_pool_size", keyed, short_bad, set_optional<R, &R::transport_pool_size, &json::read_u64>},
    {"workload_hint", keyed, short_bad, set_optional<R, &R::workload_hint, &read_workload_hint>},
    {"ssh_session_pool_size", keyed, short_ok, set_optional<R, &R::ssh_session_pool_size, &json::read_u64>},
    {"no_reconnect", keyed, short_ok, set_field<R, &R::no_reconnect, &json::read_bool>},
    {"local_peer", keyed, short_bad, set_optional<R, &R::local_peer, &read_socket_addr>},
    {"allow_plain_tcp", required, short_bad, set_field<R, &R::allow_plain_tcp, &json::read_bool>},
    {"id", keyed, short_bad, set_optional<R, &R::id, &json::read_string>},
    {"volatile", required, short_bad, set_field<R, &R::volatile_, &json::read_bool>},
    {"dry_run", required, short_bad, set_field<R, &R::dry_run, &json::read_bool>},
    {"explain", keyed, short_ok, set_field<R, &R::explain, &json::read_bool>},
    {"json", keyed, short_ok, set_field<R, &R::json, &json::read_bool>},
}};

template <class J>
J build(const RouteArgs& a) {
    using namespace common::json;
    J o = J::object();
    value_map_put_str(o, "target", a.target);
    value_map_put_str(o, "direction", word_of(a.direction));
    value_map_put_str(o, "connect_mode", word_of(a.connect_mode));
    value_map_put_u16(o, "port", a.port);
    value_map_put_ip_addr(o, "bind", a.bind);
    value_map_put_tcp_target(o, a.tcp_target);
    value_map_put_str(o, "endpoint", a.endpoint);
    value_map_put_opt_string(o, "token", a.token);
    value_map_put_string_list(o, "ssh_args", a.ssh_args);
    value_map_put_opt_string(o, "user", a.user);
    value_map_put_opt_u16(o, "ssh_port", a.ssh_port);
    value_map_put_identity(o, a.identity);
    value_map_put_opt_path(o, "config", a.config);
    value_map_put_opt_path(o, "known_hosts", a.known_hosts);
    value_map_put_bool(o, "accept_new", a.accept_new);
    value_map_put_bool(o, "insecure_ignore_host_key", a.insecure_ignore_host_key);
    value_map_put_string_list(o, "jump", a.jump);
    value_map_put_opt_string(o, "remote_path", a.remote_path);
    value_map_put_opt_path(o, "remote_bin", a.remote_bin);
    value_map_put_deploy(o, a.deploy);
    value_map_put_remote_os(o, a.remote_os);
    value_map_put_remote_transport(o, a.remote_transport);
    value_map_put_opt_socket_addr(o, "remote_tcp", a.remote_tcp);
    value_map_put_opt_socket_addr(o, "remote_control", a.remote_control);
    value_map_put_opt_socket_addr(o, "remote_quic", a.remote_quic);
    value_map_put_opt_socket_addr(o, "remote_tls", a.remote_tls);
    value_map_put_opt_path(o, "remote_ca", a.remote_ca);
    value_map_put_str(o, "remote_name", a.remote_name);
    value_map_put_opt_string(o, "remote_token", a.remote_token);
    value_map_put_opt_string(o, "egress_proxy", a.egress_proxy);
    value_map_put_opt_u64(o, "reconnect_delay_secs", a.reconnect_delay_secs);
    value_map_put_opt_u64(o, "reconnect_max_delay_secs", a.reconnect_max_delay_secs);
    value_map_put_opt_u64(o, "connect_timeout_secs", a.connect_timeout_secs);
    value_map_put_opt_u32(o, "quic_max_bidi_streams", a.quic_max_bidi_streams);
    value_map_put_opt_u32(o, "quic_stream_receive_window", a.quic_stream_receive_window);
    value_map_put_opt_u32(o, "quic_receive_window", a.quic_receive_window);
    value_map_put_opt_u64(o, "quic_keep_alive_interval_secs", a.quic_keep_alive_interval_secs);
    value_map_put_opt_u64(o, "quic_idle_timeout_secs", a.quic_idle_timeout_secs);
    value_map_put_opt_u64(o, "transport_pool_size", a.transport_pool_size);
    value_map_put_workload_hint(o, a.workload_hint);
    value_map_put_opt_u64(o, "ssh_session_pool_size", a.ssh_session_pool_size);
    value_map_put_bool(o, "no_reconnect", a.no_reconnect);
    value_map_put_opt_socket_addr(o, "local_peer", a.local_peer);
    value_map_put_bool(o, "allow_plain_tcp", a.allow_plain_tcp);
    value_map_put_opt_string(o, "id", a.id);
    value_map_put_bool(o, "volatile", a.volatile_);
    value_map_put_bool(o, "dry_run", a.dry_run);
    value_map_put_bool(o, "explain", a.explain);
    value_map_put_bool(o, "json", a.json);
    return o;
}

}  // namespace

RouteArgs RouteArgs::read(json::Input& in) { return json::read_record(in, route_args_name, fields); }

std::optional<RouteArgs> RouteArgs::from_json_text(json::TextReader& reader) {
    if (reader.take_null()) return std::nullopt;
    return read(reader);
}

std::optional<RouteArgs> RouteArgs::from_value(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    json::ValueInput in(value);
    return read(in);
}

nlohmann::json route_args_value(const RouteArgs& args) { return build<nlohmann::json>(args); }
nlohmann::ordered_json route_args_text_object(const RouteArgs& args) { return build<nlohmann::ordered_json>(args); }

}  // namespace kestovarn::records
