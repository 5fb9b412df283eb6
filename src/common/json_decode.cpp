#include "common/json_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kestovarn::common::json {

namespace {

// Shortest round-trip digits, laid out the way the float descriptions print them:
// plain up to 16 integer digits ("1000.0"), else with an exponent ("1e16", "1.5e-7").
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;     // position of the decimal point
    const int k = kk - length;    // exponent of the last digit
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

// ---- messages -------------------------------------------------------------------------

void fail(std::string message) { throw DecodeError(std::move(message), false); }

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string unknown_variant(std::string_view word, std::string_view expected_list) {
    return "unknown variant `" + std::string(word) + "`, expected " + std::string(expected_list);
}

std::string expected_list(const std::vector<std::string_view>& spellings) {
    auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (spellings.empty()) return "there are no variants";
    if (spellings.size() == 1) return quoted(spellings[0]);
    if (spellings.size() == 2) return quoted(spellings[0]) + " or " + quoted(spellings[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (i != 0) out += ", ";
        out += quoted(spellings[i]);
    }
    return out;
}

std::string record_expectation(std::string_view name) { return "struct " + std::string(name); }
std::string variant_expectation(std::string_view enumeration, std::string_view variant) {
    return "struct variant " + std::string(enumeration) + "::" + std::string(variant);
}
std::string tagged_expectation(std::string_view name) { return "internally tagged enum " + std::string(name); }
std::string length_text(std::string_view expectation, std::size_t fields) {
    return std::string(expectation) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string debug_quoted(std::string_view value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string found_string(std::string_view value) { return "string " + debug_quoted(value); }

std::string found(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return found_bool(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return found_unsigned(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return found_signed(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return found_float(value.get<double>());
    case nlohmann::json::value_t::string: return found_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
    }
}

std::string Number::describe() const {
    if (auto u = std::get_if<std::uint64_t>(&value)) return found_unsigned(*u);
    if (auto i = std::get_if<std::int64_t>(&value)) return found_signed(*i);
    return found_float(std::get<double>(value));
}

namespace {

nlohmann::json number_value(const Number& n) {
    if (auto u = std::get_if<std::uint64_t>(&n.value)) return *u;
    if (auto i = std::get_if<std::int64_t>(&n.value)) return *i;
    return std::get<double>(n.value);
}


}  // namespace

std::string Buffered::describe() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) return "null";
            else if constexpr (std::is_same_v<V, bool>) return found_bool(v);
            else if constexpr (std::is_same_v<V, Number>) return v.describe();
            else if constexpr (std::is_same_v<V, std::string>) return found_string(v);
            else if constexpr (std::is_same_v<V, Array>) return "sequence";
            else return "map";
        },
        data);
}

nlohmann::json Buffered::to_value() const {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) return nullptr;
            else if constexpr (std::is_same_v<V, bool>) return v;
            else if constexpr (std::is_same_v<V, Number>) return number_value(v);
            else if constexpr (std::is_same_v<V, std::string>) return v;
            else if constexpr (std::is_same_v<V, Array>) {
                auto out = nlohmann::json::array();
                for (const auto& e : v) out.push_back(e.to_value());
                return out;
            } else {
                auto out = nlohmann::json::object();
                for (const auto& [k, e] : v) out[k] = e.to_value();
                return out;
            }
        },
        data);
}

WordTable::WordTable(std::initializer_list<std::initializer_list<std::string_view>> variants) {
    std::vector<std::string_view> all;
    for (const auto& spellings : variants) {
        variants_.emplace_back(spellings);
        std::vector<std::string_view> sorted(spellings);
        std::sort(sorted.begin(), sorted.end());
        all.insert(all.end(), sorted.begin(), sorted.end());
    }
    expected_ = expected_list(all);
}

std::optional<std::size_t> WordTable::find(std::string_view word) const {
    for (std::size_t i = 0; i < variants_.size(); ++i) {
        for (auto s : variants_[i]) {
            if (s == word) return i;
        }
    }
    return std::nullopt;
}

// ---- primitive readers ----------------------------------------------------------------

std::string read_string(Input& in) { return in.string(expect_string); }
std::filesystem::path read_path(Input& in) { return std::filesystem::path(in.string(expect_path)); }
bool read_bool(Input& in) { return in.boolean(expect_bool); }

std::uint64_t read_unsigned(Input& in, std::uint64_t max, std::string_view expected) {
    const auto n = in.number(expected);
    if (const auto* u = std::get_if<std::uint64_t>(&n.value)) {
        if (*u > max) in.fail_here(invalid_value(found_unsigned(*u), expected));
        return *u;
    }
    if (const auto* i = std::get_if<std::int64_t>(&n.value)) in.fail_here(invalid_value(found_signed(*i), expected));
    in.fail_here(invalid_type(n.describe(), expected));
}

namespace {
std::int64_t read_signed(Input& in, std::int64_t min, std::int64_t max, std::string_view expected) {
    const auto n = in.number(expected);
    if (const auto* u = std::get_if<std::uint64_t>(&n.value)) {
        if (*u > static_cast<std::uint64_t>(max)) in.fail_here(invalid_value(found_unsigned(*u), expected));
        return static_cast<std::int64_t>(*u);
    }
    if (const auto* i = std::get_if<std::int64_t>(&n.value)) {
        if (*i < min) in.fail_here(invalid_value(found_signed(*i), expected));
        return *i;
    }
    in.fail_here(invalid_type(n.describe(), expected));
}
}  // namespace

std::uint16_t read_u16(Input& in) { return static_cast<std::uint16_t>(read_unsigned(in, 0xFFFF, "u16")); }
std::uint32_t read_u32(Input& in) { return static_cast<std::uint32_t>(read_unsigned(in, 0xFFFFFFFF, "u32")); }
std::uint64_t read_u64(Input& in) {
    return read_unsigned(in, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::int32_t read_i32(Input& in) {
    return static_cast<std::int32_t>(read_signed(in, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max(), "i32"));
}
std::int64_t read_i64(Input& in) {
    return read_signed(in, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

std::vector<std::string> read_string_list(Input& in) {
    std::vector<std::string> out;
    in.sequence(expect_sequence, [&](SeqInput& seq) {
        while (Input* e = seq.next()) out.push_back(read_string(*e));
    });
    return out;
}

std::vector<std::filesystem::path> read_path_list(Input& in) {
    std::vector<std::filesystem::path> out;
    in.sequence(expect_sequence, [&](SeqInput& seq) {
        while (Input* e = seq.next()) out.push_back(read_path(*e));
    });
    return out;
}

std::vector<nlohmann::json> read_value_list(Input& in) {
    std::vector<nlohmann::json> out;
    in.sequence(expect_sequence, [&](SeqInput& seq) {
        while (Input* e = seq.next()) out.push_back(e->any());
    });
    return out;
}

// ---- records --------------------------------------------------------------------------

void detail::read_record(Input& in, std::string_view name, const FieldInfo* fields, std::size_t count,
                         FunctionRef<void(std::size_t, Input&)> read_field, bool array_form) {
    const std::string expectation = record_expectation(name);
    auto on_map = [&](MapInput& m) {
        std::vector<bool> seen(count, false);
        while (const auto key = m.next_key()) {
            std::size_t i = 0;
            while (i < count && fields[i].key != *key) ++i;
            if (i == count) {
                m.value().skip();
                continue;
            }
            if (seen[i]) fail(duplicate_field(fields[i].key));
            read_field(i, m.value());
            seen[i] = true;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].required && !seen[i]) fail(missing_field(fields[i].key));
        }
    };
    auto on_seq = [&](SeqInput& seq) {
        if (!array_form) fail(invalid_type("sequence", expectation));
        for (std::size_t i = 0; i < count; ++i) {
            Input* element = seq.next();
            if (!element) {
                for (std::size_t j = i; j < count; ++j) {
                    if (!fields[j].array_default) fail(invalid_length(j, length_text(expectation, count)));
                }
                return;
            }
            read_field(i, *element);
        }
    };
    in.record(expectation, on_map, on_seq);
}

}  // namespace kestovarn::common::json
