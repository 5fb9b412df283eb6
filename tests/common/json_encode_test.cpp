// Field writers: sorted keys, nulls for absent values, UTF-8 paths.
#include "common/json_encode.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace kestovarn::common::json {
namespace {

struct Addr {
    std::string text;
    std::string to_string() const { return text; }
};

TEST(FieldWriters, ValueObjectsPrintKeysSortedAndTextObjectsInOrder) {
    nlohmann::json v = nlohmann::json::object();
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    auto fill = [](auto& obj) {
        value_map_put_str(obj, "remote_transport", "auto");
        value_map_put_str(obj, "deploy", "never");
        value_map_put_opt_value(obj, "tcp_target", std::nullopt);
    };
    fill(v);
    fill(t);
    EXPECT_EQ(v.dump(), R"({"deploy":"never","remote_transport":"auto","tcp_target":null})");
    EXPECT_EQ(t.dump(), R"({"remote_transport":"auto","deploy":"never","tcp_target":null})");
}

TEST(FieldWriters, AbsentValuesAreNullAndNumbersKeepAllDigits) {
    nlohmann::json v = nlohmann::json::object();
    value_map_put_opt_u16(v, "port", std::nullopt);
    value_map_put_opt_string(v, "user", std::nullopt);
    value_map_put_u64(v, "big", 18446744073709551615ULL);
    value_map_put_opt_socket_addr(v, "quic", std::optional<Addr>{});
    value_map_put_socket_addr(v, "tls", Addr{"[2001:db8::1]:443"});
    value_map_put_string_list(v, "jump", {});
    EXPECT_EQ(v.dump(), R"({"big":18446744073709551615,"jump":[],"port":null,"quic":null,"tls":"[2001:db8::1]:443","user":null})");
}

TEST(FieldWriters, PathThatIsNotUtf8FailsAndInsertsNothing) {
    nlohmann::json v = nlohmann::json::object();
    try {
        value_map_put_identity(v, {"/ok", std::filesystem::path("/bad\xff")});
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
    EXPECT_TRUE(v.empty());
    value_map_put_opt_path(v, "config", std::filesystem::path("~/x y"));
    EXPECT_EQ(v["config"], "~/x y");
}

TEST(FieldWriters, FeatureBitsKeepByteOrder) {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    value_map_put_feature_bits(t, {{"zeta", true}, {"Alpha", 1}, {"alpha", nullptr}});
    EXPECT_EQ(t.dump(), R"({"feature_bits":{"Alpha":1,"alpha":null,"zeta":true}})");
}

}  // namespace
}  // namespace kestovarn::common::json
