// I/O errors: a boost::system::system_error (so callers can test the code, e.g.
// asio::error::eof) whose text reads like the rest of the program's errors
// ("Connection refused (os error 111)") instead of Boost's "[system:111 at <header>]" form.
// Every system error the program prints goes through io_error_text.
#pragma once

#include <string>

#include <boost/system/system_error.hpp>

namespace kestovarn::common {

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

// The text of any system error: an IoError's own text, io_error_text for the rest.
std::string system_error_text(const boost::system::system_error& e);

[[noreturn]] void throw_io_error(boost::system::error_code code);

}  // namespace kestovarn::common
