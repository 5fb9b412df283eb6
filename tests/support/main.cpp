// The main of every test program: GoogleTest's, plus --kvn_list_labels=FILE, which writes the
// CTest labels its cases registered (support/labels.hpp) instead of running them.
#include <gtest/gtest.h>

#include <string_view>

#include "support/labels.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view list_labels = "--kvn_list_labels=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(list_labels))
            return kestovarn::test::write_case_labels(std::string(arg.substr(list_labels.size()))) ? 0 : 1;
    }
    return RUN_ALL_TESTS();
}
