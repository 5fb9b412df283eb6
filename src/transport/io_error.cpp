#include "transport/io_error.hpp"

#include <boost/asio/error.hpp>

#include "common/error.hpp"

namespace kestovarn::transport {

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
