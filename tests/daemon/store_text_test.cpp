#include "daemon/store_text.hpp"

#include <gtest/gtest.h>

namespace kestovarn::daemon {
namespace {

TEST(StoreEntryWriters, AbsentValuesAreNullAndEmptyListsBrackets) {
    StoreObject obj = StoreObject::object();
    serialize_json_u32_field(obj, "z", 4294967295u);
    serialize_json_u64_field(obj, "a", 18446744073709551615u);
    serialize_json_opt_string_field(obj, "s", std::nullopt);
    serialize_json_value_field(obj, "v", nlohmann::json{{"b", 1}, {"a", nullptr}});
    serialize_json_string_list_field(obj, "list", {});
    serialize_json_opt_u64_field(obj, 7u);
    serialize_repair_action_field(obj, std::nullopt);
    EXPECT_EQ(store_text(obj), "{\n  \"z\": 4294967295,\n  \"a\": 18446744073709551615,\n  \"s\": null,\n"
                               "  \"v\": {\n    \"a\": null,\n    \"b\": 1\n  },\n  \"list\": [],\n"
                               "  \"retry_after_ms\": 7,\n  \"repair_action\": null\n}");
}

TEST(StoreEntryWriters, StringsKeepUtf8AndEscapeControlCharacters) {
    StoreObject obj = StoreObject::object();
    serialize_json_opt_string_field(obj, "t", std::string("é \"q\" \\ \n\t\x01"));
    EXPECT_EQ(store_text(obj), "{\n  \"t\": \"é \\\"q\\\" \\\\ \\n\\t\\u0001\"\n}");
    serialize_json_opt_string_field(obj, "bad", std::string("\xff"));
    EXPECT_ANY_THROW((void)store_text(obj));
    EXPECT_FALSE(encodable(nlohmann::json("\xff")));
    EXPECT_TRUE(encodable(nlohmann::json("ok")));
}

}  // namespace
}  // namespace kestovarn::daemon
