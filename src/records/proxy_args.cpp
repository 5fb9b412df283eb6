#include "records/proxy_args.hpp"

#include <array>

#include "common/json_fields.hpp"

namespace kestovarn::records {

namespace json = common::json;
using P = ProxyArgs;

namespace {

constexpr bool required = true;
constexpr bool keyed = false;       // absent key: none or the field's default
constexpr bool short_ok = true;     // a short array may end before this field
constexpr bool short_bad = false;

std::vector<nlohmann::json> read_values(json::Input& in) { return json::read_value_list(in); }

// Declaration order: key order of the text form and positions of the array form.
const std::array<json::Field<P>, proxy_args_field_count> fields{{
    {"target", required, short_bad, set_field<P, &P::target, &json::read_string>},
    {"listen", required, short_bad, set_field<P, &P::listen, &read_socket_addr>},
    {"tcp_target", keyed, short_bad, set_optional<P, &P::tcp_target, &read_tcp_target>},
    {"ssh_args", keyed, short_ok, set_field<P, &P::ssh_args, &json::read_string_list>},
    {"ssh_command", keyed, short_bad, set_optional<P, &P::ssh_command, &json::read_string>},
    {"user", keyed, short_bad, set_optional<P, &P::user, &json::read_string>},
    {"port", keyed, short_bad, set_optional<P, &P::port, &json::read_u16>},
    {"identity", keyed, short_ok, set_field<P, &P::identity, &json::read_path_list>},
    {"config", keyed, short_bad, set_optional<P, &P::config, &json::read_path>},
    {"known_hosts", keyed, short_bad, set_optional<P, &P::known_hosts, &json::read_path>},
    {"accept_new", required, short_bad, set_field<P, &P::accept_new, &json::read_bool>},
    {"insecure_ignore_host_key", keyed, short_ok, set_field<P, &P::insecure_ignore_host_key, &json::read_bool>},
    {"jump", keyed, short_ok, set_field<P, &P::jump, &json::read_string_list>},
    {"remote_path", keyed, short_bad, set_optional<P, &P::remote_path, &json::read_string>},
    {"remote_bin", keyed, short_bad, set_optional<P, &P::remote_bin, &json::read_path>},
    {"deploy", required, short_bad, set_field<P, &P::deploy, &read_deploy_policy>},
    {"remote_os", required, short_bad, set_field<P, &P::remote_os, &read_remote_platform>},
    {"remote_transport", required, short_bad, set_field<P, &P::remote_transport, &read_transport_mode>},
    {"remote_tcp", required, short_bad, set_field<P, &P::remote_tcp, &read_socket_addr>},
    {"remote_control", required, short_bad, set_field<P, &P::remote_control, &read_socket_addr>},
    {"remote_quic", keyed, short_bad, set_optional<P, &P::remote_quic, &read_socket_addr>},
    {"allow_plain_tcp", keyed, short_ok, set_field<P, &P::allow_plain_tcp, &json::read_bool>},
    {"remote_tls", keyed, short_bad, set_optional<P, &P::remote_tls, &read_socket_addr>},
    {"remote_ca", keyed, short_bad, set_optional<P, &P::remote_ca, &json::read_path>},
    {"remote_name", required, short_bad, set_field<P, &P::remote_name, &json::read_string>},
    {"remote_client_cert", keyed, short_bad, set_optional<P, &P::remote_client_cert, &json::read_path>},
    {"remote_client_key", keyed, short_bad, set_optional<P, &P::remote_client_key, &json::read_path>},
    {"remote_token", keyed, short_bad, set_optional<P, &P::remote_token, &json::read_string>},
    {"egress_proxy", keyed, short_bad, set_optional<P, &P::egress_proxy, &json::read_string>},
    {"reconnect_delay_secs", required, short_bad, set_field<P, &P::reconnect_delay_secs, &json::read_u64>},
    {"reconnect_max_delay_secs", required, short_bad, set_field<P, &P::reconnect_max_delay_secs, &json::read_u64>},
    {"connect_timeout_secs", required, short_bad, set_field<P, &P::connect_timeout_secs, &json::read_u64>},
    {"transport_pool_size", required, short_bad, set_field<P, &P::transport_pool_size, &json::read_u64>},
    {"pool_policy", keyed, short_ok, set_optional<P, &P::pool_policy, &json::read_string>},
    {"workload_hint", keyed, short_ok, set_optional<P, &P::workload_hint, &read_workload_hint>},
    {"quic_max_bidi_streams", keyed, short_ok, set_field<P, &P::quic_max_bidi_streams, &json::read_u32>},
    {"quic_stream_receive_window", keyed, short_ok, set_field<P, &P::quic_stream_receive_window, &json::read_u32>},
    {"quic_receive_window", keyed, short_ok, set_field<P, &P::quic_receive_window, &json::read_u32>},
    {"quic_keep_alive_interval_secs", keyed, short_ok, set_field<P, &P::quic_keep_alive_interval_secs, &json::read_u64>},
    {"quic_idle_timeout_secs", keyed, short_ok, set_field<P, &P::quic_idle_timeout_secs, &json::read_u64>},
    {"ssh_session_pool_size", keyed, short_ok, set_optional<P, &P::ssh_session_pool_size, &json::read_u64>},
    {"ssh_session_pool_source", keyed, short_ok, set_optional<P, &P::ssh_session_pool_source, &json::read_string>},
    {"ssh_session_pool_reason", keyed, short_ok, set_optional<P, &P::ssh_session_pool_reason, &json::read_string>},
    {"ssh_session_pool_warning", keyed, short_ok, set_optional<P, &P::ssh_session_pool_warning, &json::read_string>},
    {"transport_pool_source", keyed, short_ok, set_optional<P, &P::transport_pool_source, &json::read_string>},
    {"transport_pool_reason", keyed, short_ok, set_optional<P, &P::transport_pool_reason, &json::read_string>},
    {"transport_selection_source", keyed, short_ok, set_optional<P, &P::transport_selection_source, &json::read_string>},
    {"transport_selection_reason", keyed, short_ok, set_optional<P, &P::transport_selection_reason, &json::read_string>},
    {"preflight_recommended_fallback", keyed, short_ok,
     set_optional<P, &P::preflight_recommended_fallback, &json::read_string>},
    {"preflight_selected_reason", keyed, short_ok, set_optional<P, &P::preflight_selected_reason, &json::read_string>},
    {"preflight_repair_hint", keyed, short_ok, set_optional<P, &P::preflight_repair_hint, &json::read_string>},
    {"preflight_candidate_failures", keyed, short_ok, set_field<P, &P::preflight_candidate_failures, &read_values>},
    {"no_reconnect", required, short_bad, set_field<P, &P::no_reconnect, &json::read_bool>},
    {"control_listen", keyed, short_bad, set_optional<P, &P::control_listen, &read_socket_addr>},
}};

template <class J>
J build(const ProxyArgs& a) {
    using namespace common::json;
    J o = J::object();
    value_map_put_str(o, "target", a.target);
    value_map_put_socket_addr(o, "listen", a.listen);
    value_map_put_tcp_target(o, a.tcp_target);
    value_map_put_string_list(o, "ssh_args", a.ssh_args);
    value_map_put_opt_string(o, "ssh_command", a.ssh_command);
    value_map_put_opt_string(o, "user", a.user);
    value_map_put_opt_u16(o, "port", a.port);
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
    value_map_put_socket_addr(o, "remote_tcp", a.remote_tcp);
    value_map_put_socket_addr(o, "remote_control", a.remote_control);
    value_map_put_opt_socket_addr(o, "remote_quic", a.remote_quic);
    value_map_put_bool(o, "allow_plain_tcp", a.allow_plain_tcp);
    value_map_put_opt_socket_addr(o, "remote_tls", a.remote_tls);
    value_map_put_opt_path(o, "remote_ca", a.remote_ca);
    value_map_put_str(o, "remote_name", a.remote_name);
    value_map_put_opt_path(o, "remote_client_cert", a.remote_client_cert);
    value_map_put_opt_path(o, "remote_client_key", a.remote_client_key);
    value_map_put_opt_string(o, "remote_token", a.remote_token);
    value_map_put_opt_string(o, "egress_proxy", a.egress_proxy);
    value_map_put_u64(o, "reconnect_delay_secs", a.reconnect_delay_secs);
    value_map_put_u64(o, "reconnect_max_delay_secs", a.reconnect_max_delay_secs);
    value_map_put_u64(o, "connect_timeout_secs", a.connect_timeout_secs);
    value_map_put_u64(o, "transport_pool_size", a.transport_pool_size);
    value_map_put_opt_string(o, "pool_policy", a.pool_policy);
    value_map_put_workload_hint(o, a.workload_hint);
    value_map_put_u32(o, "quic_max_bidi_streams", a.quic_max_bidi_streams);
    value_map_put_u32(o, "quic_stream_receive_window", a.quic_stream_receive_window);
    value_map_put_u32(o, "quic_receive_window", a.quic_receive_window);
    value_map_put_u64(o, "quic_keep_alive_interval_secs", a.quic_keep_alive_interval_secs);
    value_map_put_u64(o, "quic_idle_timeout_secs", a.quic_idle_timeout_secs);
    value_map_put_opt_u64(o, "ssh_session_pool_size", a.ssh_session_pool_size);
    value_map_put_opt_string(o, "ssh_session_pool_source", a.ssh_session_pool_source);
    value_map_put_opt_string(o, "ssh_session_pool_reason", a.ssh_session_pool_reason);
    value_map_put_opt_string(o, "ssh_session_pool_warning", a.ssh_session_pool_warning);
    value_map_put_opt_string(o, "transport_pool_source", a.transport_pool_source);
    value_map_put_opt_string(o, "transport_pool_reason", a.transport_pool_reason);
    value_map_put_opt_string(o, "transport_selection_source", a.transport_selection_source);
    value_map_put_opt_string(o, "transport_selection_reason", a.transport_selection_reason);
    // The preflight outcome is left out entirely when planning recorded none.
    if (a.preflight_recommended_fallback)
        value_map_put_opt_string(o, "preflight_recommended_fallback", a.preflight_recommended_fallback);
    if (a.preflight_selected_reason) value_map_put_opt_string(o, "preflight_selected_reason", a.preflight_selected_reason);
    if (a.preflight_repair_hint) value_map_put_opt_string(o, "preflight_repair_hint", a.preflight_repair_hint);
    if (!a.preflight_candidate_failures.empty()) value_map_put_preflight_failures(o, a.preflight_candidate_failures);
    value_map_put_bool(o, "no_reconnect", a.no_reconnect);
    value_map_put_opt_socket_addr(o, "control_listen", a.control_listen);
    return o;
}

}  // namespace

ProxyArgs ProxyArgs::read(json::Input& in) { return json::read_record(in, proxy_args_name, fields); }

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

nlohmann::json serialize_proxy_args(const ProxyArgs& args) { return build<nlohmann::json>(args); }
nlohmann::ordered_json proxy_args_text_object(const ProxyArgs& args) { return build<nlohmann::ordered_json>(args); }

}  // namespace kestovarn::records
