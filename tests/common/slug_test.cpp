// The identifier slug.
#include "common/slug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestovarn::common {
namespace {

TEST(Slug, MapsCharactersOneForOne) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"My Workspace/\xCE\xB1", "my-workspace"},
        {"--Build_01--", "build_01"},
        {"Dev Box:22", "dev-box-22"},
        {"Caf\xC3\xA9 2", "caf--2"},
        {"a  b", "a--b"},
        {"!!!", "default"},
        {"", "default"},
        {"\xC3\x89t\xC3\xA9", "t"},
        {std::string(70, 'A'), std::string(64, 'a')},
        {std::string(63, 'x') + "-abc", std::string(63, 'x') + "-"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(slugify_identifier(in), out) << in;
}

}  // namespace
}  // namespace kestovarn::common
