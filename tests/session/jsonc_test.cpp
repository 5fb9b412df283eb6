// settings.json as VS Code users write it: read with comments and trailing commas, and
// edited in place so that every byte the edit does not concern stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/remote_setup.hpp"
#include "session/jsonc.hpp"

namespace kestovarn::session {
namespace {

using nlohmann::json;

TEST(Jsonc, Parse) {
    struct Case {
        std::string text;
        json value;
    } cases[] = {
        {"", json::object()},
        {"  \n\t ", json::object()},
        {"[1,2]", json::object()},
        {"\"x\"", json::object()},
        {"{ not json", json::object()},
        {"{\"a\": 1}", {{"a", 1}}},
        {"// c\n{\"u\": \"http://x//y\", /* b */ \"n\": [1,2,],}\n", {{"u", "http://x//y"}, {"n", {1, 2}}}},
        {"{\"s\": \"a\\\"//b\", // tail\n}", {{"s", "a\"//b"}}},
        {"{\"a\": 1 /* open", json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_jsonc(c.text), c.value) << c.text;
}

json plan_values(const std::string& url) {
    json values = {{"http.proxy", url}, {"http.proxySupport", "override"}};
    const auto env = deploy::proxy_env_values(url, "localhost,127.0.0.1,::1");
    for (const char* key : {"terminal.integrated.env.linux", "terminal.integrated.env.osx", "terminal.integrated.env.windows"})
        values[key] = env;
    return values;
}

const std::string user_file = R"({
  // my editor
  "editor.fontSize": 14, /* keep */
  "http.proxy": "http://old:1",
  "terminal.integrated.env.linux": {
    "FOO": "bar", // mine
  },
  "http.proxy": "http://dup:2",
})";

TEST(Jsonc, ApplyEditsOnlyTheProxyMembers) {
    const auto url = std::string("http://127.0.0.1:19080");
    const auto edited = apply_jsonc_settings(user_file, plan_values(url));
    const auto doc = parse_jsonc(edited);
    EXPECT_EQ(doc["http.proxy"], url);
    EXPECT_EQ(doc["http.proxySupport"], "override");
    EXPECT_EQ(doc["editor.fontSize"], 14);
    EXPECT_EQ(doc["terminal.integrated.env.linux"]["FOO"], "bar");
    EXPECT_EQ(doc["terminal.integrated.env.linux"]["HTTPS_PROXY"], url);
    EXPECT_EQ(doc["terminal.integrated.env.osx"]["no_proxy"], "localhost,127.0.0.1,::1");
    // Comments and the first duplicate are left as they were.
    for (const char* kept : {"// my editor", "/* keep */", "\"http.proxy\": \"http://old:1\",", "\"FOO\": \"bar\", // mine"})
        EXPECT_THAT(edited, ::testing::HasSubstr(kept));
    EXPECT_THAT(edited, ::testing::StartsWith("{\n  // my editor\n  \"editor.fontSize\": 14, /* keep */\n"));
    // A second run with the same values changes nothing.
    EXPECT_EQ(apply_jsonc_settings(edited, plan_values(url)), edited);
}

TEST(Jsonc, ApplyToBlankOrForeignTextWritesThePlanValues) {
    const auto values = plan_values("http://127.0.0.1:19080");
    for (std::string text : {"", "   \n", "[1]", "{ broken"}) {
        const auto out = apply_jsonc_settings(text, values);
        EXPECT_EQ(out, values.dump(2) + "\n") << text;
    }
}

TEST(Jsonc, InsertIntoEmptyAndOneLineObjects) {
    const json values = {{"http.proxy", "u"}};
    EXPECT_EQ(apply_jsonc_settings("{}", values), "{\n  \"http.proxy\": \"u\"\n}");
    EXPECT_EQ(apply_jsonc_settings("{ /* c */ }", values), "{ /* c */\n  \"http.proxy\": \"u\"\n}");
    EXPECT_EQ(apply_jsonc_settings("{\"a\": 1}", values), "{\"a\": 1,\n  \"http.proxy\": \"u\"}");
    EXPECT_EQ(apply_jsonc_settings("{\"a\": 1,}", values), "{\"a\": 1,\n  \"http.proxy\": \"u\"}");
    // A terminal value that is no object is replaced by the plan's object.
    const json env = {{"terminal.integrated.env.linux", {{"HTTP_PROXY", "u"}}}};
    EXPECT_EQ(parse_jsonc(apply_jsonc_settings("{\"terminal.integrated.env.linux\": 3}", env)), env);
}

TEST(Jsonc, CleanupRemovesOurMembersAndKeepsTheUsers) {
    const auto url = std::string("http://127.0.0.1:19080");
    const auto applied = apply_jsonc_settings(user_file, plan_values(url));
    const auto cleaned = remove_jsonc_proxy_settings(applied);
    ASSERT_TRUE(cleaned);
    const auto doc = parse_jsonc(*cleaned);
    EXPECT_EQ(doc, json({{"editor.fontSize", 14}, {"terminal.integrated.env.linux", {{"FOO", "bar"}}}})) << *cleaned;
    EXPECT_THAT(*cleaned, ::testing::HasSubstr("// my editor"));
    EXPECT_THAT(*cleaned, ::testing::HasSubstr("\"FOO\": \"bar\" // mine"));

    // Objects holding only proxy variables go whole, as do non-object values.
    const auto only_ours = remove_jsonc_proxy_settings(apply_jsonc_settings("{\"x\": 1}", plan_values(url)));
    EXPECT_EQ(parse_jsonc(*only_ours), json({{"x", 1}}));
    EXPECT_EQ(parse_jsonc(*remove_jsonc_proxy_settings("{\"terminal.integrated.env.osx\": \"s\", \"y\": 2}")),
              json({{"y", 2}}));
    EXPECT_EQ(parse_jsonc(*remove_jsonc_proxy_settings("{\"http.proxy\": \"u\"}")), json::object());
    EXPECT_FALSE(remove_jsonc_proxy_settings("[1]"));
}

// Found by fuzz/jsonc_fuzz.cpp: a file the reader reads as settings, but whose ends (a byte
// order mark, Unicode spaces) the editor did not skip, was written over with the plan alone.
TEST(Jsonc, TextWhoseEndsTheReaderTrimsIsEditedInPlace) {
    const json values = {{"http.proxy", "u"}};
    for (std::string text : {"\xef\xbb\xbf{\"a\": 1}\n", "\xe2\x80\x8b{\n  \"a\": 1\n}", "{\"a\": 1}\xc2\xa0\n",
                             "\xef\xbb\xbf \xe3\x80\x80{\"a\": 1, // c\n}"}) {
        const auto out = apply_jsonc_settings(text, values);
        EXPECT_EQ(parse_jsonc(out), json({{"a", 1}, {"http.proxy", "u"}})) << text;
        EXPECT_TRUE(out.starts_with(text.substr(0, text.find('{') + 1))) << out;
        const auto cleaned = remove_jsonc_proxy_settings(out);
        ASSERT_TRUE(cleaned) << out;
        EXPECT_EQ(parse_jsonc(*cleaned), json({{"a", 1}})) << *cleaned;
    }
}

// Found by fuzz/jsonc_fuzz.cpp: form feeds and vertical tabs between members are blanks to
// VS Code and to the editor, but made the reader see no settings at all.
TEST(Jsonc, FormFeedAndVerticalTabAreBlanks) {
    EXPECT_EQ(parse_jsonc("{\f\n  \"a\": 1,\v\"b\": \"\\f\"\n}"), json({{"a", 1}, {"b", "\f"}}));
    const auto out = apply_jsonc_settings("{\f\"a\": 1}", {{"http.proxy", "u"}});
    EXPECT_EQ(parse_jsonc(out), json({{"a", 1}, {"http.proxy", "u"}})) << out;
}

}  // namespace
}  // namespace kestovarn::session
