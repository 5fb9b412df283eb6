#include "common/output.hpp"

namespace kestovarn::common {

void write_text(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace kestovarn::common
