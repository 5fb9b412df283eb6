#include "config/document.hpp"

#include <cerrno>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "config/messages.hpp"
#include "config/paths.hpp"
#include "config/toml_values.hpp"

namespace kestovarn::config {

using namespace detail;

namespace {

constexpr std::uint64_t u16_max = 0xFFFF;
constexpr std::uint64_t u32_max = 0xFFFFFFFF;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------------------
// The written document: sections in the order they were opened.

class Emitter {
public:
    // Opens the table at `path`; its parent (if opened) now has a sub-table.
    std::size_t open(std::vector<std::string> path) {
        for (auto& s : sections_) {
            if (s.path.size() + 1 == path.size() && std::equal(s.path.begin(), s.path.end(), path.begin())) {
                s.has_children = true;
            }
        }
        sections_.push_back(Section{std::move(path), {}, false});
        return sections_.size() - 1;
    }

    void line(std::size_t section, std::string_view key, const std::string& value) {
        auto& body = sections_[section].body;
        body += key;
        body += " = ";
        body += value;
        body += '\n';
    }

    const std::vector<std::string>& path(std::size_t section) const { return sections_[section].path; }

    std::string render(std::uint32_t schema_version) const {
        std::string out = "schema_version = " + std::to_string(schema_version) + "\n";
        for (const auto& s : sections_) {
            if (s.body.empty() && s.has_children) continue;
            out += "\n[";
            for (std::size_t i = 0; i < s.path.size(); ++i) {
                if (i != 0) out += '.';
                out += toml_key(s.path[i]);
            }
            out += "]\n";
            out += s.body;
        }
        return out;
    }

private:
    struct Section {
        std::vector<std::string> path;
        std::string body;
        bool has_children;
    };
    std::vector<Section> sections_;
};

std::vector<std::string> child_path(const std::vector<std::string>& parent, std::string_view name) {
    auto path = parent;
    path.emplace_back(name);
    return path;
}

std::string join_key(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

// ---------------------------------------------------------------------------------------
// Value codecs: read one node into a value, write a value as TOML text.

struct TextCodec {
    using type = std::string;
    static type read(const toml::node& n, std::string_view key) { return read_string(n, key); }
    static std::string write(const type& v) { return toml_string(v); }
};

// Tokens and secrets: a mistyped value never shows up in the error message.
struct SecretCodec {
    using type = std::string;
    static type read(const toml::node& n, std::string_view key) { return read_secret_string(n, key); }
    static std::string write(const type& v) { return toml_string(v); }
};

struct PathCodec {
    using type = Path;
    static type read(const toml::node& n, std::string_view key) { return Path(read_string(n, key, "path string")); }
    static std::string write(const type& v) { return toml_path(v); }
};

struct AddrCodec {
    using type = SocketAddr;
    static type read(const toml::node& n, std::string_view key) { return read_socket_addr(n, key); }
    static std::string write(const type& v) { return toml_string(v.to_string()); }
};

struct BoolCodec {
    using type = bool;
    static type read(const toml::node& n, std::string_view key) { return read_bool(n, key); }
    static std::string write(const type& v) { return v ? "true" : "false"; }
};

template <class T, std::uint64_t Max, const std::string_view& Name>
struct UnsignedCodec {
    using type = T;
    static type read(const toml::node& n, std::string_view key) { return static_cast<T>(read_unsigned(n, key, Max, Name)); }
    static std::string write(const type& v) { return toml_unsigned(v); }
};

constexpr std::string_view u16_name = "u16";
constexpr std::string_view u32_name = "u32";
constexpr std::string_view u64_name = "u64";
constexpr std::string_view usize_name = "usize";
using U16Codec = UnsignedCodec<std::uint16_t, u16_max, u16_name>;
using U32Codec = UnsignedCodec<std::uint32_t, u32_max, u32_name>;
using U64Codec = UnsignedCodec<std::uint64_t, u64_max, u64_name>;
using CountCodec = UnsignedCodec<std::uint64_t, u64_max, usize_name>;

struct TextListCodec {
    using type = std::vector<std::string>;
    static type read(const toml::node& n, std::string_view key) { return read_toml_text_list(n, key); }
    static std::string write(const type& v) {
        std::vector<std::string> items;
        for (const auto& s : v) items.push_back(toml_string(s));
        return toml_array(items);
    }
};

struct PathListCodec {
    using type = std::vector<Path>;
    static type read(const toml::node& n, std::string_view key) {
        type out;
        for (auto& s : read_toml_text_list(n, key, "path string")) out.emplace_back(std::move(s));
        return out;
    }
    static std::string write(const type& v) {
        std::vector<std::string> items;
        for (const auto& p : v) items.push_back(toml_path(p));
        return toml_array(items);
    }
};

struct WorkloadCodec {
    using type = WorkloadHint;
    static type read(const toml::node& n, std::string_view key) { return read_workload_hint(n, key); }
    static std::string write(const type& v) { return toml_string(word_of(v)); }
};

// ---------------------------------------------------------------------------------------
// Record tables: one row per key, in field order; reading and writing both walk them.

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using record = C;
    using type = T;
};

template <class R>
struct Field {
    std::string_view key;
    void (*read)(R&, const toml::node&, std::string_view key_path);
    void (*write)(const R&, std::string_view key, Emitter&, std::size_t section);
    bool array_default = false;  // may be missing at the end of the array form
};

// An optional scalar: left out when absent. `R` may be a record deriving from the member's
// own (an option group).
template <class Codec, auto M, class R = typename member_traits<decltype(M)>::record>
Field<R> optional_field(std::string_view key) {
    return Field<R>{
        key,
        [](R& r, const toml::node& n, std::string_view path) { r.*M = Codec::read(n, path); },
        [](const R& r, std::string_view k, Emitter& e, std::size_t s) {
            if (r.*M) e.line(s, k, Codec::write(*(r.*M)));
        },
    };
}

// A list: always written, also when empty.
template <class Codec, auto M>
Field<typename member_traits<decltype(M)>::record> list_field(std::string_view key, bool array_default = false) {
    using R = typename member_traits<decltype(M)>::record;
    return Field<R>{
        key,
        [](R& r, const toml::node& n, std::string_view path) { r.*M = Codec::read(n, path); },
        [](const R& r, std::string_view k, Emitter& e, std::size_t s) { e.line(s, k, Codec::write(r.*M)); },
        array_default,
    };
}

// A sub-table: written as its own section after the parent's keys.
template <class SubCodec, auto M>
Field<typename member_traits<decltype(M)>::record> table_field(std::string_view key) {
    using R = typename member_traits<decltype(M)>::record;
    return Field<R>{
        key,
        [](R& r, const toml::node& n, std::string_view path) { r.*M = SubCodec::read(n, path); },
        [](const R& r, std::string_view k, Emitter& e, std::size_t s) {
            if (!(r.*M)) return;
            const auto child = e.open(child_path(e.path(s), k));
            SubCodec::write(*(r.*M), e, child);
        },
    };
}

// Reads a record given as a table (by key, unknown keys skipped) or as an array (by
// position). Any other value fails naming "struct NAME".
template <class R>
R read_record(const toml::node& node, std::string_view key_path, std::span<const Field<R>> fields,
              std::string_view name) {
    R record{};
    if (const auto* table = node.as_table()) {
        for (const auto& [k, v] : *table) {
            for (const auto& f : fields) {
                if (f.key == k.str()) {
                    f.read(record, v, join_key(key_path, k.str()));
                    break;
                }
            }
        }
        return record;
    }
    if (const auto* array = node.as_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < array->size()) {
                fields[i].read(record, *array->get(i), join_key(key_path, fields[i].key));
            } else if (!fields[i].array_default) {
                fail_at(node, key_path, fmt::format(msg::invalid_length, i, length_text(name, fields.size())));
            }
        }
        return record;
    }
    fail_type(node, key_path, "struct " + std::string(name));
}

template <class R>
void write_record(const R& record, std::span<const Field<R>> fields, Emitter& e, std::size_t section) {
    for (const auto& f : fields) f.write(record, f.key, e, section);
}

// ---------------------------------------------------------------------------------------
// TcpTarget and TokenMetadata: records with required keys.

struct TcpTargetCodec {
    static TcpTarget read(const toml::node& node, std::string_view key_path) {
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        const auto read_host = [&](const toml::node& n) { host = read_string(n, join_key(key_path, "host")); };
        const auto read_port = [&](const toml::node& n) {
            port = static_cast<std::uint16_t>(read_unsigned(n, join_key(key_path, "port"), u16_max, u16_name));
        };
        if (const auto* table = node.as_table()) {
            for (const auto& [k, v] : *table) {
                if (k.str() == "host") read_host(v);
                if (k.str() == "port") read_port(v);
            }
            if (!host) fail_at(node, key_path, fmt::format(msg::missing_field, "host"));
            if (!port) fail_at(node, key_path, fmt::format(msg::missing_field, "port"));
        } else if (const auto* array = node.as_array()) {
            if (array->size() < 2) {
                fail_at(node, key_path, fmt::format(msg::invalid_length, array->size(), length_text("TcpTarget", 2)));
            }
            read_host(*array->get(0));
            read_port(*array->get(1));
        } else {
            fail_type(node, key_path, "struct TcpTarget");
        }
        return TcpTarget{*host, *port};
    }
    static void write(const TcpTarget& t, Emitter& e, std::size_t s) {
        e.line(s, "host", toml_string(t.host));
        e.line(s, "port", std::to_string(t.port));
    }
};

struct TokenMetadataCodec {
    static TokenMetadata read(const toml::node& node, std::string_view key_path) {
        std::optional<std::uint64_t> created;
        std::optional<std::string> scope;
        TokenMetadata m;
        const auto u64_at = [&](const toml::node& n, std::string_view k) {
            return read_unsigned(n, join_key(key_path, k), u64_max, u64_name);
        };
        if (const auto* table = node.as_table()) {
            for (const auto& [k, v] : *table) {
                const auto name = k.str();
                if (name == "created_at_unix") created = u64_at(v, name);
                if (name == "rotated_at_unix") m.rotated_at_unix = u64_at(v, name);
                if (name == "scope") scope = read_string(v, join_key(key_path, name));
                if (name == "expires_at_unix") m.expires_at_unix = u64_at(v, name);
                if (name == "generation") m.generation = u64_at(v, name);
            }
            if (!created) fail_at(node, key_path, fmt::format(msg::missing_field, "created_at_unix"));
            if (!scope) fail_at(node, key_path, fmt::format(msg::missing_field, "scope"));
        } else if (const auto* array = node.as_array()) {
            if (array->size() < 4) {
                fail_at(node, key_path,
                        fmt::format(msg::invalid_length, array->size(), length_text("TokenMetadata", 5)));
            }
            created = u64_at(*array->get(0), "created_at_unix");
            m.rotated_at_unix = u64_at(*array->get(1), "rotated_at_unix");
            scope = read_string(*array->get(2), join_key(key_path, "scope"));
            m.expires_at_unix = u64_at(*array->get(3), "expires_at_unix");
            if (array->size() > 4) m.generation = u64_at(*array->get(4), "generation");
        } else {
            fail_type(node, key_path, "struct TokenMetadata");
        }
        m.created_at_unix = *created;
        m.scope = *scope;
        return m;
    }
    static void write(const TokenMetadata& m, Emitter& e, std::size_t s) {
        e.line(s, "created_at_unix", toml_unsigned(m.created_at_unix));
        if (m.rotated_at_unix) e.line(s, "rotated_at_unix", toml_unsigned(*m.rotated_at_unix));
        e.line(s, "scope", toml_string(m.scope));
        if (m.expires_at_unix) e.line(s, "expires_at_unix", toml_unsigned(*m.expires_at_unix));
        e.line(s, "generation", toml_unsigned(m.generation));
    }
};

// ---------------------------------------------------------------------------------------
// The tables of the document.

using NI = NodeIdentity;
const std::vector<Field<NI>> identity_fields{
    optional_field<TextCodec, &NI::node_id>("node_id"),
    optional_field<TextCodec, &NI::node_name>("node_name"),
    optional_field<SecretCodec, &NI::secret>("secret"),
    optional_field<PathCodec, &NI::cert>("cert"),
    optional_field<PathCodec, &NI::key>("key"),
    optional_field<PathCodec, &NI::ca>("ca"),
};

// The QUIC tuning rows, the same in `[daemon]` and in every settings table.
template <class R>
std::vector<Field<R>> quic_choice_fields() {
    using Q = QuicTuningChoice;
    return {
        optional_field<U32Codec, &Q::quic_max_bidi_streams, R>("quic_max_bidi_streams"),
        optional_field<U32Codec, &Q::quic_stream_receive_window, R>("quic_stream_receive_window"),
        optional_field<U32Codec, &Q::quic_receive_window, R>("quic_receive_window"),
        optional_field<U64Codec, &Q::quic_keep_alive_interval_secs, R>("quic_keep_alive_interval_secs"),
        optional_field<U64Codec, &Q::quic_idle_timeout_secs, R>("quic_idle_timeout_secs"),
    };
}

// The reconnect timing rows of a settings table.
template <class R>
std::vector<Field<R>> route_timing_choice_fields() {
    using T = RouteTimingChoice;
    return {
        optional_field<U64Codec, &T::reconnect_delay_secs, R>("reconnect_delay_secs"),
        optional_field<U64Codec, &T::reconnect_max_delay_secs, R>("reconnect_max_delay_secs"),
        optional_field<U64Codec, &T::connect_timeout_secs, R>("connect_timeout_secs"),
    };
}

template <class R>
std::vector<Field<R>> operator+(std::vector<Field<R>> a, std::vector<Field<R>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The peer transport rows of a settings table, with `between` standing after the
// addresses, before the server name and credentials (the order written documents keep).
template <class R>
std::vector<Field<R>> peer_transport_choice_fields(std::vector<Field<R>> between) {
    using P = PeerTransportChoice;
    return std::vector<Field<R>>{
        optional_field<TextCodec, &P::remote_transport, R>("remote_transport"),
        optional_field<AddrCodec, &P::remote_tcp, R>("remote_tcp"),
        optional_field<AddrCodec, &P::remote_control, R>("remote_control"),
        optional_field<AddrCodec, &P::remote_quic, R>("remote_quic"),
        optional_field<BoolCodec, &P::allow_plain_tcp, R>("allow_plain_tcp"),
        optional_field<AddrCodec, &P::remote_tls, R>("remote_tls"),
    } + std::move(between) + std::vector<Field<R>>{
        optional_field<PathCodec, &P::remote_ca, R>("remote_ca"),
        optional_field<TextCodec, &P::remote_name, R>("remote_name"),
        optional_field<PathCodec, &P::remote_client_cert, R>("remote_client_cert"),
        optional_field<PathCodec, &P::remote_client_key, R>("remote_client_key"),
        optional_field<SecretCodec, &P::remote_token, R>("remote_token"),
        optional_field<TextCodec, &P::egress_proxy, R>("egress_proxy"),
    };
}

using DC = DaemonConfig;
const std::vector<Field<DC>> daemon_fields = std::vector<Field<DC>>{
    optional_field<AddrCodec, &DC::control_listen>("control_listen"),
    optional_field<TextCodec, &DC::control_endpoint>("control_endpoint"),
    optional_field<AddrCodec, &DC::transport_listen>("transport_listen"),
    optional_field<AddrCodec, &DC::tls_transport_listen>("tls_transport_listen"),
    optional_field<AddrCodec, &DC::quic_transport_listen>("quic_transport_listen"),
} + quic_choice_fields<DC>() + std::vector<Field<DC>>{
    optional_field<PathCodec, &DC::tls_cert>("tls_cert"),
    optional_field<PathCodec, &DC::tls_key>("tls_key"),
    optional_field<PathCodec, &DC::tls_client_ca>("tls_client_ca"),
    optional_field<SecretCodec, &DC::token>("token"),
    table_field<TokenMetadataCodec, &DC::token_metadata>("token_metadata"),
    list_field<TextListCodec, &DC::report_to>("report_to", true),
    optional_field<PathCodec, &DC::routes_path>("routes_path"),
    optional_field<BoolCodec, &DC::route_autostart>("route_autostart"),
};

using PP = ProxyProfile;
const std::vector<Field<PP>> profile_fields = std::vector<Field<PP>>{
    optional_field<TextCodec, &PP::target>("target"),
    optional_field<AddrCodec, &PP::listen>("listen"),
    table_field<TcpTargetCodec, &PP::tcp_target>("tcp_target"),
    list_field<TextListCodec, &PP::ssh_args>("ssh_args"),
    optional_field<TextCodec, &PP::user>("user"),
    optional_field<U16Codec, &PP::port>("port"),
    list_field<PathListCodec, &PP::identity>("identity"),
    optional_field<PathCodec, &PP::config>("config"),
    optional_field<PathCodec, &PP::known_hosts>("known_hosts"),
    optional_field<BoolCodec, &PP::accept_new>("accept_new"),
    optional_field<BoolCodec, &PP::insecure_ignore_host_key>("insecure_ignore_host_key"),
    list_field<TextListCodec, &PP::jump>("jump"),
    optional_field<TextCodec, &PP::remote_path>("remote_path"),
    optional_field<PathCodec, &PP::remote_bin>("remote_bin"),
    optional_field<TextCodec, &PP::deploy>("deploy"),
    optional_field<TextCodec, &PP::remote_os>("remote_os"),
} + peer_transport_choice_fields<PP>(quic_choice_fields<PP>()) + route_timing_choice_fields<PP>() + std::vector<Field<PP>>{
    optional_field<CountCodec, &PP::transport_pool_size>("transport_pool_size"),
    optional_field<WorkloadCodec, &PP::workload_hint>("workload_hint"),
    optional_field<CountCodec, &PP::ssh_session_pool_size>("ssh_session_pool_size"),
    optional_field<BoolCodec, &PP::no_reconnect>("no_reconnect"),
    optional_field<AddrCodec, &PP::control_listen>("control_listen"),
};

using PR = PeerRecord;
const std::vector<Field<PR>> peer_fields{
    optional_field<TextCodec, &PR::node_id>("node_id"),
    optional_field<TextCodec, &PR::node_name>("node_name"),
    optional_field<TextCodec, &PR::service_instance_id>("service_instance_id"),
    optional_field<TextCodec, &PR::version>("version"),
    optional_field<U16Codec, &PR::control_api_version>("control_api_version"),
    optional_field<U16Codec, &PR::peer_protocol_version>("peer_protocol_version"),
    list_field<TextListCodec, &PR::features>("features", true),
    optional_field<TextCodec, &PR::os>("os"),
    optional_field<TextCodec, &PR::arch>("arch"),
    optional_field<TextCodec, &PR::os_user>("os_user"),
    optional_field<PathCodec, &PR::data_dir>("data_dir"),
    optional_field<TextCodec, &PR::target>("target"),
    optional_field<TextCodec, &PR::trust>("trust"),
    optional_field<TextCodec, &PR::remote_path>("remote_path"),
    optional_field<TextCodec, &PR::control_endpoint>("control_endpoint"),
    optional_field<AddrCodec, &PR::transport>("transport"),
    optional_field<AddrCodec, &PR::tls_transport>("tls_transport"),
    optional_field<AddrCodec, &PR::quic_transport>("quic_transport"),
    list_field<TextListCodec, &PR::transport_protocols>("transport_protocols", true),
    optional_field<SecretCodec, &PR::token>("token"),
    table_field<TokenMetadataCodec, &PR::token_metadata>("token_metadata"),
    optional_field<TextCodec, &PR::tls_server_cert_fingerprint>("tls_server_cert_fingerprint"),
    optional_field<TextCodec, &PR::tls_client_ca_fingerprint>("tls_client_ca_fingerprint"),
    optional_field<U64Codec, &PR::last_seen_unix>("last_seen_unix"),
};

template <class R>
std::map<std::string, R> read_named_tables(const toml::node& node, std::string_view key,
                                           const std::vector<Field<R>>& fields, std::string_view name) {
    const auto* table = node.as_table();
    if (table == nullptr) fail_type(node, key, "a map");
    std::map<std::string, R> out;
    for (const auto& [k, v] : *table) {
        out.emplace(std::string(k.str()), read_record<R>(v, join_key(key, k.str()), fields, name));
    }
    return out;
}

template <class R>
void write_named_tables(const std::map<std::string, R>& tables, std::string_view key,
                        const std::vector<Field<R>>& fields, Emitter& e) {
    const auto parent = e.open({std::string(key)});
    for (const auto& [name, record] : tables) {
        const auto section = e.open(child_path(e.path(parent), name));
        write_record<R>(record, fields, e, section);
    }
}



std::uint64_t json_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) throw common::Error(fmt::format(msg::invalid_value, common::json::found(v), u64_name));
    throw common::Error(fmt::format(msg::invalid_type, common::json::found(v), u64_name));
}

std::optional<std::uint64_t> json_optional_u64(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return json_u64(v);
}

std::string json_string(const nlohmann::json& v) {
    if (!v.is_string()) throw common::Error(fmt::format(msg::invalid_type, common::json::found(v), "a string"));
    return v.get<std::string>();
}

}  // namespace

std::string read_whole_file(const Path& path, std::size_t limit) {
    const auto context = fmt::format(msg::read_failed, common::display_path(path));
    std::string text = common::read_regular_file(path, context, limit);
    if (!common::is_valid_utf8(text)) common::throw_with_cause(context, msg::not_utf8);
    return text;
}

void check_schema_version(std::uint32_t version) {
    if (version > CONFIG_SCHEMA_VERSION) {
        throw common::Error(fmt::format(msg::schema_too_new, version, CONFIG_SCHEMA_VERSION));
    }
}

ConfigFile decode_config_toml(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        throw common::Error(fmt::format(msg::at_position, e.description(), begin.line, begin.column));
    }
    ConfigFile config;
    for (const auto& [k, v] : root) {
        const auto key = k.str();
        if (key == "schema_version") {
            config.schema_version = static_cast<std::uint32_t>(read_unsigned(v, key, u32_max, u32_name));
        } else if (key == "identity") {
            config.identity = read_record<NI>(v, key, identity_fields, "NodeIdentity");
        } else if (key == "daemon") {
            config.daemon = read_record<DC>(v, key, daemon_fields, "DaemonConfig");
        } else if (key == "defaults") {
            config.defaults = read_record<PP>(v, key, profile_fields, "ProxyProfile");
        } else if (key == "profiles") {
            config.profiles = read_named_tables<PP>(v, key, profile_fields, "ProxyProfile");
        } else if (key == "peers") {
            config.peers = read_named_tables<PR>(v, key, peer_fields, "PeerRecord");
        }
    }
    return config;
}

std::string encode_config_toml(const ConfigFile& config) {
    Emitter e;
    write_record<NI>(config.identity, identity_fields, e, e.open({"identity"}));
    write_record<DC>(config.daemon, daemon_fields, e, e.open({"daemon"}));
    write_record<PP>(config.defaults, profile_fields, e, e.open({"defaults"}));
    write_named_tables<PP>(config.profiles, "profiles", profile_fields, e);
    write_named_tables<PR>(config.peers, "peers", peer_fields, e);
    return e.render(config.schema_version);
}

ConfigFile load_config() {
    const auto path = config_file_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that is not there means "no config": any other failure must not let
        // the next save replace an existing document with a fresh one.
        if (errno == ENOENT) return ConfigFile{};
        common::throw_errno(errno, fmt::format(msg::read_failed, common::display_path(path)));
    }
    const auto text = read_whole_file(path, config_file_limit);
    auto config = common::with_context(fmt::format(msg::parse_failed, common::display_path(path)),
                                       [&] { return decode_config_toml(text); });
    check_schema_version(config.schema_version);
    return config;
}

void save_config(const ConfigFile& config) {
    check_schema_version(config.schema_version);
    const auto path = config_file_path();
    const auto text = common::with_context(msg::encode_failed, [&] { return encode_config_toml(config); });
    common::write_file_atomic(path, text);
}

Path config_lock_path() {
    auto path = config_file_path();
    path += ".lock";
    return path;
}

ConfigFileLock::ConfigFileLock(std::optional<std::chrono::milliseconds> limit) {
    const auto path = config_lock_path();
    const auto failed = fmt::format(msg::lock_failed, common::display_path(path));
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) common::throw_errno(ec.value(), failed);
    // Another user who can write the directory could point a link anywhere this user may
    // write; and a FIFO put there must not hold the open.
    // Owned from here: a constructor that throws closes it again.
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd_.valid()) common::throw_errno(errno, failed);
    const int fd = fd_.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) common::throw_errno(errno, failed);
    if (!S_ISREG(st.st_mode)) common::throw_with_cause(failed, msg::lock_not_regular);
    using Clock = std::chrono::steady_clock;
    const auto until = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    constexpr auto retry = std::chrono::milliseconds(20);
    while (::flock(fd, until ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK) common::throw_errno(code, failed);
        if (Clock::now() >= *until) throw common::Error(std::string(msg::lock_busy));
        std::this_thread::sleep_for(retry);
    }
}

ConfigFile update_config(const std::function<void(ConfigFile&)>& change) {
    const ConfigFileLock lock;
    return update_config(lock, change);
}

ConfigFile update_config(const ConfigFileLock&, const std::function<void(ConfigFile&)>& change) {
    auto config = load_config();
    change(config);
    save_config(config);
    return config;
}

std::string token_metadata_to_json(const std::optional<TokenMetadata>& metadata) {
    if (!metadata) return "null";
    const auto optional_number = [](const std::optional<std::uint64_t>& v) {
        return v ? std::to_string(*v) : std::string("null");
    };
    return fmt::format(R"({{"created_at_unix":{},"rotated_at_unix":{},"scope":{},"expires_at_unix":{},"generation":{}}})",
                       metadata->created_at_unix, optional_number(metadata->rotated_at_unix),
                       nlohmann::json(metadata->scope).dump(), optional_number(metadata->expires_at_unix),
                       metadata->generation);
}

TokenMetadata token_metadata_from_json(const nlohmann::json& value) {
    TokenMetadata m;
    std::optional<std::uint64_t> created;
    std::optional<std::string> scope;
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) {
            if (k == "created_at_unix") created = json_u64(v);
            if (k == "rotated_at_unix") m.rotated_at_unix = json_optional_u64(v);
            if (k == "scope") scope = json_string(v);
            if (k == "expires_at_unix") m.expires_at_unix = json_optional_u64(v);
            if (k == "generation") m.generation = json_u64(v);
        }
        if (!created) throw common::Error(fmt::format(msg::missing_field, "created_at_unix"));
        if (!scope) throw common::Error(fmt::format(msg::missing_field, "scope"));
    } else if (value.is_array()) {
        if (value.size() < 4) {
            throw common::Error(fmt::format(msg::invalid_length, value.size(), length_text("TokenMetadata", 5)));
        }
        if (value.size() > 5) throw common::Error(fmt::format(msg::invalid_length, value.size(), msg::fewer_elements));
        created = json_u64(value[0]);
        m.rotated_at_unix = json_optional_u64(value[1]);
        scope = json_string(value[2]);
        m.expires_at_unix = json_optional_u64(value[3]);
        if (value.size() == 5) m.generation = json_u64(value[4]);
    } else {
        throw common::Error(fmt::format(msg::invalid_type, common::json::found(value), "struct TokenMetadata"));
    }
    m.created_at_unix = *created;
    m.scope = *scope;
    return m;
}

}  // namespace kestovarn::config
