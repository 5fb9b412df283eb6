#include "common/error.hpp"
#include "common/io_error.hpp"

#include <cerrno>
#include <optional>

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include "support/caught.hpp"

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

// A caller decides by the class the error was raised with: found under any number of
// context lines, whatever they or the error itself say, and never read from the text.
TEST(FailureClasses, FoundAnywhereInTheChainAndNeverInTheText) {
    using kestovarn::test::caught;
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::optional<FailureClass> first;
    };
    const Case cases[] = {
        {"raised", std::make_exception_ptr(ClassifiedError(FailureClass::bind_failed, "x")), FailureClass::bind_failed},
        {"under context", caught([] {
             with_context("failed to start", [] {
                 with_context("route r1 was not started", [] {
                     throw ClassifiedError(FailureClass::route_not_running, "route r1 is not running");
                 });
             });
         }),
         FailureClass::route_not_running},
        {"with the class of the context", caught([] {
             try {
                 throw_errno(EADDRINUSE, "bind");
             } catch (...) {
                 rethrow_with_class(FailureClass::bind_failed, "failed to bind SOCKS listener 127.0.0.1:1");
             }
         }),
         FailureClass::bind_failed},
        {"outermost class first", caught([] {
             try {
                 throw ClassifiedError(FailureClass::bind_failed, "listen address is already in use");
             } catch (...) {
                 rethrow_with_class(FailureClass::listener_owned, "route a already owns forward listener x");
             }
         }),
         FailureClass::listener_owned},
        {"the text of a class without the class",
         std::make_exception_ptr(Error("SSH authentication failed: no accepted agent identity")), std::nullopt},
        {"an OS error", caught([] { throw_errno(EADDRINUSE, "failed to bind"); }), std::nullopt},
        {"not a std::exception", std::make_exception_ptr(42), std::nullopt},
        {"no error", std::exception_ptr{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(c.error), c.first) << c.name;
        if (c.first) {
            EXPECT_TRUE(has_failure(c.error, *c.first)) << c.name;
        }
        EXPECT_FALSE(has_failure(c.error, FailureClass::ssh_auth_refused)) << c.name;
    }
    // Every class of the chain counts, not only the first.
    EXPECT_TRUE(has_failure(cases[3].error, FailureClass::bind_failed));
    // The class changes nothing the user reads.
    EXPECT_EQ(error_line(cases[2].error),
              "failed to bind SOCKS listener 127.0.0.1:1: bind: Address already in use (os error 98)");
}

}  // namespace
}  // namespace kestovarn::common
