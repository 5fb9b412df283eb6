#include "common/temp_dir.hpp"

#include <cstdlib>

namespace kestovarn::common {

std::filesystem::path temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

}  // namespace kestovarn::common
