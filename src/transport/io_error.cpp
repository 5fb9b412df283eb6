#include "transport/io_error.hpp"

#include <boost/asio/error.hpp>

#include "common/error.hpp"

namespace kestovarn::transport {

std::string io_error_text(const boost::system::error_code& code) {
    if (code.category() == boost::system::system_category() ||
        code.category() == boost::system::generic_category()) {
        return common::os_error_text(code.value());
    }
    return code.message();
}

IoError::IoError(boost::system::error_code code) : IoError(code, io_error_text(code)) {}

IoError::IoError(boost::system::error_code code, std::string text)
    : boost::system::system_error(code), text_(std::move(text)) {}

void throw_io_error(boost::system::error_code code) { throw IoError(code); }

bool is_eof(const boost::system::system_error& e) { return e.code() == boost::asio::error::eof; }

void rethrow_io_with_context(std::string context) {
    try {
        throw;
    } catch (const IoError& e) {
        if (!is_eof(e)) common::rethrow_with_context(std::move(context));
        try {
            throw common::Error("early eof");
        } catch (...) {
            common::rethrow_with_context(std::move(context));
        }
    } catch (const boost::system::system_error& e) {
        // Another library's error: give it our text form.
        try {
            if (is_eof(e)) throw common::Error("early eof");
            throw IoError(e.code());
        } catch (...) {
            common::rethrow_with_context(std::move(context));
        }
    } catch (...) {
        common::rethrow_with_context(std::move(context));
    }
}

}  // namespace kestovarn::transport
