#include "route/store.hpp"

#include <array>

#include "common/error.hpp"

namespace kestovarn::route {

namespace json = common::json;

namespace {

const json::WordTable& direction_words() {
    static const json::WordTable words{{"forward"}, {"reverse"}};
    return words;
}

// The spec's payload from the buffered members gathered before the tag was known.
RouteSpec payload_of(std::size_t tag, const json::Buffered::Members& members) {
    const std::string_view key = tag == 0 ? "proxy" : "reverse";
    const json::Buffered* payload = nullptr;
    for (const auto& [k, v] : members) {
        if (k != key) continue;
        if (payload) json::fail(json::duplicate_field(key));
        payload = &v;
    }
    if (!payload) json::fail(json::missing_field(key));
    if (tag == 0) return records::ProxyArgs::from_buffered(*payload);
    return records::ReverseTaskArgs::from_buffered(*payload);
}

const std::array<json::Field<StoredRoute>, 4> stored_route_fields{{
    {"id", true, false, [](StoredRoute& r, json::Input& in) { r.id = json::read_string(in); }},
    {"created_at_unix", true, false, [](StoredRoute& r, json::Input& in) { r.created_at_unix = json::read_u64(in); }},
    {"fallback_reason", false, false,
     [](StoredRoute& r, json::Input& in) { r.fallback_reason = json::read_optional(in, json::read_string); }},
    {"spec", true, false, [](StoredRoute& r, json::Input& in) { r.spec = deserialize_route_spec(in); }},
}};

const std::array<json::Field<RouteStore>, 2> route_store_fields{{
    {"version", true, false, [](RouteStore& s, json::Input& in) { s.version = json::read_u32(in); }},
    {"routes", true, false,
     [](RouteStore& s, json::Input& in) {
         in.sequence(json::expect_sequence, [&](json::SeqInput& seq) {
             while (auto* element = seq.next())
                 s.routes.push_back(json::read_record(*element, "StoredRoute", stored_route_fields));
         });
     }},
}};

}  // namespace

std::string_view route_spec_direction(const RouteSpec& spec) { return is_forward(spec) ? "forward" : "reverse"; }

RouteSpec deserialize_route_spec(json::Input& in) {
    std::optional<RouteSpec> spec;
    auto on_map = [&](json::MapInput& map) {
        std::optional<std::size_t> tag;
        json::Buffered::Members members;
        while (auto key = map.next_key()) {
            if (*key == "direction") {
                if (tag) map.value().fail_here(json::duplicate_field("direction"));
                tag = map.value().word(direction_words());
            } else {
                std::string name(*key);
                members.emplace_back(std::move(name), map.value().buffered());
            }
        }
        if (!tag) json::fail(json::missing_field("direction"));
        spec = payload_of(*tag, members);
    };
    auto on_seq = [&](json::SeqInput& seq) {
        auto* first = seq.next();
        if (!first) json::fail(json::missing_field("direction"));
        const auto tag = first->word(direction_words());
        auto* payload = seq.next();
        if (!payload)
            json::fail(json::invalid_length(
                0, tag == 0 ? "struct variant RouteSpec::Forward with 1 element"
                            : "struct variant RouteSpec::Reverse with 1 element"));
        if (tag == 0) spec = records::ProxyArgs::read(*payload);
        else spec = records::ReverseTaskArgs::read(*payload);
    };
    in.record(json::tagged_expectation("RouteSpec"), on_map, on_seq);
    return std::move(*spec);
}

RouteStore deserialize_route_store(std::string_view text) {
    json::TextReader reader(text);
    auto store = json::read_record(reader, "RouteStore", route_store_fields);
    reader.end();
    return store;
}

nlohmann::json route_spec_value(const RouteSpec& spec) {
    try {
        if (is_forward(spec))
            return nlohmann::json{{"direction", "forward"},
                                  {"proxy", records::serialize_proxy_args(std::get<0>(spec))}};
        return nlohmann::json{{"direction", "reverse"},
                              {"reverse", records::serialize_reverse_task_args(std::get<1>(spec))}};
    } catch (...) {
        common::rethrow_with_context("failed to serialize route spec for conflict policy");
    }
}

std::string route_store_text(const RouteStore& store) {
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    for (const auto& r : store.routes) {
        nlohmann::ordered_json entry;
        entry["id"] = r.id;
        entry["created_at_unix"] = r.created_at_unix;
        if (r.fallback_reason) entry["fallback_reason"] = *r.fallback_reason;
        nlohmann::ordered_json spec;
        spec["direction"] = std::string(route_spec_direction(r.spec));
        if (is_forward(r.spec)) spec["proxy"] = records::proxy_args_text_object(std::get<0>(r.spec));
        else spec["reverse"] = records::reverse_task_args_text_object(std::get<1>(r.spec));
        entry["spec"] = std::move(spec);
        routes.push_back(std::move(entry));
    }
    nlohmann::ordered_json doc;
    doc["version"] = store.version;
    doc["routes"] = std::move(routes);
    return doc.dump(2);
}

}  // namespace kestovarn::route
