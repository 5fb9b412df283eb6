// Build identity reported in handshakes, descriptors and --version.
#pragma once

#include <string_view>

namespace kestovarn::common {

constexpr std::string_view program_name = "kestovarn";
constexpr std::string_view version = "0.1.2";
constexpr std::string_view build_os = "linux";
constexpr std::string_view build_arch = "x86_64";
constexpr int control_api_version = 1;
constexpr int peer_data_protocol_version = 1;

}  // namespace kestovarn::common
