#include "records/reverse_task_args.hpp"

#include <array>

#include "records/columns.hpp"

namespace kestovarn::records {

namespace json = common::json;
using V = ReverseTaskArgs;

namespace {

constexpr auto table = join(
    std::array<Column<V>, 3>{{
        column<V, &V::target>("target", required),
        column<V, &V::remote_listen>("remote_listen", keyed_short),
        column<V, &V::tcp_target>("tcp_target", keyed),
    }},
    ssh_access_columns<V>(
        {keyed_short, keyed, keyed, keyed_short, keyed, keyed, keyed_short, keyed_short, keyed_short}),
    remote_program_columns<V>({keyed, keyed, keyed_short, keyed_short}),
    std::array<Column<V>, 1>{{column<V, &V::egress_proxy>("egress_proxy", keyed)}}, route_timing_columns<V, config::RouteTuning>(keyed_short),
    std::array<Column<V>, 3>{{
        column<V, &V::transport_pool_source>("transport_pool_source", keyed_short),
        column<V, &V::transport_pool_reason>("transport_pool_reason", keyed_short),
        no_reconnect_column<V>(keyed_short),
    }});
static_assert(table.size() == reverse_task_args_field_count);

}  // namespace

std::size_t ReverseTaskArgs::visit_field(std::string_view key) { return column_index(table, key); }

ReverseTaskArgs ReverseTaskArgs::read(json::Input& in) {
    return read_columns(in, reverse_task_args_name, table);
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

nlohmann::json serialize_reverse_task_args(const ReverseTaskArgs& args) {
    return write_columns<nlohmann::json>(args, table);
}
nlohmann::ordered_json reverse_task_args_text_object(const ReverseTaskArgs& args) {
    return write_columns<nlohmann::ordered_json>(args, table);
}

}  // namespace kestovarn::records
