// The SSH access options of one target: how to log in to it and how to check its host
// key. One record for every holder of these options (the argument records, settings
// resolution, the route plans), so a holder passes the group on as a whole; the SSH client
// takes it through ssh::ssh_target_args. It lives here, below the SSH client and the
// configuration, because both use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestovarn::common {

struct SshAccess {
    std::vector<std::string> ssh_args{};  // OpenSSH-style arguments, in order
    std::optional<std::string> user{};
    std::optional<std::uint16_t> port{};
    std::vector<std::filesystem::path> identity{};
    std::optional<std::filesystem::path> config{};
    std::optional<std::filesystem::path> known_hosts{};
    bool accept_new = false;
    bool insecure_ignore_host_key = false;
    std::vector<std::string> jump{};  // each entry may hold several hosts separated by commas

    bool operator==(const SshAccess&) const = default;

    // The group of a record that holds it.
    SshAccess& ssh_access() { return *this; }
    const SshAccess& ssh_access() const { return *this; }
};

}  // namespace kestovarn::common
