#include "common/io_error.hpp"

#include "common/error.hpp"

namespace kestovarn::common {

std::string io_error_text(const boost::system::error_code& code) {
    if (code.category() == boost::system::system_category() ||
        code.category() == boost::system::generic_category()) {
        return os_error_text(code.value());
    }
    return code.message();
}

std::string system_error_text(const boost::system::system_error& e) {
    if (const auto* own = dynamic_cast<const IoError*>(&e)) return own->what();
    return io_error_text(e.code());
}

IoError::IoError(boost::system::error_code code) : IoError(code, io_error_text(code)) {}

IoError::IoError(boost::system::error_code code, std::string text)
    : boost::system::system_error(code), text_(std::move(text)) {}

void throw_io_error(boost::system::error_code code) { throw IoError(code); }

}  // namespace kestovarn::common
