#include "common/json_encode.hpp"

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::common::json {

std::string path_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (!is_valid_utf8(bytes))
        throw ClassifiedError(FailureClass::path_not_utf8, std::string(invalid_utf8_path_message));
    return bytes;
}

}  // namespace kestovarn::common::json
