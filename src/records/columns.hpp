// The JSON tables of the argument records: one row a key, with the key's presence rules,
// its reader and its writers, chosen by the member's type. A record's table lists its
// rows in declaration order (the key order of the text form and the positions of the
// array form); an option group's rows are written once here and every record holding the
// group takes them in, with its own presence rules.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "common/json_encode.hpp"
#include "config/option_groups.hpp"
#include "records/words.hpp"

namespace kestovarn::records {

// How a key may be missing: `required` refuses an object without it; `keyed` gives the
// field's default; `keyed_short` also lets the array form end before it.
struct Presence {
    bool required = false;
    bool array_default = false;
};
inline constexpr Presence required{true, false};
inline constexpr Presence keyed{false, false};
inline constexpr Presence keyed_short{false, true};

namespace columns {

namespace json = common::json;

template <class V>
inline constexpr bool is_optional = false;
template <class V>
inline constexpr bool is_optional<std::optional<V>> = true;

// The reader of a plain member type.
template <class V>
V read_plain(json::Input& in) {
    if constexpr (std::is_same_v<V, std::string>) return json::read_string(in);
    else if constexpr (std::is_same_v<V, std::filesystem::path>) return json::read_path(in);
    else if constexpr (std::is_same_v<V, bool>) return json::read_bool(in);
    else if constexpr (std::is_same_v<V, std::uint16_t>) return json::read_u16(in);
    else if constexpr (std::is_same_v<V, std::uint32_t>) return json::read_u32(in);
    else if constexpr (std::is_same_v<V, std::uint64_t>) return json::read_u64(in);
    else if constexpr (std::is_same_v<V, std::vector<std::string>>) return json::read_string_list(in);
    else if constexpr (std::is_same_v<V, std::vector<std::filesystem::path>>) return json::read_path_list(in);
    else if constexpr (std::is_same_v<V, std::vector<nlohmann::json>>) return json::read_value_list(in);
    else if constexpr (std::is_same_v<V, SocketAddr>) return read_socket_addr(in);
    else if constexpr (std::is_same_v<V, IpAddr>) return read_ip_addr(in);
    else if constexpr (std::is_same_v<V, TcpTarget>) return read_tcp_target(in);
    else if constexpr (std::is_same_v<V, DeployPolicy>) return read_deploy_policy(in);
    else if constexpr (std::is_same_v<V, RemotePlatform>) return read_remote_platform(in);
    else if constexpr (std::is_same_v<V, TransportMode>) return read_transport_mode(in);
    else if constexpr (std::is_same_v<V, WorkloadHint>) return read_workload_hint(in);
    else if constexpr (std::is_same_v<V, ConnectMode>) return read_connect_mode(in);
    else if constexpr (std::is_same_v<V, RouteDirection>) return read_route_direction(in);
    else static_assert(!sizeof(V), "no JSON reader for this member type");
}

template <class V>
V read_member(json::Input& in) {
    if constexpr (is_optional<V>) return json::read_optional(in, read_plain<typename V::value_type>);
    else return read_plain<V>(in);
}

// The JSON of a plain member value. Paths throw "path contains invalid UTF-8 characters".
template <class J, class V>
J plain_json(const V& v) {
    if constexpr (std::is_same_v<V, std::filesystem::path>) return json::path_text(v);
    else if constexpr (std::is_same_v<V, std::vector<std::filesystem::path>>) {
        J list = J::array();
        for (const auto& p : v) list.push_back(json::path_text(p));
        return list;
    } else if constexpr (std::is_same_v<V, std::vector<nlohmann::json>>) {
        J list = J::array();
        for (const auto& item : v) list.push_back(J(item));
        return list;
    } else if constexpr (std::is_same_v<V, SocketAddr> || std::is_same_v<V, IpAddr>) return v.to_string();
    else if constexpr (std::is_same_v<V, TcpTarget>) return tcp_target_json<J>(v);
    else if constexpr (std::is_enum_v<V>) return std::string(word_of(v));
    else if constexpr (std::is_unsigned_v<V> && !std::is_same_v<V, bool>) return static_cast<std::uint64_t>(v);
    else return J(v);
}

// Writes the member under `key`; an absent optional as null.
template <class J, class V>
void put_member(J& obj, std::string_view key, const V& v) {
    if constexpr (is_optional<V>) {
        if (v) obj[std::string(key)] = plain_json<J>(*v);
        else obj[std::string(key)] = nullptr;
    } else {
        obj[std::string(key)] = plain_json<J>(v);
    }
}

template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
    using type = V;
};

}  // namespace columns

template <class T>
struct Column {
    std::string_view key;
    Presence presence;
    void (*read)(T&, common::json::Input&);
    void (*put_value)(nlohmann::json&, std::string_view key, const T&);
    void (*put_text)(nlohmann::ordered_json&, std::string_view key, const T&);
    bool omit_when_empty = false;  // written only when the member holds a value
    bool (*empty)(const T&) = nullptr;
};

// The row of member `M` (of T or of a group T derives from).
template <class T, auto M>
constexpr Column<T> column(std::string_view key, Presence presence) {
    using V = typename columns::member_of<decltype(M)>::type;
    return {key, presence, [](T& r, common::json::Input& in) { r.*M = columns::read_member<V>(in); },
            [](nlohmann::json& o, std::string_view k, const T& r) { columns::put_member(o, k, r.*M); },
            [](nlohmann::ordered_json& o, std::string_view k, const T& r) { columns::put_member(o, k, r.*M); }};
}

// A row whose key is left out of the written forms while its member is empty.
template <class T, auto M>
constexpr Column<T> column_if_set(std::string_view key, Presence presence) {
    auto c = column<T, M>(key, presence);
    c.omit_when_empty = true;
    c.empty = [](const T& r) {
        if constexpr (columns::is_optional<typename columns::member_of<decltype(M)>::type>) return !(r.*M).has_value();
        else return (r.*M).empty();
    };
    return c;
}

template <class T, std::size_t... N>
constexpr auto join(const std::array<Column<T>, N>&... parts) {
    std::array<Column<T>, (N + ...)> out{};
    std::size_t i = 0;
    ((void)[&] {
        for (const auto& c : parts) out[i++] = c;
    }(),
     ...);
    return out;
}

// Rows `From` to `To` (exclusive) of a table, for a record that places a row of its own
// inside a group.
template <std::size_t From, std::size_t To, class T, std::size_t N>
constexpr std::array<Column<T>, To - From> slice(const std::array<Column<T>, N>& table) {
    static_assert(From <= To && To <= N);
    std::array<Column<T>, To - From> out{};
    for (std::size_t i = From; i < To; ++i) out[i - From] = table[i];
    return out;
}

// ---- the option groups ----------------------------------------------------------------

// `ssh_args` to `jump`, the SSH port under `port_key`.
template <class T>
constexpr std::array<Column<T>, 9> ssh_access_columns(const std::array<Presence, 9>& p,
                                                      std::string_view port_key = "port") {
    using S = config::SshAccess;
    return {{
        column<T, &S::ssh_args>("ssh_args", p[0]),
        column<T, &S::user>("user", p[1]),
        column<T, &S::port>(port_key, p[2]),
        column<T, &S::identity>("identity", p[3]),
        column<T, &S::config>("config", p[4]),
        column<T, &S::known_hosts>("known_hosts", p[5]),
        column<T, &S::accept_new>("accept_new", p[6]),
        column<T, &S::insecure_ignore_host_key>("insecure_ignore_host_key", p[7]),
        column<T, &S::jump>("jump", p[8]),
    }};
}

template <class T>
constexpr std::array<Column<T>, 4> remote_program_columns(const std::array<Presence, 4>& p) {
    using R = config::RemoteProgram;
    return {{
        column<T, &R::remote_path>("remote_path", p[0]),
        column<T, &R::remote_bin>("remote_bin", p[1]),
        column<T, &R::deploy>("deploy", p[2]),
        column<T, &R::remote_os>("remote_os", p[3]),
    }};
}

// The reconnect timing rows of a settled (RouteTuning) or a written (RouteTimingChoice)
// group; `no_reconnect` stands apart in every record.
template <class T, class R>
constexpr std::array<Column<T>, 3> route_timing_columns(Presence p) {
    return {{
        column<T, &R::reconnect_delay_secs>("reconnect_delay_secs", p),
        column<T, &R::reconnect_max_delay_secs>("reconnect_max_delay_secs", p),
        column<T, &R::connect_timeout_secs>("connect_timeout_secs", p),
    }};
}

template <class T>
constexpr Column<T> no_reconnect_column(Presence p) {
    return column<T, &config::RouteTuning::no_reconnect>("no_reconnect", p);
}

// The QUIC rows of a settled (QuicTuning) or a written (QuicTuningChoice) group.
template <class T, class Q>
constexpr std::array<Column<T>, 5> quic_columns(Presence p) {
    return {{
        column<T, &Q::quic_max_bidi_streams>("quic_max_bidi_streams", p),
        column<T, &Q::quic_stream_receive_window>("quic_stream_receive_window", p),
        column<T, &Q::quic_receive_window>("quic_receive_window", p),
        column<T, &Q::quic_keep_alive_interval_secs>("quic_keep_alive_interval_secs", p),
        column<T, &Q::quic_idle_timeout_secs>("quic_idle_timeout_secs", p),
    }};
}

// ---- reading and writing by table -----------------------------------------------------

template <class T, std::size_t N>
T read_columns(common::json::Input& in, std::string_view name, const std::array<Column<T>, N>& table) {
    std::array<common::json::Field<T>, N> fields;
    for (std::size_t i = 0; i < N; ++i)
        fields[i] = {table[i].key, table[i].presence.required, table[i].presence.array_default, table[i].read};
    return common::json::read_record(in, name, fields);
}

template <class J, class T, std::size_t N>
J write_columns(const T& record, const std::array<Column<T>, N>& table) {
    J o = J::object();
    for (const auto& c : table) {
        if (c.omit_when_empty && c.empty(record)) continue;
        if constexpr (std::is_same_v<J, nlohmann::json>) c.put_value(o, c.key, record);
        else c.put_text(o, c.key, record);
    }
    return o;
}

template <class T, std::size_t N>
std::size_t column_index(const std::array<Column<T>, N>& table, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].key == key) return i;
    return N;
}

}  // namespace kestovarn::records
