# CTest labels of the cases, by the case's full name (Suite.Case), so that the suite can be
# run in parts: `ctest -LE slow` leaves out the cases that wait in real time for tens of
# seconds, `-LE sshd` those that start an OpenSSH sshd, `-LE root` those that need root (to
# add a user, a mount or network namespace; without root they are skipped), `-L e2e` runs
# the end-to-end cases of tests/e2e (labelled there). A case the patterns do not name runs
# in every part.
set(KVN_CASE_LABELS
  # An sshd of the test's own: the SSH client, the deploy, peer, session and reverse tests
  # against a loopback host, and the ssh-native routes.
  "sshd=^(AuthTest|BannerTest|ChannelsTest|HostKeyTest|JumpTest|LifecycleTest|AgentIdentities|HelperTest|LocatorWithoutPathEntry|LinkTest|InstallRemote|InstallWithStandIns|RemotePeer|SessionPeer|PeerCommands|RouteIntent|ProxySession|RemoteSetup|RemoteSetupAdmin|RemoteEdgeShapes|ReverseTest|NativeRouteTest)\\."
  "sshd=^DaemonRoutes\\.SshNative"
  # A user of its own (useradd), a mount namespace or a network namespace.
  "root=^(InstallRemote|InstallWithStandIns|RemotePeer|SessionPeer|PeerCommands|RouteIntent|ProxySession|RemoteSetup|RemoteSetupAdmin|RemoteEdgeShapes|ElevatedInstall|EgressNamespace)\\."
  "root=^(ControlListener\\.AbstractSocketServesOnlyItsOwnUserAndRoot|RemoteScripts\\.ABackupThatDoesNotFitFailsTheWriteAndKeepsTheFiles|DaemonClients\\.ASocketOfAnotherUser|NodeDaemon\\.(QuicOptionsAreCheckedAndCappedAtStart|ControlSocketRefusesAnotherUser)|RouteCommand\\.SilentTlsEndpointTimesOut|SelfUpdate\\.(ASwitchThat|AUserService|TheSystemService)|ServiceWorld\\.WithoutSystemd|SessionBusAddress\\.FollowsTheEnvironmentInOrder|UserDatabase\\.EntriesAndTheHomeFallback)"
  # Remote installs waited for through the daemon's jobs, the install worker behind sudo,
  # traffic under kernel-level loss, and cases that wait out a timer of ten seconds.
  "slow=^(InstallRemote|InstallWithStandIns|RemotePeer|SessionPeer|PeerCommands|RouteIntent|ProxySession|RemoteEdgeShapes|ElevatedInstall|EgressNamespace)\\."
  "slow=^(RouteCommand\\.SilentTlsEndpointTimesOut|QuicTest\\.APeerThatOpensNoStreamIsDroppedAfterTheDeadline|AcceptingHandshake\\.SilentPeerTimesOutReadingTheHello|Egress\\.SilentProxyHitsTheHandshakeLimit)"
)
