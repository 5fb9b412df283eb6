// ReverseTaskArgs: the argument record of a daemon-owned reverse route (the SSH host gets
// a SOCKS5H listener, this machine makes the egress connections). Every field but
// `target` has a default. Writers and readers as for ProxyArgs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "config/option_groups.hpp"
#include "records/words.hpp"

namespace kestovarn::records {

inline constexpr std::string_view reverse_task_args_name = "ReverseTaskArgs";
inline constexpr std::size_t reverse_task_args_field_count = 23;

inline constexpr SocketAddr default_reverse_listen = SocketAddr::v4({127, 0, 0, 1}, 1080);

// The option groups first (config/option_groups.hpp), then the record's own fields.
struct ReverseTaskArgs : config::SshAccess, config::RemoteProgram, config::RouteTuning {
    using Path = std::filesystem::path;

    std::string target;
    SocketAddr remote_listen = default_reverse_listen;
    std::optional<TcpTarget> tcp_target;
    std::optional<std::string> egress_proxy;
    std::optional<std::string> transport_pool_source;
    std::optional<std::string> transport_pool_reason;

    bool operator==(const ReverseTaskArgs&) const = default;

    // Field number 0..22 of an exact key, 23 for any other key.
    static std::size_t visit_field(std::string_view key);
    static std::size_t visit_field_bytes(std::string_view bytes) { return visit_field(bytes); }

    // The record at the reader's value (null refused); errors carry the position.
    static ReverseTaskArgs from_json_text(common::json::TextReader& reader);
    // Null gives none.
    static std::optional<ReverseTaskArgs> from_value(const nlohmann::json& value);
    // Null refused: a reverse route specification always carries one.
    static ReverseTaskArgs from_buffered(const common::json::Buffered& value);
    static ReverseTaskArgs read(common::json::Input& in);
};

// All 23 keys, none as null. Throws "path contains invalid UTF-8 characters".
nlohmann::json serialize_reverse_task_args(const ReverseTaskArgs& args);
nlohmann::ordered_json reverse_task_args_text_object(const ReverseTaskArgs& args);

}  // namespace kestovarn::records
