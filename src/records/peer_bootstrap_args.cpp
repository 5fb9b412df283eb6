#include "records/peer_bootstrap_args.hpp"

#include <array>

#include "records/columns.hpp"

namespace kestovarn::records {

namespace json = common::json;
using B = PeerBootstrapArgs;

namespace {

// No field has a default in the array form.
constexpr auto table = join(
    std::array<Column<B>, 3>{{
        column<B, &B::target>("target", required),
        column<B, &B::alias>("alias", keyed),
        column<B, &B::force>("force", required),
    }},
    ssh_access_columns<B>({required, keyed, keyed, required, keyed, keyed, required, required, required}),
    std::array<Column<B>, 6>{{
        column<B, &B::remote_path>("remote_path", keyed),
        column<B, &B::remote_bin>("remote_bin", keyed),
        column<B, &B::remote_os>("remote_os", required),
        column<B, &B::remote_token>("remote_token", keyed),
        column<B, &B::remote_tcp>("remote_tcp", required),
        column<B, &B::remote_control>("remote_control", required),
    }});
static_assert(table.size() == peer_bootstrap_args_field_count);

}  // namespace

PeerBootstrapArgs PeerBootstrapArgs::read(json::Input& in) {
    return read_columns(in, peer_bootstrap_args_name, table);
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

nlohmann::json peer_bootstrap_args_value(const PeerBootstrapArgs& args) {
    return write_columns<nlohmann::json>(args, table);
}
nlohmann::ordered_json peer_bootstrap_args_text_object(const PeerBootstrapArgs& args) {
    return write_columns<nlohmann::ordered_json>(args, table);
}

}  // namespace kestovarn::records
