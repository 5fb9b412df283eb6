#include "common/json_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/atomic_file.hpp"
#include "common/text.hpp"

namespace kestovarn::common::json {

namespace {

// Syntax messages of the text reader.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

constexpr std::string_view expect_string_or_map = "string or map";
constexpr std::string_view expect_single_key = "map with a single key";
constexpr std::string_view expect_variant = "variant identifier";
constexpr std::string_view expect_fewer = "fewer elements in array";

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

std::string position_suffix(Position p) {
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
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

Number number_of(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return {v.get<std::uint64_t>()};
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return {static_cast<std::uint64_t>(i)};
        return {i};
    }
    return {v.get<double>()};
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

// ---- text -----------------------------------------------------------------------------

class TextSeq final : public SeqInput {
public:
    explicit TextSeq(TextReader& r) : r_(r) {}
    Input* next() override {
        auto c = r_.skip_space();
        if (!c) r_.peek_error(eof_list);
        if (*c == ']') return nullptr;
        if (*c == ',' && !first_) {
            r_.eat();
            c = r_.skip_space();
            if (!c) r_.peek_error(eof_value);
            if (*c == ']') r_.peek_error(trailing_comma);
            return &r_;
        }
        if (!first_) r_.peek_error(expected_list_comma);
        first_ = false;
        return &r_;
    }

private:
    TextReader& r_;
    bool first_ = true;
};

class TextMap final : public MapInput {
public:
    explicit TextMap(TextReader& r) : r_(r) {}
    std::optional<std::string_view> next_key() override {
        auto c = r_.skip_space();
        if (!c) r_.peek_error(eof_object);
        if (*c == '}') return std::nullopt;
        if (*c == ',' && !first_) {
            r_.eat();
            c = r_.skip_space();
            if (!c) r_.peek_error(eof_value);
        } else if (first_) {
            first_ = false;
        } else {
            r_.peek_error(expected_object_comma);
        }
        if (*c == '}') r_.peek_error(trailing_comma);
        if (*c != '"') r_.peek_error(key_must_be_string);
        r_.eat();
        key_ = r_.string_body();
        return std::string_view(key_);
    }
    Input& value() override {
        const auto c = r_.skip_space();
        if (!c) r_.peek_error(eof_object);
        if (*c != ':') r_.peek_error(expected_colon);
        r_.eat();
        return r_;
    }

private:
    TextReader& r_;
    bool first_ = true;
    std::string key_;
};

Position TextReader::position() const {
    Position p;
    for (std::size_t i = 0; i < index_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

std::optional<char> TextReader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return text_[index_];
}

std::optional<char> TextReader::skip_space() {
    while (index_ < text_.size() && is_space(text_[index_])) ++index_;
    return peek();
}

void TextReader::error(std::string_view message) const {
    throw DecodeError(std::string(message) + position_suffix(position()), true);
}

void TextReader::peek_error(std::string_view message) const {
    TextReader probe(text_);
    probe.index_ = std::min(text_.size(), index_ + 1);
    throw DecodeError(std::string(message) + position_suffix(probe.position()), true);
}

void TextReader::rethrow_positioned(const DecodeError& e) const {
    throw DecodeError(std::string(e.what()) + position_suffix(position()), true);
}

void TextReader::raise_here(const std::string& message) { error(message); }

void TextReader::end() {
    if (skip_space()) peek_error(trailing_characters);
}

void TextReader::enter() {
    if (++depth_ >= max_depth) peek_error(recursion_limit);
}

void TextReader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) error(eof_value);
        if (text_[index_++] != expected) error(expected_ident);
    }
}

std::string TextReader::string_body() {
    std::string out;
    auto hex4 = [this]() -> std::uint32_t {
        if (text_.size() - index_ < 4) {
            index_ = text_.size();
            error(eof_string);
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(text_[index_ + static_cast<std::size_t>(i)]);
            ok = ok && d >= 0;
            v = v * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
        }
        index_ += 4;
        if (!ok) error(invalid_escape);
        return v;
    };
    for (;;) {
        const std::size_t start = index_;
        while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
               static_cast<unsigned char>(text_[index_]) >= 0x20) {
            ++index_;
        }
        out.append(text_.substr(start, index_ - start));
        if (index_ >= text_.size()) error(eof_string);
        const char c = text_[index_++];
        if (c == '"') break;
        if (c != '\\') error(control_character);
        if (index_ >= text_.size()) error(eof_string);
        switch (text_[index_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            std::uint32_t n = hex4();
            if (n >= 0xDC00 && n <= 0xDFFF) error(lone_surrogate);
            if (n >= 0xD800 && n <= 0xDBFF) {
                for (char want : {'\\', 'u'}) {
                    if (index_ >= text_.size()) error(eof_string);
                    if (text_[index_++] != want) error(end_of_hex_escape);
                }
                const std::uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) error(lone_surrogate);
                n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
            }
            push_utf8(out, n);
            break;
        }
        default: error(invalid_escape);
        }
    }
    if (!is_valid_utf8(out)) error(invalid_code_point);
    return out;
}

Number TextReader::number_body(bool positive) {
    const std::size_t start = index_;
    if (index_ >= text_.size()) error(eof_value);
    const char first = text_[index_++];
    std::uint64_t significand = 0;
    bool integral = true;  // still exact in a u64
    if (first == '0') {
        if (auto c = peek(); c && is_digit(*c)) peek_error(invalid_number);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (auto c = peek()) {
            if (!is_digit(*c)) break;
            const auto digit = static_cast<std::uint64_t>(*c - '0');
            if (integral && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) integral = false;
            if (integral) significand = significand * 10 + digit;
            eat();
        }
    } else {
        error(invalid_number);
    }
    if (peek() == '.') {
        integral = false;
        eat();
        bool digits = false;
        while (auto c = peek()) {
            if (!is_digit(*c)) break;
            digits = true;
            eat();
        }
        if (!digits) {
            if (peek()) peek_error(invalid_number);
            peek_error(eof_value);
        }
    }
    if (auto c = peek(); c == 'e' || c == 'E') {
        integral = false;
        eat();
        if (auto s = peek(); s == '+' || s == '-') eat();
        if (index_ >= text_.size()) error(eof_value);
        if (!is_digit(text_[index_++])) error(invalid_number);
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            eat();
        }
    }
    if (integral) {
        if (positive) return {significand};
        if (significand == 0) return {-0.0};
        if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            return {static_cast<std::int64_t>(0 - significand)};
        }
        return {-static_cast<double>(significand)};
    }
    double value = 0;
    const auto res = std::from_chars(text_.data() + start, text_.data() + index_, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow (a negative exponent) reads as zero; overflow is refused.
        const auto digits = text_.substr(start, index_ - start);
        const auto e = digits.find_first_of("eE");
        const bool underflow = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
        if (!underflow) error(number_out_of_range);
        value = 0.0;
    }
    if (std::isinf(value)) error(number_out_of_range);
    return {positive ? value : -value};
}

void TextReader::invalid_type_here(std::string_view expected) {
    const auto c = peek().value_or('\0');
    std::string what;
    if (c == 'n') {
        eat();
        ident("ull");
        what = "null";
    } else if (c == 't') {
        eat();
        ident("rue");
        what = found_bool(true);
    } else if (c == 'f') {
        eat();
        ident("alse");
        what = found_bool(false);
    } else if (c == '-') {
        eat();
        what = number_body(false).describe();
    } else if (is_digit(c)) {
        what = number_body(true).describe();
    } else if (c == '"') {
        eat();
        what = found_string(string_body());
    } else if (c == '[') {
        what = "sequence";
    } else if (c == '{') {
        what = "map";
    } else {
        peek_error(expected_value);
    }
    error(invalid_type(what, expected));
}

bool TextReader::take_null() {
    if (skip_space() != 'n') return false;
    eat();
    ident("ull");
    return true;
}

std::string TextReader::string(std::string_view expected) {
    const auto c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c != '"') invalid_type_here(expected);
    eat();
    return string_body();
}

bool TextReader::boolean(std::string_view expected) {
    const auto c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c == 't') {
        eat();
        ident("rue");
        return true;
    }
    if (*c == 'f') {
        eat();
        ident("alse");
        return false;
    }
    invalid_type_here(expected);
}

Number TextReader::number(std::string_view expected) {
    const auto c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c == '-') {
        eat();
        return number_body(false);
    }
    if (is_digit(*c)) return number_body(true);
    invalid_type_here(expected);
}

void TextReader::end_seq() {
    const auto c = skip_space();
    if (!c) peek_error(eof_list);
    if (*c == ']') {
        eat();
        return;
    }
    if (*c == ',') {
        eat();
        if (skip_space() == ']') peek_error(trailing_comma);
        peek_error(trailing_characters);
    }
    peek_error(expected_list_comma);
}

void TextReader::end_map() {
    const auto c = skip_space();
    if (!c) peek_error(eof_object);
    if (*c == '}') {
        eat();
        return;
    }
    if (*c == ',') peek_error(trailing_comma);
    peek_error(trailing_characters);
}

// Runs `visit` on an opened array or object; an error without a position gets the one
// reached after the closing bracket, as if reading had finished the value.
template <class Container, class Visit, class End>
static void visit_container(TextReader& r, Visit&& visit, End&& end, void (TextReader::*leave)(),
                            void (TextReader::*fix)(const DecodeError&) const) {
    Container c(r);
    try {
        visit(c);
    } catch (const DecodeError& e) {
        (r.*leave)();
        if (e.positioned()) throw;
        try {
            end();
        } catch (const DecodeError&) {
        }
        (r.*fix)(e);
    }
    (r.*leave)();
    end();
}

void TextReader::sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) {
    const auto c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c != '[') invalid_type_here(expected);
    enter();
    eat();
    visit_container<TextSeq>(*this, visit, [this] { end_seq(); }, &TextReader::leave, &TextReader::rethrow_positioned);
}

void TextReader::map(std::string_view expected, FunctionRef<void(MapInput&)> visit) {
    const auto c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c != '{') invalid_type_here(expected);
    enter();
    eat();
    visit_container<TextMap>(*this, visit, [this] { end_map(); }, &TextReader::leave, &TextReader::rethrow_positioned);
}

void TextReader::record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                        FunctionRef<void(SeqInput&)> on_seq) {
    const auto c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c == '[') {
        enter();
        eat();
        visit_container<TextSeq>(*this, on_seq, [this] { end_seq(); }, &TextReader::leave, &TextReader::rethrow_positioned);
    } else if (*c == '{') {
        enter();
        eat();
        visit_container<TextMap>(*this, on_map, [this] { end_map(); }, &TextReader::leave, &TextReader::rethrow_positioned);
    } else {
        invalid_type_here(expected);
    }
}

std::size_t TextReader::word(const WordTable& words) {
    auto lookup = [&](const std::string& w) {
        const auto found_variant = words.find(w);
        if (!found_variant) error(unknown_variant(w, words.expected()));
        return *found_variant;
    };
    auto c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c == '"') {
        eat();
        return lookup(string_body());
    }
    if (*c != '{') peek_error(expected_value);
    enter();
    eat();
    c = skip_space();
    if (!c) peek_error(eof_value);
    if (*c != '"') invalid_type_here(expect_variant);
    eat();
    const auto variant = lookup(string_body());
    c = skip_space();
    if (!c) peek_error(eof_object);
    if (*c != ':') peek_error(expected_colon);
    eat();
    if (!take_null()) {
        if (!skip_space()) peek_error(eof_value);
        invalid_type_here(expect_unit);
    }
    leave();
    c = skip_space();
    if (!c) error(eof_object);
    if (*c != '}') error(expected_value);
    eat();
    return variant;
}

Buffered TextReader::parse_value() {
    const auto c = skip_space();
    if (!c) peek_error(eof_value);
    switch (*c) {
    case 'n': eat(); ident("ull"); return {nullptr};
    case 't': eat(); ident("rue"); return {true};
    case 'f': eat(); ident("alse"); return {false};
    case '-': eat(); return {number_body(false)};
    case '"': eat(); return {string_body()};
    case '[': {
        enter();
        eat();
        Buffered::Array items;
        TextSeq seq(*this);
        while (seq.next()) items.push_back(parse_value());
        leave();
        end_seq();
        return {std::move(items)};
    }
    case '{': {
        enter();
        eat();
        Buffered::Members members;
        TextMap m(*this);
        while (auto key = m.next_key()) {
            std::string k(*key);
            m.value();
            members.emplace_back(std::move(k), parse_value());
        }
        leave();
        end_map();
        return {std::move(members)};
    }
    default:
        if (is_digit(*c)) return {number_body(true)};
        peek_error(expected_value);
    }
}

nlohmann::json TextReader::any() { return parse_value().to_value(); }
Buffered TextReader::buffered() { return parse_value(); }
void TextReader::skip() { (void)parse_value(); }

Buffered parse_buffered(std::string_view text) {
    TextReader r(text);
    auto value = r.buffered();
    r.end();
    return value;
}

// ---- parsed values --------------------------------------------------------------------

namespace {

class ValueSeq final : public SeqInput {
public:
    explicit ValueSeq(const nlohmann::json& array) : array_(array) {}
    Input* next() override {
        if (index_ >= array_.size()) return nullptr;
        current_.emplace(array_[index_++]);
        return &*current_;
    }
    bool done() const { return index_ >= array_.size(); }

private:
    const nlohmann::json& array_;
    std::size_t index_ = 0;
    std::optional<ValueInput> current_;
};

class ValueMap final : public MapInput {
public:
    explicit ValueMap(const nlohmann::json& object) : it_(object.begin()), end_(object.end()) {}
    std::optional<std::string_view> next_key() override {
        if (started_) ++it_;
        started_ = true;
        if (it_ == end_) return std::nullopt;
        return std::string_view(it_.key());
    }
    Input& value() override { return current_.emplace(it_.value()); }

private:
    nlohmann::json::const_iterator it_;
    nlohmann::json::const_iterator end_;
    bool started_ = false;
    std::optional<ValueInput> current_;
};

}  // namespace

std::string ValueInput::string(std::string_view expected) {
    if (!value_.is_string()) fail(invalid_type(found(value_), expected));
    return value_.get<std::string>();
}

bool ValueInput::boolean(std::string_view expected) {
    if (!value_.is_boolean()) fail(invalid_type(found(value_), expected));
    return value_.get<bool>();
}

Number ValueInput::number(std::string_view expected) {
    if (!value_.is_number()) fail(invalid_type(found(value_), expected));
    return number_of(value_);
}

void ValueInput::sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) {
    if (!value_.is_array()) fail(invalid_type(found(value_), expected));
    ValueSeq seq(value_);
    visit(seq);
}

void ValueInput::map(std::string_view expected, FunctionRef<void(MapInput&)> visit) {
    if (!value_.is_object()) fail(invalid_type(found(value_), expected));
    ValueMap m(value_);
    visit(m);
}

void ValueInput::record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                        FunctionRef<void(SeqInput&)> on_seq) {
    if (value_.is_object()) {
        ValueMap m(value_);
        on_map(m);
    } else if (value_.is_array()) {
        ValueSeq seq(value_);
        on_seq(seq);
        if (!seq.done()) fail(invalid_length(value_.size(), expect_fewer));
    } else {
        fail(invalid_type(found(value_), expected));
    }
}

std::size_t ValueInput::word(const WordTable& words) {
    auto lookup = [&](const std::string& w) {
        const auto v = words.find(w);
        if (!v) fail(unknown_variant(w, words.expected()));
        return *v;
    };
    if (value_.is_string()) return lookup(value_.get_ref<const std::string&>());
    if (!value_.is_object()) fail(invalid_type(found(value_), expect_string_or_map));
    if (value_.size() != 1) fail(invalid_value("map", expect_single_key));
    const auto it = value_.begin();
    const auto variant = lookup(it.key());
    if (!it.value().is_null()) fail(invalid_type(found(it.value()), expect_unit));
    return variant;
}

Buffered ValueInput::buffered() {
    switch (value_.type()) {
    case nlohmann::json::value_t::null: return {nullptr};
    case nlohmann::json::value_t::boolean: return {value_.get<bool>()};
    case nlohmann::json::value_t::string: return {value_.get<std::string>()};
    case nlohmann::json::value_t::array: {
        Buffered::Array items;
        for (const auto& e : value_) items.push_back(ValueInput(e).buffered());
        return {std::move(items)};
    }
    case nlohmann::json::value_t::object: {
        Buffered::Members members;
        for (const auto& [k, e] : value_.items()) members.emplace_back(k, ValueInput(e).buffered());
        return {std::move(members)};
    }
    default:
        if (value_.is_number()) return {number_of(value_)};
        return {nullptr};
    }
}

// ---- buffered form --------------------------------------------------------------------

namespace {

class BufferedSeq final : public SeqInput {
public:
    explicit BufferedSeq(const Buffered::Array& items) : items_(items) {}
    Input* next() override {
        if (index_ >= items_.size()) return nullptr;
        current_.emplace(items_[index_++]);
        return &*current_;
    }
    bool done() const { return index_ >= items_.size(); }

private:
    const Buffered::Array& items_;
    std::size_t index_ = 0;
    std::optional<BufferedInput> current_;
};

class BufferedMap final : public MapInput {
public:
    explicit BufferedMap(const Buffered::Members& members) : members_(members) {}
    std::optional<std::string_view> next_key() override {
        if (started_) ++index_;
        started_ = true;
        if (index_ >= members_.size()) return std::nullopt;
        return std::string_view(members_[index_].first);
    }
    Input& value() override { return current_.emplace(members_[index_].second); }

private:
    const Buffered::Members& members_;
    std::size_t index_ = 0;
    bool started_ = false;
    std::optional<BufferedInput> current_;
};

}  // namespace

std::string BufferedInput::string(std::string_view expected) {
    const auto* s = std::get_if<std::string>(&value_.data);
    if (!s) fail(invalid_type(value_.describe(), expected));
    return *s;
}

bool BufferedInput::boolean(std::string_view expected) {
    const auto* b = std::get_if<bool>(&value_.data);
    if (!b) fail(invalid_type(value_.describe(), expected));
    return *b;
}

Number BufferedInput::number(std::string_view expected) {
    const auto* n = std::get_if<Number>(&value_.data);
    if (!n) fail(invalid_type(value_.describe(), expected));
    return *n;
}

void BufferedInput::sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) {
    const auto* items = std::get_if<Buffered::Array>(&value_.data);
    if (!items) fail(invalid_type(value_.describe(), expected));
    BufferedSeq seq(*items);
    visit(seq);
}

void BufferedInput::map(std::string_view expected, FunctionRef<void(MapInput&)> visit) {
    const auto* members = std::get_if<Buffered::Members>(&value_.data);
    if (!members) fail(invalid_type(value_.describe(), expected));
    BufferedMap m(*members);
    visit(m);
}

void BufferedInput::record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                           FunctionRef<void(SeqInput&)> on_seq) {
    if (const auto* members = std::get_if<Buffered::Members>(&value_.data)) {
        BufferedMap m(*members);
        on_map(m);
    } else if (const auto* items = std::get_if<Buffered::Array>(&value_.data)) {
        BufferedSeq seq(*items);
        on_seq(seq);
        if (!seq.done()) fail(invalid_length(items->size(), expect_fewer));
    } else {
        fail(invalid_type(value_.describe(), expected));
    }
}

std::size_t BufferedInput::word(const WordTable& words) {
    auto lookup = [&](const std::string& w) {
        const auto v = words.find(w);
        if (!v) fail(unknown_variant(w, words.expected()));
        return *v;
    };
    if (const auto* s = std::get_if<std::string>(&value_.data)) return lookup(*s);
    const auto* members = std::get_if<Buffered::Members>(&value_.data);
    if (!members) fail(invalid_type(value_.describe(), expect_string_or_map));
    if (members->size() != 1) fail(invalid_value("map", expect_single_key));
    const auto& [key, inner] = members->front();
    const auto variant = lookup(key);
    // The buffered form also takes an empty object as the unit value.
    const auto* inner_members = std::get_if<Buffered::Members>(&inner.data);
    const bool unit = std::holds_alternative<std::nullptr_t>(inner.data) || (inner_members && inner_members->empty());
    if (!unit) fail(invalid_type(inner.describe(), expect_unit));
    return variant;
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
