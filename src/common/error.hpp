// Errors: an exception carries one message; the layers above add context by
// rethrowing with the exception being handled nested inside (std::throw_with_nested),
// so a caught error holds the whole chain, outermost first.
#pragma once

#include <concepts>
#include <exception>
#include <optional>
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

// The failures a caller tells apart. The class is given where the failure is raised and
// read back from the error object, never from its message, so a reworded text changes
// no decision.
enum class FailureClass {
    ssh_auth_refused,        // the SSH server accepted none of the identities offered
    ssh_option_unsupported,  // an OpenSSH setting the built-in client does not run
    listener_owned,          // another route of this daemon owns the listen address
    bind_failed,             // a listener could not bind its address (taken or unavailable)
    route_not_running,       // no route of that id runs
    route_spec_differs,      // a route of that id runs with another spec
    remote_route_spec_differs,  // the remote node runs a route of that id with another spec
    path_not_utf8,           // a path that must be written as text is not UTF-8
    peer_token_unknown,      // a node answers but this daemon recorded no token for it
    program_not_started,     // a program could not be started at all (not found, not executable)
    transport_candidates_failed,  // every peer transport an automatic choice tried failed
    peer_update_required,    // the node speaks an earlier link handshake: updating it repairs the link
};

// An error with its class; its message is shown like any other.
class ClassifiedError : public Error {
public:
    ClassifiedError(FailureClass failure, std::string message) : Error(std::move(message)), failure_(failure) {}
    FailureClass failure() const noexcept { return failure_; }

private:
    FailureClass failure_;
};

// The class of the first classified error in the chain of `e`, outermost first; none when
// no error of the chain carries one.
std::optional<FailureClass> failure_of(const std::exception& e);
std::optional<FailureClass> failure_of(std::exception_ptr ptr);
// Whether `e` or any of its nested causes carries `failure`.
bool has_failure(const std::exception& e, FailureClass failure);
bool has_failure(std::exception_ptr ptr, FailureClass failure);

// Throws `message` with the exception currently being handled as its cause.
// Call only inside a catch block.
[[noreturn]] void rethrow_with_context(std::string message);
// The same with the outer error carrying `failure`.
[[noreturn]] void rethrow_with_class(FailureClass failure, std::string message);

// Throws `message` with `cause` as its cause, e.g. throw_with_cause("failed to read /x",
// "early eof") -> "failed to read /x" caused by "early eof".
[[noreturn]] void throw_with_cause(std::string message, std::string_view cause);
// The same with an error object of any kind (an I/O error with its code, say) as the cause.
template <std::derived_from<std::exception> E>
[[noreturn]] void throw_with_cause(std::string message, E cause) {
    try {
        throw std::move(cause);
    } catch (...) {
        rethrow_with_context(std::move(message));
    }
}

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
