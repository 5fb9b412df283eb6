#include "ssh/host_identity.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "ssh/options.hpp"

namespace kestovarn::ssh {

bool HostIdentity::same_host(const HostIdentity& other) const {
    return hops == other.hops &&
           std::any_of(addresses.begin(), addresses.end(), [&](const auto& a) { return other.addresses.contains(a); });
}

HostIdentity host_identity(const std::string& target, const common::SshAccess& access) {
    HostIdentity id;
    std::string name = target;
    try {
        const auto options = resolve_ssh_options(ssh_target_args(target, access));
        for (const auto& hop : options.jump_chain) id.hops.push_back(fmt::format("{}:{}", hop.host_name, hop.port));
        name = options.host_name;
    } catch (const std::exception&) {
        // a target the SSH client cannot resolve is compared as written
    }
    if (id.hops.empty()) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        for (const auto& entry : resolver.resolve(name, "", ec)) id.addresses.insert(entry.endpoint().address().to_string());
    }
    if (id.addresses.empty()) id.addresses.insert(name);
    return id;
}

}  // namespace kestovarn::ssh
