#include "peers/json_equal.hpp"

namespace kestovarn::peers {
namespace {

using nlohmann::json;

enum class Kind { null, boolean, text, non_negative, negative, floating, array, object, other };

Kind kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return Kind::null;
        case json::value_t::boolean: return Kind::boolean;
        case json::value_t::string: return Kind::text;
        case json::value_t::number_unsigned: return Kind::non_negative;
        case json::value_t::number_integer: return v.get<std::int64_t>() < 0 ? Kind::negative : Kind::non_negative;
        case json::value_t::number_float: return Kind::floating;
        case json::value_t::array: return Kind::array;
        case json::value_t::object: return Kind::object;
        default: return Kind::other;
    }
}

const json& member_or_null(const json& object, std::string_view key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

}  // namespace

bool peer_json_equal(const json& a, const json& b) {
    const auto kind = kind_of(a);
    if (kind != kind_of(b)) return false;
    switch (kind) {
        case Kind::null: return true;
        case Kind::boolean: return a.get<bool>() == b.get<bool>();
        case Kind::text: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Kind::non_negative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case Kind::negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Kind::floating: return a.get<double>() == b.get<double>();
        case Kind::array:
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!peer_json_equal(a[i], b[i])) return false;
            return true;
        case Kind::object:
            // A member one side lacks counts as null there.
            for (auto it = a.begin(); it != a.end(); ++it)
                if (!peer_json_equal(*it, member_or_null(b, it.key()))) return false;
            for (auto it = b.begin(); it != b.end(); ++it)
                if (!a.contains(it.key()) && !it->is_null()) return false;
            return true;
        case Kind::other: return a == b;
    }
    return false;
}

bool peer_member_equal(const json& a, const json& b, std::string_view key) {
    return peer_json_equal(member_or_null(a, key), member_or_null(b, key));
}

}  // namespace kestovarn::peers
