// settings.json as VS Code users write it: read with comments and trailing commas, and
// edited in place so that every byte the edit does not concern stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/jsonc.hpp"
#include "session/remote_setup_plan.hpp"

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
    const auto env = proxy_env_values(url, "localhost,127.0.0.1,::1");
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

TEST(Jsonc, ApplyToBlankTextWritesThePlanValuesAndRefusesForeignText) {
    const auto values = plan_values("http://127.0.0.1:19080");
    for (std::string text : {"", "   \n"}) EXPECT_EQ(apply_jsonc_settings(text, values), values.dump(2) + "\n") << text;
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[1]", "expected '{' at line 1, column 1"},
        {"{ broken", "expected a quoted member name or '}' at line 1, column 3"},
        {"{ \"a\": 1 \"b\": 2 }", "expected ',' or '}' at line 1, column 10"},
        {"{\n  \"a\": 1\n}\n[]", "expected the end of the text after the object at line 4, column 1"},
        {"{ /* open", "unterminated comment at line 1, column 3"},
        {"{ // c }", "expected '}' at line 1, column 9"},
    };
    for (const auto& c : cases) {
        try {
            apply_jsonc_settings(c.text, values);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
        EXPECT_THROW(own_jsonc_proxy_settings(c.text, {}), std::exception) << c.text;
        EXPECT_THROW(restore_jsonc_proxy_settings(c.text, "u", json::object()), std::exception) << c.text;
    }
}

// Comments alone are no settings to VS Code: no error, the comments stay above the values,
// and taking the values away leaves the comments with an empty object.
TEST(Jsonc, CommentsAloneAreAnEmptyObjectWhoseCommentsStay) {
    const std::string url = "http://127.0.0.1:19080";
    const auto values = plan_values(url);
    for (std::string text : {"// nothing here yet", "// nothing here yet\n", "/* a */\r\n// b\r\n", "\xef\xbb\xbf// c\n"}) {
        SCOPED_TRACE(text);
        EXPECT_NO_THROW(check_jsonc_object(text));
        EXPECT_EQ(parse_jsonc(text), json::object());
        EXPECT_EQ(own_jsonc_proxy_settings(text, {}), json::object());
        EXPECT_EQ(restore_jsonc_proxy_settings(text, url, json::object()), text);
        const auto applied = apply_jsonc_settings(text, values);
        EXPECT_TRUE(applied.starts_with(text)) << applied;
        EXPECT_EQ(parse_jsonc(applied), values);
        const auto nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        EXPECT_EQ(restore_jsonc_proxy_settings(applied, url, json::object()),
                  text + (text.ends_with('\n') ? "" : nl) + "{}" + nl);
    }
}

TEST(Jsonc, InsertIntoEmptyAndOneLineObjects) {
    const json values = {{"http.proxy", "u"}};
    EXPECT_EQ(apply_jsonc_settings("{}", values), "{\n  \"http.proxy\": \"u\"\n}");
    EXPECT_EQ(apply_jsonc_settings("{ /* c */ }", values), "{ /* c */\n  \"http.proxy\": \"u\"\n}");
    EXPECT_EQ(apply_jsonc_settings("{\"a\": 1}", values), "{\"a\": 1,\n  \"http.proxy\": \"u\"}");
    // A trailing comma after the last member is the user's style: the new member has one too.
    EXPECT_EQ(apply_jsonc_settings("{\"a\": 1,}", values), "{\"a\": 1,\n  \"http.proxy\": \"u\",}");
    // A terminal value that is no object is replaced by the plan's object.
    const json env = {{"terminal.integrated.env.linux", {{"HTTP_PROXY", "u"}}}};
    EXPECT_EQ(parse_jsonc(apply_jsonc_settings("{\"terminal.integrated.env.linux\": 3}", env)), env);
}

TEST(Jsonc, RestoreWithoutARecordRemovesTheSessionsMembersAndKeepsTheUsers) {
    const auto url = std::string("http://127.0.0.1:19080");
    const auto applied = apply_jsonc_settings(user_file, plan_values(url));
    const auto cleaned = restore_jsonc_proxy_settings(applied, url, json::object());
    const auto doc = parse_jsonc(cleaned);
    // The session's value was the last duplicate: the first one is the user's and stays.
    EXPECT_EQ(doc, json({{"editor.fontSize", 14}, {"http.proxy", "http://old:1"},
                         {"terminal.integrated.env.linux", {{"FOO", "bar"}}}})) << cleaned;
    EXPECT_THAT(cleaned, ::testing::HasSubstr("// my editor"));
    EXPECT_THAT(cleaned, ::testing::HasSubstr("\"FOO\": \"bar\", // mine"));

    // Objects holding only proxy variables go whole; a value that is not the session's stays.
    const auto only_ours = restore_jsonc_proxy_settings(apply_jsonc_settings("{\"x\": 1}", plan_values(url)), url, {});
    EXPECT_EQ(only_ours, "{\"x\": 1}");
    const std::string foreign = "{\"terminal.integrated.env.osx\": \"s\", \"http.proxy\": \"http://other:1\"}";
    EXPECT_EQ(restore_jsonc_proxy_settings(foreign, url, json::object()), foreign);
    // Another session's values are not this session's to remove.
    const auto other = apply_jsonc_settings("{\"x\": 1}", plan_values("http://127.0.0.1:19081"));
    EXPECT_EQ(restore_jsonc_proxy_settings(other, url, json::object()), other);
}

// Every shape a user's settings.json comes in, through a session's values and back: the
// bytes come back as they were, the user's own proxy values included.
TEST(Jsonc, ApplyThenRestoreGivesBackTheUsersBytes) {
    const auto url = std::string("http://127.0.0.1:19080");
    const std::vector<std::string> session_urls{url, "http://127.0.0.1:19081"};
    struct Case {
        std::string name;
        std::string text;
        std::string after;  // when it differs from `text`
    } cases[] = {
        {"comments", user_file, ""},
        {"byte order mark", "\xef\xbb\xbf{\n  \"editor.fontSize\": 16\n}\n", ""},
        {"CRLF", "{\r\n  \"a\": 1,\r\n  // c\r\n  \"b\": [1, 2]\r\n}\r\n", ""},
        {"comment only", "{ // c\n}", ""},
        {"empty object", "{}", ""},
        {"empty file", "", "{}\n"},
        {"four spaces and trailing commas",
         "{\n    \"a\": 1,\n    \"terminal.integrated.env.linux\": {\n        \"EDITOR\": \"vim\",\n    },\n}\n", ""},
        {"own proxy", "{\n  \"http.proxy\": \"http://intranet-proxy.example:3128\",\n  \"http.proxySupport\": \"on\"\n}\n", ""},
        {"terminal env string", "{\"terminal.integrated.env.linux\": \"oops\"}", ""},
        {"own proxy variable", "{\"terminal.integrated.env.osx\": {\"HTTP_PROXY\": \"http://corp:1\", \"X\": \"y\"}}", ""},
        {"empty terminal env", "{\"terminal.integrated.env.windows\": {}}", ""},
        {"left by a session", "{\"http.proxy\": \"http://127.0.0.1:19081\", \"k\": 1}", "{\"k\": 1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recorded = own_jsonc_proxy_settings(c.text, session_urls);
        const auto applied = apply_jsonc_settings(c.text, plan_values(url));
        const auto doc = parse_jsonc(applied);
        EXPECT_EQ(doc["http.proxy"], url);
        EXPECT_EQ(doc["terminal.integrated.env.linux"]["HTTPS_PROXY"], url);
        EXPECT_EQ(restore_jsonc_proxy_settings(applied, url, recorded), c.after.empty() ? c.text : c.after)
            << applied << "\nrecorded " << recorded.dump();
    }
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
        // Undone, the bytes are the user's again.
        EXPECT_EQ(restore_jsonc_proxy_settings(out, "u", json::object()), text) << out;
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
