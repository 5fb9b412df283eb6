// The remote host of a proxy session as an installation target: the session's SSH
// settings, the default remote endpoints and, from the configuration, the token recorded
// for the peer (else this daemon's own), this daemon's identity and listeners.
#pragma once

#include "config/document.hpp"
#include "daemon/session_spec.hpp"
#include "deploy/install_args.hpp"

namespace kestovarn::peers {

// `config` may be absent: the local fields then stay unset.
deploy::InstallRemoteArgs session_target_request(const config::ConfigFile* config,
                                                 const daemon::ProxySessionSpec& spec);

}  // namespace kestovarn::peers
