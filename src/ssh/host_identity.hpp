// Where an SSH target lands: its jump hops, then the addresses its host name resolves to
// here (the name itself when it does not resolve, or when a jump host resolves it). Two
// targets are one host when their hops are the same and their addresses meet, whatever
// user or alias each names.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/ssh_access.hpp"

namespace kestovarn::ssh {

struct HostIdentity {
    std::vector<std::string> hops;  // "host:port" of each jump, in order
    std::set<std::string> addresses;

    bool same_host(const HostIdentity& other) const;
};

// Resolves `target` as the SSH client would (its OpenSSH config included) and its host
// name here; blocks for the name lookup.
HostIdentity host_identity(const std::string& target, const common::SshAccess& access);

}  // namespace kestovarn::ssh
