// Build identity reported in handshakes, descriptors and --version.
#pragma once

#include <string_view>

namespace kestovarn::common {

constexpr std::string_view program_name = "kestovarn";
constexpr std::string_view version = "0.1.2";
// The platform this program was compiled for, in the words descriptors and handshakes carry.
#if defined(__linux__)
constexpr std::string_view build_os = "linux";
#else
#error "unsupported build platform"
#endif
#if defined(__x86_64__)
constexpr std::string_view build_arch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view build_arch = "aarch64";
#else
#error "unknown build architecture"
#endif
constexpr int control_api_version = 1;
constexpr int peer_data_protocol_version = 1;

}  // namespace kestovarn::common
