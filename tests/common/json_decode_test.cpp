// The strict reader: message texts and positions across text, parsed and buffered input.
#include "common/json_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestovarn::common::json {
namespace {

enum class Mode { Auto, Direct };
const WordTable mode_words{{"auto", "Auto"}, {"direct"}};

struct Sample {
    std::string name;
    std::optional<std::uint16_t> port;
    bool flag = false;
    std::vector<std::string> tags;
    std::optional<Mode> mode;
};

const std::array<Field<Sample>, 5> sample_fields{{
    {"name", true, false, [](Sample& s, Input& in) { s.name = read_string(in); }},
    {"port", false, false, [](Sample& s, Input& in) { s.port = read_optional(in, read_u16); }},
    {"flag", false, true, [](Sample& s, Input& in) { s.flag = read_bool(in); }},
    {"tags", false, true, [](Sample& s, Input& in) { s.tags = read_string_list(in); }},
    {"mode", false, true,
     [](Sample& s, Input& in) {
         s.mode = read_optional(in, [](Input& i) { return static_cast<Mode>(i.word(mode_words)); });
     }},
}};

Sample from_text(std::string_view text) {
    TextReader r(text);
    auto s = read_record(r, "Sample", sample_fields);
    r.end();
    return s;
}
Sample from_value(std::string_view text) {
    const auto v = nlohmann::json::parse(text);
    ValueInput in(v);
    return read_record(in, "Sample", sample_fields);
}
Sample from_buffered(std::string_view text) {
    const auto b = parse_buffered(text);
    BufferedInput in(b);
    return read_record(in, "Sample", sample_fields);
}

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "<no error>";
}

struct TextCase {
    std::string input;
    std::string message;
};

TEST(StrictReader, TextErrorsCarryTheirPosition) {
    const std::vector<TextCase> cases{
        {"{}", "missing field `name` at line 1 column 2"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","name":5})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
        {R"({"name":"a","port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 22"},
        {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
        {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
        {R"({"name":"a","tags":["x",2]})", "invalid type: integer `2`, expected a string at line 1 column 25"},
        {R"({"name":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
        {R"(["a",null,true,[],null,1])", "trailing characters at line 1 column 24"},
        {"{\n  \"name\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 11"},
        {R"({"name":"a","mode":"bogus"})",
         "unknown variant `bogus`, expected one of `Auto`, `auto`, `direct` at line 1 column 26"},
        {R"({"name":"a","mode":{"auto":true}})", "invalid type: boolean `true`, expected unit at line 1 column 31"},
        {R"({"name":"a","mode":{"auto":{}}})", "invalid type: map, expected unit at line 1 column 27"},
        {R"({"name":"a","mode":{"auto":null,"x":1}})", "expected value at line 1 column 31"},
        {R"({"name":"a","mode":5})", "expected value at line 1 column 20"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
        {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {R"({"name":"a","x":01})", "invalid number at line 1 column 18"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { from_text(c.input); }), c.message) << c.input;
    }
}

TEST(StrictReader, ParsedAndBufferedErrorsHaveNoPosition) {
    const std::vector<TextCase> cases{
        {"{}", "missing field `name`"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
        {R"(["a",null,true,[],null,1])", "invalid length 6, expected fewer elements in array"},
        {R"({"name":"a","mode":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"name":"a","mode":{}})", "invalid value: map, expected map with a single key"},
        {R"({"name":"a","mode":{"auto":null,"direct":null}})", "invalid value: map, expected map with a single key"},
        {R"({"name":"a","mode":{"auto":true}})", "invalid type: boolean `true`, expected unit"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { from_value(c.input); }), c.message) << "value " << c.input;
        EXPECT_EQ(error_of([&] { from_buffered(c.input); }), c.message) << "buffered " << c.input;
    }
}

TEST(StrictReader, RepeatedKeyIsRefusedInTextAndBufferedButLastWinsInParsedValue) {
    const std::string text = R"({"name":"a","name":"b"})";
    EXPECT_EQ(error_of([&] { from_buffered(text); }), "duplicate field `name`");
    EXPECT_EQ(from_value(text).name, "b");
}

TEST(StrictReader, EmptyObjectIsAUnitOnlyInTheBufferedForm) {
    const std::string text = R"({"name":"a","mode":{"direct":{}}})";
    EXPECT_EQ(from_buffered(text).mode, Mode::Direct);
    EXPECT_EQ(error_of([&] { from_value(text); }), "invalid type: map, expected unit");
}

TEST(StrictReader, ReadsEveryFormAlike) {
    for (auto read : {from_text, from_value, from_buffered}) {
        const auto s = read(R"({"x":{"y":[1,{"z":null}],"w":-2.5e-3},"tags":["p","q"],"name":"n","port":null,)"
                            R"("mode":{"Auto":null}})");
        EXPECT_EQ(s.name, "n");
        EXPECT_EQ(s.port, std::nullopt);
        EXPECT_EQ(s.tags, (std::vector<std::string>{"p", "q"}));
        EXPECT_EQ(s.mode, Mode::Auto);
        const auto short_array = read(R"(["n",443])");
        EXPECT_EQ(short_array.port, 443);
        EXPECT_FALSE(short_array.flag);
        EXPECT_EQ(short_array.mode, std::nullopt);
    }
}

TEST(StrictReader, StringEscapesDecode) {
    TextReader r(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    EXPECT_EQ(r.string(expect_string), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(StrictReader, DeepNestingStopsAtTheLimit) {
    const std::string deep = R"({"name":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(error_of([&] { from_text(deep); }), "recursion limit exceeded at line 1 column 143");
}

TEST(StrictReader, NumbersKeepTheirKind) {
    auto num = [](std::string_view t) {
        TextReader r(t);
        return r.number("n").value;
    };
    EXPECT_EQ(std::get<std::uint64_t>(num("18446744073709551615")), 18446744073709551615ULL);
    EXPECT_EQ(std::get<std::int64_t>(num("-9223372036854775808")), INT64_MIN);
    EXPECT_DOUBLE_EQ(std::get<double>(num("18446744073709551616")), 18446744073709551616.0);
    EXPECT_TRUE(std::holds_alternative<double>(num("-0")));
    EXPECT_EQ(error_of([&] { num("1e400"); }), "number out of range at line 1 column 5");
}

TEST(StrictReader, FoundValuesAreDescribedAsMessagesShowThem) {
    EXPECT_EQ(found_float(1.5), "floating point `1.5`");
    EXPECT_EQ(found_float(1e16), "floating point `1e16`");
    EXPECT_EQ(found_float(1e15), "floating point `1000000000000000.0`");
    EXPECT_EQ(found_float(0.0001), "floating point `0.0001`");
    EXPECT_EQ(found_float(1e-7), "floating point `1e-7`");
    EXPECT_EQ(found_float(-1.25e300), "floating point `-1.25e300`");
    EXPECT_EQ(found_float(0.0), "floating point `0.0`");
    EXPECT_EQ(found_string("a\"b\n"), "string \"a\\\"b\\n\"");
    EXPECT_EQ(debug_quoted("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\u{1}\"");
    EXPECT_EQ(found(nlohmann::json::array()), "sequence");
    EXPECT_EQ(found(nlohmann::json::object()), "map");
    EXPECT_EQ(found(nullptr), "null");
}

TEST(StrictReader, ExpectationTexts) {
    EXPECT_EQ(length_text(record_expectation("TcpTarget"), 2), "struct TcpTarget with 2 elements");
    EXPECT_EQ(length_text(variant_expectation("RouteSpec", "Forward"), 1),
              "struct variant RouteSpec::Forward with 1 element");
    EXPECT_EQ(tagged_expectation("RouteSpec"), "internally tagged enum RouteSpec");
    EXPECT_EQ(expected_list({"a"}), "`a`");
    EXPECT_EQ(expected_list({"a", "b"}), "`a` or `b`");
}

// Every prefix and a fixed series of byte mutations of a valid document either decode or
// fail with a DecodeError; nothing else escapes and nothing reads out of bounds.
TEST(StrictReader, DamagedInputFailsCleanly) {
    const std::string good =
        R"({"name":"n\u00e9","port":8080,"flag":true,"tags":["a","b"],"mode":{"direct":null},)"
        R"("x":[1.5e3,-2,{"y":"z"},null,false]})";
    std::vector<std::string> inputs;
    for (std::size_t n = 0; n <= good.size(); ++n) inputs.push_back(good.substr(0, n));
    std::uint32_t state = 12345;
    const std::string alphabet = "{}[]\":,-0123456789.eE tfnul\\\x01\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string m = good;
        for (int k = 0; k < 3; ++k) {
            state = state * 1103515245u + 12345u;
            const auto pos = (state >> 8) % m.size();
            state = state * 1103515245u + 12345u;
            m[pos] = alphabet[(state >> 8) % alphabet.size()];
        }
        inputs.push_back(std::move(m));
    }
    for (const auto& input : inputs) {
        for (auto read : {from_text, from_buffered}) {
            try {
                read(input);
            } catch (const DecodeError&) {
            }
        }
        try {
            TextReader r(input);
            r.skip();
            r.end();
        } catch (const DecodeError&) {
        }
    }
}

}  // namespace
}  // namespace kestovarn::common::json
