# The cases that take ten seconds or more: they wait out a timer (a read, keep-alive or
# delivery limit, a connect time-out, a supervisor's back-off) or install remote nodes through
# the daemon's jobs. They get the CTest label "slow", so that `ctest -LE slow` is the quick
# part. A committed list, so that every clone gets the same parts: check it against the
# cost data of a full run (cmake -DCOSTS=build/Testing/Temporary/CTestCostData.txt -P
# cmake/check_slow_cases.cmake) when adding a case that waits that long. The labels "sshd"
# and "root" are carried by the fixtures (tests/support/labels.hpp).
set(KVN_SLOW_CASES
  "AcceptingHandshake.SilentPeerTimesOutReadingTheHello"
  "ChannelsTest.HungServerEndsTheSessionAfterUnansweredKeepAlives"
  "DaemonClients.ASilentDaemonEndsInTheUnavailableReportAfterTheReadLimit"
  "DaemonRoutes.DamagedStoreThatCannotBeMovedAsideIsNeverReplaced"
  "Egress.SilentProxyHitsTheHandshakeLimit"
  "ElevatedInstall.RefusedSudoEndsWithTheWayOut"
  "ExecAndDirect/HungSessionTest.RouteComesBackOverANewSession/Exec"
  "ExecAndDirect/HungSessionTest.RouteComesBackOverANewSession/Tcp"
  "HelperTest.AutoProbesTheGivenPath"
  "HelperTest.UntrustedRemoteFileIsReplaced"
  "HelperTest.UploadsOnceThenSkipsByChecksum"
  "Hostile.AStoppedFarSideIsReportedAndReconnected"
  "Hostile.AnotherUsersIdleFloodOnThePeerListenersLocksNobodyOut"
  "InstallRemote.AFloodingOrSilentLoginEndsEachCommandWithItsError"
  "InstallRemote.ALoginShellThatPrintsOrIsFishInstallsAndAnswers"
  "InstallRemote.ANodeThatNeverAnswersFailsAfterTheReadinessWait"
  "InstallRemote.AutoRunsPathsSystemdCannotStartUnderTheSupervisor"
  "InstallRemote.HostSubcommands"
  "InstallRemote.NohupNodeRunsFromEveryPath"
  "InstallWithStandIns.LaunchAgentRunsTheNodeFromEveryPath"
  "Listener.SilentPeerIsDroppedAfterTheAuthLimit"
  "NodeDaemon.HalfALineIsDroppedAfterThirtySeconds"
  "NodeDaemon.TlsAndQuicListenersServeOnlyClientsThatProveThemselves"
  "PeerUpgrade.TheEarlierNodeIsUpdatedAndEveryReinstallKeepsItsListeners"
  "ProxySession.AHostThatFloodsOrStallsFailsItsStepAndTheDaemonRunsOn"
  "PeerCommands.ATokenCheckThatCannotFinishSaysWhy"
  "ProxySession.EveryCandidatePortHeldExhaustsTheRange"
  "ProxySession.RepeatedOperationsGiveBackEveryDescriptorAndConnection"
  "ProxySession.UpThroughALoginWhoseStartUpPrintsAndReadsComesUpHealthy"
  "ProxySession.WhatASessionCreatesUnderALoginUmaskOfZeroIsTheUsersAlone"
  "QuicPlane.NodeDropsAPeerThatOpensNoStream"
  "QuicTest.APeerThatOpensNoStreamIsDroppedAfterTheDeadline"
  "RemoteEdgeShapes.LinksAndLineEndsComeBackAfterUpAndDown"
  "RemoteFileShapes.OwnProxyValuesAndOtherShapesComeBackAfterUpAndDown"
  "RemoteFileShapes.SettingsShapesComeBackAfterUpAndDown"
  "RemotePeer.AStoppedNodeIsReplacedByTheEnsure"
  "RemotePeer.AnotherUsersNodeOnTheRecordedPortsIsNeverAdopted"
  "SelfUpdate.CandidatesThatCannotServeAreRefusedAndRecordedAsFailed"
  "ServeLoop.StuckDestinationIsDroppedAfterTheDeliveryLimit"
  "SessionLifetime.OneOffUsesEndTheirSessionOnEveryPath"
  "SharedHost.AnotherUsersListenerOnThePortIsPassedOver"
  "SharedHostTest.BridgesCarryTrafficWhateverTheLoginsStartUpPrintsOrReads"
  "SharedHost.TwoUsersOfOneHostGetAPortEach"
  "SharedHostWithoutSs.AnotherUsersListenerOnTheFirstPortMovesTheSessionUp"
  "SharedRemoteHost.AFailedInstallLeavesDocumentsThatSaySo"
  "SharedRemoteHost.AHostWithoutNohupSaysSoAndLeavesNoProcess"
  "SharedRemoteHost.PortsAnotherUsersNodeTookArePassedOverByTheNextInstall"
  "StageUpdate.CandidatesThatCannotServeFailNamingTheirStep"
  "Supervisor.EveryStopLeavesNoDaemonAndEveryStartExactlyOne"
  "Supervisor.StartsTheProgramAtEveryPath"
)

# The cases that copy the program to a remote host once per row of a table (every awkward
# path) or per user of a shared host: with the sanitized program, about 700 MB a copy, they would hold the disk and
# the CPU from the cases beside them for minutes and outlast the default bound. They run
# alone, with a bound of their own (seconds).
set(KVN_SERIAL_CASES
  "InstallRemote.AutoRunsPathsSystemdCannotStartUnderTheSupervisor"
  "InstallRemote.NohupNodeRunsFromEveryPath"
  "InstallWithStandIns.LaunchAgentRunsTheNodeFromEveryPath"
  "SharedRemoteHost.PortsAnotherUsersNodeTookArePassedOverByTheNextInstall"
)
set(KVN_SERIAL_TIMEOUT 1200)
