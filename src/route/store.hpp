// The route store document `routes.json`: what a daemon-owned route runs (`RouteSpec`,
// forward or reverse), the stored routes, the strict reader (one bad route fails the whole
// file, a partly read store is never produced) and the writer's layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "records/proxy_args.hpp"
#include "records/reverse_task_args.hpp"

namespace kestovarn::route {

using RouteSpec = std::variant<records::ProxyArgs, records::ReverseTaskArgs>;

inline bool is_forward(const RouteSpec& spec) { return spec.index() == 0; }
// "forward" or "reverse".
std::string_view route_spec_direction(const RouteSpec& spec);

struct StoredRoute {
    std::string id;
    std::uint64_t created_at_unix = 0;
    std::optional<std::string> fallback_reason;
    RouteSpec spec;
};

struct RouteStore {
    std::uint32_t version = 1;
    std::vector<StoredRoute> routes;
};

// Throws the reader's error with its line and column.
RouteStore deserialize_route_store(std::string_view text);
RouteSpec deserialize_route_spec(common::json::Input& in);

// {"direction": ..., "proxy"|"reverse": ...} with sorted keys, for comparisons. Throws
// "failed to serialize route spec for conflict policy".
nlohmann::json route_spec_value(const RouteSpec& spec);

// Pretty, two-space indentation, keys in the store's order, no line feed at the end.
// Throws "path contains invalid UTF-8 characters".
std::string route_store_text(const RouteStore& store);

}  // namespace kestovarn::route
