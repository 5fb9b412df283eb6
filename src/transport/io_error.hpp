// I/O errors of the transports: a boost::system::system_error (so callers can test the
// code, e.g. asio::error::eof) whose text reads like the rest of the program's errors
// ("Connection refused (os error 111)") instead of Boost's "[system:111]" form.
#pragma once

#include <string>

#include <boost/system/system_error.hpp>

namespace kestovarn::transport {

class IoError : public boost::system::system_error {
public:
    explicit IoError(boost::system::error_code code);
    IoError(boost::system::error_code code, std::string text);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// "Connection refused (os error 111)" for OS errors, the category's message otherwise.
std::string io_error_text(const boost::system::error_code& code);

[[noreturn]] void throw_io_error(boost::system::error_code code);

// Inside a catch block: rethrows `context` over the current exception, with an end of
// stream (asio::error::eof) shown as "early eof".
[[noreturn]] void rethrow_io_with_context(std::string context);

bool is_eof(const boost::system::system_error& e);

}  // namespace kestovarn::transport
