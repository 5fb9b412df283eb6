/*
 * Adds context to the exception being handled, so that an end of stream reads the same whether an
 * IoError or another library's system_error reported it.
 */
#include "transport/io_error.hpp"

#include <boost/asio/error.hpp>

#include "common/error.hpp"

namespace kestovarn::transport {

bool is_eof(const boost::system::system_error& e) { return e.code() == boost::asio::error::eof; }

void rethrow_io_with_context(std::string context) {
    try {
        // Rethrown to sort it by type: IoError is itself a system_error, so its handler must come
        // first.
        throw;
    } catch (const IoError& e) {
        if (!is_eof(e)) common::rethrow_with_context(std::move(context));
        common::throw_with_cause(std::move(context), "early eof");
    } catch (const boost::system::system_error& e) {
        // Another library's error: give it our text form.
        if (is_eof(e)) common::throw_with_cause(std::move(context), "early eof");
        common::throw_with_cause(std::move(context), IoError(e.code()));
    } catch (...) {
        common::rethrow_with_context(std::move(context));
    }
}

}  // namespace kestovarn::transport
