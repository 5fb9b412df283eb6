// The text reader: JSON text decoded in place, with the syntax messages and positions.
#include "common/json_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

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

constexpr std::string_view expect_variant = "variant identifier";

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


std::string position_suffix(Position p) {
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

}  // namespace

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

}  // namespace kestovarn::common::json
