#include "cli/enums.hpp"

namespace kestovarn::cli {

const EnumSpec EnumWords<RemotePlatform>::spec{"RemotePlatform", {"auto", "unix", "windows"}};
const EnumSpec EnumWords<TransportMode>::spec{
    "TransportMode", {"auto", "ssh-native", "quic-native", "quic", "tls-tcp", "plain-tcp", "exec", "tcp"}};
const EnumSpec EnumWords<DeployPolicy>::spec{"DeployPolicy", {"auto", "always", "never"}};
const EnumSpec EnumWords<ConnectMode>::spec{"ConnectMode", {"auto", "direct", "reverse-link"}};
const EnumSpec EnumWords<RouteDirection>::spec{"RouteDirection", {"local-uses-remote", "remote-uses-local"}};
const EnumSpec EnumWords<WorkloadHint>::spec{"WorkloadHint", {"large", "concurrent", "mixed"}};
const EnumSpec EnumWords<PersistMode>::spec{"PersistMode", {"none", "auto", "systemd", "nohup", "launchd", "schtasks"}};
const EnumSpec EnumWords<ServiceScope>::spec{"ServiceScope", {"auto", "user", "system"}};
const EnumSpec EnumWords<DaemonCommandScope>::spec{"DaemonCommandScope", {"auto", "user", "system"}};
const EnumSpec EnumWords<DaemonScope>::spec{"DaemonScope", {"user", "system", "session"}};

}  // namespace kestovarn::cli
