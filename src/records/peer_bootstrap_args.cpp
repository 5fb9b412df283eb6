#include "records/peer_bootstrap_args.hpp"

#include <array>

#include "common/json_fields.hpp"

namespace kestovarn::records {

namespace json = common::json;
using B = PeerBootstrapArgs;

namespace {

constexpr bool required = true;
constexpr bool keyed = false;
constexpr bool short_bad = false;  // no field has a default in the array form

const std::array<json::Field<B>, peer_bootstrap_args_field_count> fields{{
    {"target", required, short_bad, set_field<B, &B::target, &json::read_string>},
    {"alias", keyed, short_bad, set_optional<B, &B::alias, &json::read_string>},
    {"force", required, short_bad, set_field<B, &B::force, &json::read_bool>},
    {"ssh_args", required, short_bad, set_field<B, &B::ssh_args, &json::read_string_list>},
    {"user", keyed, short_bad, set_optional<B, &B::user, &json::read_string>},
    {"port", keyed, short_bad, set_optional<B, &B::port, &json::read_u16>},
    {"identity", required, short_bad, set_field<B, &B::identity, &json::read_path_list>},
    {"config", keyed, short_bad, set_optional<B, &B::config, &json::read_path>},
    {"known_hosts", keyed, short_bad, set_optional<B, &B::known_hosts, &json::read_path>},
    {"accept_new", required, short_bad, set_field<B, &B::accept_new, &json::read_bool>},
    {"insecure_ignore_host_key", required, short_bad, set_field<B, &B::insecure_ignore_host_key, &json::read_bool>},
    {"jump", required, short_bad, set_field<B, &B::jump, &json::read_string_list>},
    {"remote_path", keyed, short_bad, set_optional<B, &B::remote_path, &json::read_string>},
    {"remote_bin", keyed, short_bad, set_optional<B, &B::remote_bin, &json::read_path>},
    {"remote_os", required, short_bad, set_field<B, &B::remote_os, &read_remote_platform>},
    {"remote_token", keyed, short_bad, set_optional<B, &B::remote_token, &json::read_string>},
    {"remote_tcp", required, short_bad, set_field<B, &B::remote_tcp, &read_socket_addr>},
    {"remote_control", required, short_bad, set_field<B, &B::remote_control, &read_socket_addr>},
}};

template <class J>
J build(const PeerBootstrapArgs& a) {
    using namespace common::json;
    J o = J::object();
    value_map_put_str(o, "target", a.target);
    value_map_put_opt_string(o, "alias", a.alias);
    value_map_put_bool(o, "force", a.force);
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
    value_map_put_remote_os(o, a.remote_os);
    value_map_put_opt_string(o, "remote_token", a.remote_token);
    value_map_put_socket_addr(o, "remote_tcp", a.remote_tcp);
    value_map_put_socket_addr(o, "remote_control", a.remote_control);
    return o;
}

}  // namespace

PeerBootstrapArgs PeerBootstrapArgs::read(json::Input& in) {
    return json::read_record(in, peer_bootstrap_args_name, fields);
}

std::optional<PeerBootstrapArgs> PeerBootstrapArgs::from_json_text(json::TextReader& reader) {
    if (reader.take_null()) return std::nullopt;
    return read(reader);
}

std::optional<PeerBootstrapArgs> PeerBootstrapArgs::from_value(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    json::ValueInput in(value);
    return read(in);
}

nlohmann::json peer_bootstrap_args_value(const PeerBootstrapArgs& args) { return build<nlohmann::json>(args); }
nlohmann::ordered_json peer_bootstrap_args_text_object(const PeerBootstrapArgs& args) {
    return build<nlohmann::ordered_json>(args);
}

}  // namespace kestovarn::records
