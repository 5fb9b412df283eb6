// The support-report redaction: credential keys blanked, identity and known-hosts paths
// shortened to their file name, everything else copied, at every depth.
#include <gtest/gtest.h>

#include "common/redact.hpp"

namespace {

using kestovarn::common::redact_json_value;
using kestovarn::common::redact_proxy_urls;
using kestovarn::common::redact_url_userinfo;
using nlohmann::json;

TEST(Redact, CredentialKeysAreBlankedWhateverTheyHold) {
    const json in = {{"Token", {{"nested", "x"}}},
                     {"db_password", 5},
                     {"passphrase", nullptr},
                     {"identity_secret", "/a/b"},
                     {"CREDENTIALS", {1, 2}},
                     {"plain", "token"}};
    const json out = redact_json_value(in);
    for (const char* key : {"Token", "db_password", "passphrase", "identity_secret", "CREDENTIALS"})
        EXPECT_EQ(out[key], "<redacted>") << key;
    EXPECT_EQ(out["plain"], "token");
    EXPECT_EQ(in["Token"]["nested"], "x");
}

TEST(Redact, PathKeysKeepOnlyTheFileName) {
    struct Case {
        json value;
        json expected;
    };
    const Case cases[] = {
        {"/home/u/.ssh/id_ed25519", "<redacted>/id_ed25519"},
        {"dir//name/", "<redacted>/name"},
        {"a/./", "<redacted>/a"},
        {".", "<redacted>/<path>"},
        {"/", "<redacted>/<path>"},
        {"", "<redacted>/<path>"},
        {"x/..", "<redacted>/<path>"},
        {"C:\\keys\\id", "<redacted>/C:\\keys\\id"},
        {json::array({"/a/k1", json::array({"/b/k2"}), 3}), json::array({"<redacted>/k1", json::array({"<redacted>/k2"}), 3})},
        {json{{"token", "t"}, {"other", "/x/y"}}, json{{"token", "<redacted>"}, {"other", "/x/y"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_json_value(json{{"identity", c.value}})["identity"], c.expected) << c.value.dump();
        EXPECT_EQ(redact_json_value(json{{"user_known_hosts", c.value}})["user_known_hosts"], c.expected);
    }
}

TEST(Redact, KeysWithoutAListedWordAreLeftAlone) {
    // "TÖKEN" folds only A to Z: "tÖken" holds no listed word.
    const json in = {{"tls_server_cert_fingerprint", "sha256:aa"}, {"key", "k"}, {"user", "u"},
                     {"private_key_path", "/a/id"}, {"T\u00d6KEN", "x"}, {"IdentityFile", "id_rsa"}};
    const json out = redact_json_value(in);
    for (const char* key : {"tls_server_cert_fingerprint", "key", "user", "private_key_path", "T\u00d6KEN"})
        EXPECT_EQ(out[key], in[key]) << key;
    EXPECT_EQ(out["IdentityFile"], "<redacted>/id_rsa");
}

TEST(Redact, NestedObjectsAndArraysAreVisited) {
    const json in = json::array({json{{"a", json{{"secret_key", "s"}, {"ok", true}}}}, "token"});
    EXPECT_EQ(redact_json_value(in), json::array({json{{"a", json{{"secret_key", "<redacted>"}, {"ok", true}}}}, "token"}));
}

TEST(Redact, ProxyUrlsLoseOnlyTheirUserInformation) {
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"http://kvuser:s3cr3t@127.0.0.1:3128", "http://<redacted>@127.0.0.1:3128"},
        {"socks5h://u:p@w@[::1]:1080/x@y", "socks5h://<redacted>@[::1]:1080/x@y"},
        {"http://127.0.0.1:3128/a@b?c@d#e@f", "http://127.0.0.1:3128/a@b?c@d#e@f"},
        {"user:pw@gw:3128", "<redacted>@gw:3128"},
        {"http://gw", "http://gw"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_url_userinfo(c.url), c.expected) << c.url;
        const json in = {{"local_proxy", c.url}, {"run", {{"Egress_Proxy", c.url}}}, {"url", c.url},
                         {"list", json::array({c.url})}};
        const json expected = {{"local_proxy", c.expected}, {"run", {{"Egress_Proxy", c.expected}}}, {"url", c.url},
                               {"list", json::array({c.url})}};
        EXPECT_EQ(redact_json_value(in), expected) << c.url;
        EXPECT_EQ(redact_proxy_urls(in), expected) << c.url;
    }
    // Top-level strings and other keys are never read; the narrow copy leaves credentials to the full one.
    EXPECT_EQ(redact_json_value(json("http://u:p@gw")), json("http://u:p@gw"));
    EXPECT_EQ(redact_proxy_urls(json{{"token", "t"}, {"local_proxy", 3}}), (json{{"token", "t"}, {"local_proxy", 3}}));
}

}  // namespace
