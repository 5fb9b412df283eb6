#include "common/error.hpp"
#include "common/io_error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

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

// A library's own system error (as Asio throws it) would print "[system:111 at <header>...]".
TEST(ErrorLine, SystemErrorsReadAsOsErrors) {
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string line;
    };
    const auto nested = [&] {
        try {
            with_context("failed to connect", [&] { throw boost::system::system_error(refused); });
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr{};
    };
    const Case cases[] = {
        {"raw", std::make_exception_ptr(boost::system::system_error(refused)), "Connection refused (os error 111)"},
        {"own", std::make_exception_ptr(IoError(refused)), "Connection refused (os error 111)"},
        {"own text", std::make_exception_ptr(IoError(boost::asio::error::broken_pipe, "short write")), "short write"},
        {"nested", nested(), "failed to connect: Connection refused (os error 111)"},
        {"not an OS error", std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)),
         "End of file"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_line(c.error), c.line) << c.name;
}

}  // namespace
}  // namespace kestovarn::common
