#include "records/reverse_task_args.hpp"

#include <array>

#include "common/json_fields.hpp"

namespace kestovarn::records {

namespace json = common::json;
using V = ReverseTaskArgs;

namespace {

constexpr bool required = true;
constexpr bool keyed = false;
constexpr bool short_ok = true;
constexpr bool short_bad = false;

const std::array<json::Field<V>, reverse_task_args_field_count> fields{{
    {"target", required, short_bad, set_field<V, &V::target, &json::read_string>},
    {"remote_listen", keyed, short_ok, set_field<V, &V::remote_listen, &read_socket_addr>},
    {"tcp_target", keyed, short_bad, set_optional<V, &V::tcp_target, &read_tcp_target>},
    {"ssh_args", keyed, short_ok, set_field<V, &V::ssh_args, &json::read_string_list>},
    {"user", keyed, short_bad, set_optional<V, &V::user, &json::read_string>},
    {"port", keyed, short_bad, set_optional<V, &V::port, &json::read_u16>},
    {"identity", keyed, short_ok, set_field<V, &V::identity, &json::read_path_list>},
    {"config", keyed, short_bad, set_optional<V, &V::config, &json::read_path>},
    {"known_hosts", keyed, short_bad, set_optional<V, &V::known_hosts, &json::read_path>},
    {"accept_new", keyed, short_ok, set_field<V, &V::accept_new, &json::read_bool>},
    {"insecure_ignore_host_key", keyed, short_ok, set_field<V, &V::insecure_ignore_host_key, &json::read_bool>},
    {"jump", keyed, short_ok, set_field<V, &V::jump, &json::read_string_list>},
    {"remote_path", keyed, short_bad, set_optional<V, &V::remote_path, &json::read_string>},
    {"remote_bin", keyed, short_bad, set_optional<V, &V::remote_bin, &json::read_path>},
    {"deploy", keyed, short_ok, set_field<V, &V::deploy, &read_deploy_policy>},
    {"remote_os", keyed, short_ok, set_field<V, &V::remote_os, &read_remote_platform>},
    {"egress_proxy", keyed, short_bad, set_optional<V, &V::egress_proxy, &json::read_string>},
    {"reconnect_delay_secs", keyed, short_ok, set_field<V, &V::reconnect_delay_secs, &json::read_u64>},
    {"reconnect_max_delay_secs", keyed, short_ok, set_field<V, &V::reconnect_max_delay_secs, &json::read_u64>},
    {"connect_timeout_secs", keyed, short_ok, set_field<V, &V::connect_timeout_secs, &json::read_u64>},
    {"transport_pool_source", keyed, short_ok, set_optional<V, &V::transport_pool_source, &json::read_string>},
    {"transport_pool_reason", keyed, short_ok, set_optional<V, &V::transport_pool_reason, &json::read_string>},
    {"no_reconnect", keyed, short_ok, set_field<V, &V::no_reconnect, &json::read_bool>},
}};

template <class J>
J build(const ReverseTaskArgs& a) {
    using namespace common::json;
    J o = J::object();
    value_map_put_str(o, "target", a.target);
    value_map_put_socket_addr(o, "remote_listen", a.remote_listen);
    value_map_put_tcp_target(o, a.tcp_target);
    value_map_put_string_list(o, "ssh_args", a.ssh_args);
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
    value_map_put_opt_string(o, "egress_proxy", a.egress_proxy);
    value_map_put_u64(o, "reconnect_delay_secs", a.reconnect_delay_secs);
    value_map_put_u64(o, "reconnect_max_delay_secs", a.reconnect_max_delay_secs);
    value_map_put_u64(o, "connect_timeout_secs", a.connect_timeout_secs);
    value_map_put_opt_string(o, "transport_pool_source", a.transport_pool_source);
    value_map_put_opt_string(o, "transport_pool_reason", a.transport_pool_reason);
    value_map_put_bool(o, "no_reconnect", a.no_reconnect);
    return o;
}

}  // namespace

std::size_t ReverseTaskArgs::visit_field(std::string_view key) { return json::field_index(fields, key); }

ReverseTaskArgs ReverseTaskArgs::read(json::Input& in) {
    return json::read_record(in, reverse_task_args_name, fields);
}

ReverseTaskArgs ReverseTaskArgs::from_json_text(json::TextReader& reader) { return read(reader); }

std::optional<ReverseTaskArgs> ReverseTaskArgs::from_value(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    json::ValueInput in(value);
    return read(in);
}

ReverseTaskArgs ReverseTaskArgs::from_buffered(const json::Buffered& value) {
    json::BufferedInput in(value);
    return read(in);
}

nlohmann::json serialize_reverse_task_args(const ReverseTaskArgs& args) { return build<nlohmann::json>(args); }
nlohmann::ordered_json reverse_task_args_text_object(const ReverseTaskArgs& args) {
    return build<nlohmann::ordered_json>(args);
}

}  // namespace kestovarn::records
