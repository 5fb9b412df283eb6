// Where temporary files go.
#pragma once

#include <filesystem>

namespace kestovarn::common {

// The directory for temporary files: TMPDIR, or /tmp when it is unset or empty.
std::filesystem::path temp_dir();

}  // namespace kestovarn::common
