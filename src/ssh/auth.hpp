// User authentication of one hop: ssh-agent identities first (each probed, then signed
// by the agent), then unencrypted private-key files. Never asks for a password or a
// passphrase.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

struct ssh_key_struct;

namespace kestovarn::ssh {

inline constexpr std::chrono::seconds agent_io_timeout{10};  // per request to the local ssh-agent
inline constexpr std::size_t max_key_file_bytes = 1024 * 1024;  // private key files larger than this are refused

class SessionCore;

struct KeyDeleter {
    void operator()(ssh_key_struct* key) const;
};
using UniqueKey = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct AgentIdentity {
    std::string blob;  // public key (or certificate) in SSH wire form
    std::string comment;
};

// The identities of the agent at `socket_path`. Throws when it cannot be reached
// (message "cannot connect...") or its answer is refused or malformed.
struct AgentUnreachable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
std::vector<AgentIdentity> list_agent_identities(const std::string& socket_path);

// Reads and decodes a private key without a passphrase.
UniqueKey load_identity_file(const std::filesystem::path& path);

// Runs on the session's strand, within `deadline`. Throws common::Error.
boost::asio::awaitable<void> authenticate_ssh_session(std::shared_ptr<SessionCore> core,
                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace kestovarn::ssh
