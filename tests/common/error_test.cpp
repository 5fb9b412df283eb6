#include "common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestovarn::common {
namespace {

std::string report_of(auto&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return format_error_report(e);
    }
    return "no error";
}

TEST(ErrorReport, SingleMessageHasNoCauseSection) {
    EXPECT_EQ(report_of([] { throw Error("plain"); }), "plain");
}

TEST(ErrorReport, OneCauseIsIndentedWithoutNumber) {
    auto text = report_of([] { throw_errno(ENOENT, "failed to read /x"); });
    EXPECT_EQ(text, "failed to read /x\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
    auto text = report_of([] {
        with_context("failed to load config", [] { throw_errno(EACCES, "failed to read /c.toml"); });
    });
    EXPECT_EQ(text,
              "failed to load config\n\nCaused by:\n"
              "    0: failed to read /c.toml\n"
              "    1: Permission denied (os error 13)");
}

TEST(ErrorReport, MultiLineCauseLinesUp) {
    EXPECT_EQ(format_error_report(std::vector<std::string>{"outer", "a\nb"}), "outer\n\nCaused by:\n    a\n    b");
    EXPECT_EQ(format_error_report(std::vector<std::string>{"outer", "a\nb", "c"}),
              "outer\n\nCaused by:\n    0: a\n       b\n    1: c");
}

TEST(ErrorLine, JoinsTheChain) {
    try {
        with_context("outer", [] { throw Error("inner"); });
    } catch (const std::exception& e) {
        EXPECT_EQ(error_line(e), "outer: inner");
        EXPECT_EQ(error_chain(std::current_exception()).size(), 2u);
    }
}

}  // namespace
}  // namespace kestovarn::common
