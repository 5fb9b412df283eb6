// Errors: an exception carries one message; the layers above add context by
// rethrowing with the exception being handled nested inside (std::throw_with_nested),
// so a caught error holds the whole chain, outermost first.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestovarn::common {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws `message` with the exception currently being handled as its cause.
// Call only inside a catch block.
[[noreturn]] void rethrow_with_context(std::string message);

// Throws a system_error for `code` (an errno value) with `context` as the outer message,
// e.g. throw_errno(ENOENT, "failed to read /x") -> "failed to read /x" caused by
// "No such file or directory (os error 2)".
[[noreturn]] void throw_errno(int code, std::string context);

// Runs `fn`; any exception it throws gains `context` as the outer message.
template <class F>
decltype(auto) with_context(std::string_view context, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        rethrow_with_context(std::string(context));
    }
}

// The messages of `e` and its nested causes, outermost first.
std::vector<std::string> error_chain(const std::exception& e);
// The messages of the exception currently held by `ptr`.
std::vector<std::string> error_chain(std::exception_ptr ptr);

// The chain joined with ": " on one line, for logs and JSON error fields.
std::string error_line(const std::exception& e);
std::string error_line(std::exception_ptr ptr);

// The multi-line report the program prints after "Error: ": the outer message, then
// "Caused by:" and the causes (one indented, or several numbered from 0).
std::string format_error_report(const std::vector<std::string>& chain);
std::string format_error_report(const std::exception& e);

// The operating system's text for an errno value, in the form the reports use.
std::string os_error_text(int code);

}  // namespace kestovarn::common
