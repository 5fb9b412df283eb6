// I/O errors of the transports: common::IoError (a boost::system::system_error whose text
// reads "Connection refused (os error 111)"), plus the end-of-stream handling the frame
// and handshake readers share.
#pragma once

#include <string>

#include "common/io_error.hpp"

namespace kestovarn::transport {

using common::IoError;
using common::io_error_text;
using common::throw_io_error;

// Inside a catch block: rethrows `context` over the current exception, with an end of
// stream (asio::error::eof) shown as "early eof".
[[noreturn]] void rethrow_io_with_context(std::string context);

bool is_eof(const boost::system::system_error& e);

}  // namespace kestovarn::transport
