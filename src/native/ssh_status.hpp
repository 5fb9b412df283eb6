// The status document of an ssh-native route: route counters, the session pool with each
// session's score and its components, first-byte latency figures and link health.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "native/ssh_handle.hpp"

namespace kestovarn::native {

// Percentile `p` of a first-byte histogram: the bound of the first bucket at which the
// running total reaches ceil(samples * p / 100); u64 max when the bounded buckets hold
// fewer. None without samples.
std::optional<std::uint64_t> first_byte_percentile(const std::array<std::uint64_t, first_byte_bucket_count>& buckets,
                                                   std::uint64_t samples, std::uint64_t p);

// Takes a snapshot of the session list under its lock and builds outside it.
nlohmann::json ssh_native_status_json(SshNativeRouteHandle& handle);

}  // namespace kestovarn::native
