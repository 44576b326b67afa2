/*
 * Pins the catalogue of engine methods, one property at a time, against lists of names written out
 * by hand. Most checks turn a predicate over the rows into a set of names and compare it for
 * equality, so a row that wrongly gains a property fails just like one that loses it. Other checks
 * look up single names, or test rules that tie two properties of the same row together. The shared
 * lists are constant, so the tests do not depend on each other's order. A new method therefore
 * needs the total raised and its name added to each list whose property it has.
 */
#include "api/methods/method_catalog.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::api {
namespace {

using Names = std::set<std::string>;

// Visits every row and keeps the names the predicate accepts. The result is a set, so the order of
// rows in the catalogue and of names in the expected lists does not matter. A name entered twice
// would collapse into one here; the lookup test catches that case by comparing row addresses.
Names names_where(auto pred) {
  Names out;
  for (const auto& m : all_methods())
    if (pred(m)) out.emplace(m.name);
  return out;
}

// The methods whose calls may run on another device.
const Names routed = {
    "ActivateAgentAccount", "AddRepo", "ApplyHarnessUpdate", "ApplyUpdate", "BeginQueuedMessageEdit",
    "CancelAgentLogin", "CancelAutomationRun", "CancelHarnessUpdate", "CancelInstall", "CancelVoiceAttemptV2",
    "CheckHarnessUpdates", "CloneRepo", "CloseTerminal", "CompleteAgentLogin", "ConfigureAutomations",
    "ConfirmVoiceMediaV2", "ConnectAutomationIntegration", "CreateRepo", "CreateWorktree", "DeleteAutomation",
    "DeleteProjectAction", "DeleteWorkspaceEntry", "DeleteWorktree", "DiscardWorkingTree",
    "DisconnectAutomationIntegration", "DismissHarnessUpdate", "FetchAll", "FinishQueuedMessageEdit",
    "ForgetAgentAccount", "ForkSideChat", "GetAutomationMemory", "GetChangeRequest", "GetChangeRequestDiff",
    "GetChangeRequestRepository", "GetCheckoutDiff", "GetCheckoutFileDiffText", "GetCommitCredit",
    "GetProjectAgentSettings", "GetTitleSettings", "GetWorktreeSettings", "InstallHarness", "LimitResume",
    "ListAgentAccounts",
    "ListAutomationPromptFiles", "ListAutomationRuns", "ListAutomations", "ListBranches", "ListChangeRequestPage",
    "ListCommands", "ListDrives", "ListFolders", "ListGitHistory", "ListGithubRepos", "ListHarnesses",
    "ListLinearTeams", "ListModels", "ListProjectActions", "ListRefs", "ListRepos", "ListSkills",
    "ListWorkspaceDirectory", "MoveQueuedMessage", "MoveWorkspaceEntry", "NegotiateVoiceV2", "OpenTerminal",
    "OwnVoiceV2", "PollAgentLogin", "PostChangeRequestComment", "PrepareVoiceV2", "QueueCommand", "QueueMessage",
    "ReadAttachmentChunk", "ReadDesignAsset", "ReadWorkspaceFile", "ReadWorkspaceImage", "RegenerateChatTitle",
    "RelayAgentLoginCallback", "ReleaseHomeFolderSearch", "RemoveQueuedMessage", "RenewQueuedMessageEdit",
    "ReportVoiceMediaV2", "ResizeTerminal", "ResolveAutomationChange", "ResolveGitAvatars", "RunAutomation",
    "RunProjectAction", "SaveAutomation", "SearchFiles", "SearchGitHistory", "SearchHomeFolders",
    "SearchWorkspaceContent", "SearchWorkspaceFiles", "SendQueuedMessageNow", "SetAutomationEnabled",
    "SetAutomationMemory", "SetCommitCredit", "SetHarnessEnabled", "SetHarnessUpdatePolicy",
    "SetProjectAgentSettings", "SetTitleSettings",
    "SetWorktreeSettings", "StartAgentLogin", "SteerQueuedMessageNow", "StopVoiceV2", "SubscribeTerminal",
    "SwitchRef", "TakeProjectActionSetup", "TestAutomationPreflight", "UpdateAutomationRun", "UpdateQueuedMessage",
    "UpdateStatus", "UploadChunk", "UploadCommit", "UpsertProjectAction", "VoiceCapabilitiesV2",
    "WarmWorkspaceSearch", "WatchAutomations", "WatchCheckoutChangeRequest", "WatchCheckoutDiffStats",
    "WatchCheckoutDiffs", "WatchDocMessages", "WatchHarnessUpdates", "WatchQueue", "WatchWorkspaceFiles",
    "WatchWorkspaceGitStatus", "WriteDesignCanvas", "WriteDesignExport", "WriteTerminal", "WriteWorkspaceFile"};

// The domains whose methods were each taken whole by one handler before
// every method had an arm of its own.
const std::map<MethodFamily, Names> domain_families = {
    {MethodFamily::Voice,
     {"VoiceCapabilitiesV2", "PrepareVoiceV2", "NegotiateVoiceV2", "OwnVoiceV2", "ConfirmVoiceMediaV2",
      "ReportVoiceMediaV2", "StopVoiceV2", "CancelVoiceAttemptV2"}},
    {MethodFamily::ComputerUse,
     {"ComputerUseStatus", "SetComputerUseEnabled", "SetComputerUsePersonalData", "SetComputerUseClipboardSecrets",
      "ComputerUseScreenshot", "ComputerUseAction", "ComputerUseApps", "ComputerUseAppState", "ComputerUseAppAction",
      "ComputerUseDesktop", "WatchComputerUse"}},
    {MethodFamily::Design,
     {"ReadDesignAsset", "WriteDesignExport", "WriteDesignCanvas", "DesignOpen", "DesignConsole", "DesignSelection",
      "DesignScreenshot", "WatchDesignRequests", "DesignRespond", "DesignReport", "PublishHtml", "PreviewHtml"}},
    {MethodFamily::Simulators,
     {"WatchSimulators", "ConfigureSimulators", "RefreshSimulators", "OpenSimulator", "ShutdownSimulator",
      "SimulatorScreenshot", "SimulatorsStatus"}},
    {MethodFamily::Automations,
     {"ListAutomations", "ListAutomationRuns", "GetAutomationMemory", "RunAutomation", "UpdateAutomationRun",
      "CancelAutomationRun", "SaveAutomation", "DeleteAutomation", "SetAutomationEnabled", "SetAutomationMemory",
      "ResolveAutomationChange", "TestAutomationPreflight", "ConfigureAutomations", "ListAutomationPromptFiles",
      "ProposeAutomationChange", "ReportAutomationResult", "RescheduleAutomation", "GetAutomationRunTools",
      "ConnectAutomationIntegration", "DisconnectAutomationIntegration", "ListLinearTeams",
      "StartAutomationIntegrationLogin", "PollAutomationIntegrationLogin", "WatchAutomations"}},
    {MethodFamily::RemotePeers,
     {"AddRemoteHost", "RemoveRemoteHost", "ListRemoteHosts", "WatchRemoteHosts", "ListNearbyHosts",
      "WatchNearbyHosts"}},
    {MethodFamily::RemoteAccess,
     {"RemoteStatus", "SetRemoteAccess", "BeginPairing", "CancelPairing", "WatchPairingRequests", "ApprovePairing",
      "RejectPairing", "ListPairedDevices", "UpdatePairedDevice", "RevokePairedDevice", "WatchRemotePresence",
      "ListRemoteAudit"}},
    {MethodFamily::Auth,
     {"AuthStatus", "SignIn", "SignInHeadless", "CompleteSignIn", "SignOut", "CreateOrg", "SelectOrg", "ListOrgs"}},
    {MethodFamily::Cloud,
     {"CloudStatus", "CloudEnable", "CloudDelete", "CloudSessions", "CloudSessionSleep", "CloudSessionWake",
      "CloudSessionDelete", "CloudUsage", "BillingStatus", "BillingCheckout", "BillingPortal", "VaultStatus",
      "VaultConnectCodex", "VaultConnectClaude", "VaultPutApiKey", "VaultAuthorize", "VaultDisconnect",
      "VaultRevokeDevice", "GithubConnectStart", "GithubConnectPoll", "ListCloudBranches"}},
};

TEST(MethodCatalog, FamiliesRoutingAndCountsAreThoseOfTheCatalogue) {
  // The total guards what the sets cannot: a new row that lands in none of the compared properties
  // would otherwise pass unseen.
  EXPECT_EQ(all_methods().size(), 234u);
  // Routing is a property of its own, apart from the family. `ReadDesignAsset` is routed while
  // `DesignOpen`, of the same family, is not.
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.routed(); }), routed);
  for (const auto& [family, names] : domain_families) {
    // Names the family in the output of a failure inside this turn of the loop, since the failing
    // line is the same for every family.
    SCOPED_TRACE(std::string(family_name(family)));
    // The family is copied into `f` because `family` is a structured binding, and capturing one by
    // its own name is not accepted by every compiler.
    EXPECT_EQ(names_where([f = family](const MethodInfo& m) { return m.family == f; }), names);
  }
  // A handful of the other domains.
  EXPECT_EQ(find_method("Mutate")->family, MethodFamily::Workspace);
  // `find_method` returns a null pointer for a name it does not know, and these lines follow the
  // pointer at once. Names used this way must exist in the catalogue, or the test program stops
  // instead of reporting a failed comparison.
  EXPECT_EQ(find_method("QueueMessage")->family, MethodFamily::Dochost);
  EXPECT_EQ(find_method("EngineInfo")->family, MethodFamily::Dispatch);
  EXPECT_EQ(find_method("ReadWorkspaceFile")->family, MethodFamily::Files);
  EXPECT_EQ(find_method("ListGithubRepos")->family, MethodFamily::SourceControl);
  EXPECT_EQ(find_method("StopEngine")->family, MethodFamily::Startup);
  // The family's text has its own spelling, in lower case with an underscore, and is not the
  // enumerator's name.
  EXPECT_EQ(family_name(MethodFamily::ComputerUse), "computer_use");
}

TEST(MethodCatalog, StreamsRelayKindsAndDeadlines) {
  // Whether a method streams cannot be told from its name: `AuthStatus`, `AddRemoteHost` and
  // `UpdateStatus` are streams without starting with "Watch". The list has to be kept by hand for
  // that reason.
  const Names streams = {
      "AddRemoteHost", "AuthStatus", "ImportLocalWorkspace", "OwnVoiceV2", "SubscribeTerminal", "UpdateStatus", "WatchAutomations",
      "WatchChats", "WatchCheckoutChangeRequest", "WatchCheckoutDiffStats", "WatchCheckoutDiffs",
      "WatchComputerUse", "WatchConnectivity", "WatchDesignRequests", "WatchDevices", "WatchDocMessages",
      "WatchHarnessUpdates", "WatchMeshSettings", "WatchNearbyHosts", "WatchPairingRequests", "WatchPreviews",
      "WatchQueue", "WatchRemoteHosts", "WatchRemotePresence", "WatchSessions", "WatchSidebarPreferences",
      "WatchSimulators", "WatchSpaces", "WatchTransfers", "WatchWorkspaceFiles", "WatchWorkspaceGitStatus"};
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.stream(); }), streams);

  // This set and `plain` do not overlap, and together they hold exactly the twelve names that are
  // both routed and streams. Streams that are not routed, such as `WatchChats`, have neither
  // stream relay kind. A newly routed stream belongs in one of the two.
  const Names accepted = {"OwnVoiceV2", "WatchHarnessUpdates", "WatchWorkspaceGitStatus",
                          "WatchCheckoutChangeRequest"};
  const Names plain = {"UpdateStatus",       "WatchDocMessages", "WatchAutomations", "SubscribeTerminal",
                       "WatchCheckoutDiffs", "WatchCheckoutDiffStats", "WatchQueue", "WatchWorkspaceFiles"};
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.relay == RelayKind::AcceptedStream; }), accepted);
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.relay == RelayKind::Stream; }), plain);

  // Seconds allowed for a relayed call, by method. The values run from 1200 for
  // `ApplyHarnessUpdate` down to 30, the same figure a name without an entry receives.
  const std::map<std::string, int> deadlines = {
      {"ApplyHarnessUpdate", 1200}, {"FetchAll", 900},       {"CloneRepo", 900},        {"ApplyUpdate", 900},
      {"InstallHarness", 900},      {"CheckHarnessUpdates", 240}, {"CreateWorktree", 120}, {"RegenerateChatTitle", 120},
      {"ListModels", 100},          {"ListCommands", 100},   {"NegotiateVoiceV2", 95},  {"PrepareVoiceV2", 65},
      {"GetTitleSettings", 30},     {"QueueMessage", 30}};
  for (const auto& [name, seconds] : deadlines) {
    SCOPED_TRACE(name);
    // Both values are asked for by name here and not read from the row, so the lookup behind these
    // two functions is tested along with the numbers.
    EXPECT_EQ(relay_kind(name), RelayKind::Call);
    EXPECT_EQ(relay_deadline_s(name), seconds);
  }
  // No routed call may have less time than the 30 seconds of the fallback. A row whose deadline
  // was left at zero would fail here with its name printed. Streams are passed over, as the
  // condition takes in plain calls alone.
  for (const auto& m : all_methods())
    if (m.routed() && m.relay == RelayKind::Call) EXPECT_GE(m.relay_deadline_s, 30) << m.name;
  // A name that differs from an entry only in letter case is a plain call
  // of 30 seconds.
  EXPECT_EQ(relay_kind("installharness"), RelayKind::Call);
  // The exact name has 900 seconds, so 30 shows that the other spelling did not find its row. The
  // next line does the same with a name whose exact form is a stream.
  EXPECT_EQ(relay_deadline_s("installharness"), 30);
  EXPECT_EQ(relay_deadline_s("watchqueue"), 30);
}

TEST(MethodCatalog, LookupIsExactAndCaseSensitive) {
  for (const auto& m : all_methods()) {
    // Comparing addresses shows that the lookup returns the catalogue's own row and not an equal
    // one. If two rows shared a name, one of them could not be found at its own address and would
    // fail here.
    ASSERT_EQ(find_method(m.name), &m);
    // Goes from the row to its enumerator and back. Two rows with the same enumerator, or an
    // enumerator that leads to another row, break this, so the enumeration and the catalogue
    // cannot drift apart unnoticed.
    EXPECT_EQ(&method_info(m.method), &m);
  }
  // Each of these is close to a real name in a different way: letter case, one letter short, one
  // too many, a leading space, nothing at all, or just a common first word. A lookup by prefix or
  // without regard to case would accept some of them.
  for (std::string_view near : {"mutate", "MUTATE", "Mutat", "MutateX", " Mutate", "", "Watch", "List"})
    EXPECT_EQ(find_method(near), nullptr) << near;
}

TEST(MethodCatalog, StartupRolesHooksMeshAndTraits) {
  // The expected set is `EngineInfo` plus the whole Auth family. The parentheses around
  // `Names{...}` are required, because the preprocessor would otherwise split the macro's
  // arguments at the commas between the braces.
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.startup == StartupRole::AtOnce; }),
            (Names{"EngineInfo", "AuthStatus", "SignIn", "SignInHeadless", "CompleteSignIn", "SignOut", "CreateOrg",
                   "SelectOrg", "ListOrgs"}));
  EXPECT_EQ(find_method("EngineReady")->startup, StartupRole::WaitsReady);
  EXPECT_EQ(find_method("StopEngine")->startup, StartupRole::Managed);

  // The kinds of hook do not follow the families one to one. `RemoteAccess` covers both the
  // RemotePeers and the RemoteAccess family, and `DesignBroker` leaves out the three design
  // methods that read or write files, which are routed. Computer use is taken from the family list
  // itself, so a method added there is expected to carry the hook as well.
  const std::map<LocalOnly, Names> local_only = {
      {LocalOnly::RemoteAccess,
       {"RemoteStatus", "BeginPairing", "CancelPairing", "RejectPairing", "ApprovePairing", "SetRemoteAccess",
        "ListRemoteAudit", "ListPairedDevices", "UpdatePairedDevice", "RevokePairedDevice", "WatchRemotePresence",
        "WatchPairingRequests", "AddRemoteHost", "ListRemoteHosts", "ListNearbyHosts", "WatchRemoteHosts",
        "RemoveRemoteHost", "WatchNearbyHosts"}},
      {LocalOnly::Simulators,
       {"OpenSimulator", "WatchSimulators", "SimulatorsStatus", "RefreshSimulators", "ShutdownSimulator",
        "ConfigureSimulators", "SimulatorScreenshot"}},
      {LocalOnly::DesignBroker,
       {"DesignOpen", "DesignReport", "DesignConsole", "DesignRespond", "DesignSelection", "DesignScreenshot",
        "WatchDesignRequests", "PublishHtml", "PreviewHtml"}},
      {LocalOnly::ComputerUse, domain_families.at(MethodFamily::ComputerUse)},
  };
  // Rows without a hook are not compared here, since `LocalOnly::None` is not a key of the map.
  // The test of paired devices ties that value to the remote scope of each row.
  for (const auto& [kind, names] : local_only)
    EXPECT_EQ(names_where([k = kind](const MethodInfo& m) { return m.local_only == k; }), names);

  EXPECT_EQ(find_method("QueueMessage")->mesh, MeshCheck::Always);
  EXPECT_EQ(find_method("QueueCommand")->mesh, MeshCheck::SteerOrRun);
  EXPECT_EQ(find_method("Mutate")->mesh, MeshCheck::CreateChat);
  // Three rows in total with any mesh check, so the three named above are the only ones. A fourth
  // has to be added here on purpose.
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.mesh != MeshCheck::None; }).size(), 3u);

  // Builds the set for one trait. Traits are not exclusive, unlike the family:
  // `CompleteAgentLogin` appears under account change, agent account and login relay, so a row can
  // belong to several of the sets below.
  auto with = [](MethodTrait t) { return names_where([t](const MethodInfo& m) { return m.has(t); }); };
  EXPECT_EQ(with(T_AccountChange),
            (Names{"SignOut", "SelectOrg", "CompleteAgentLogin", "ForgetAgentAccount", "ActivateAgentAccount"}));
  EXPECT_EQ(with(T_AgentAccount), (Names{"ListAgentAccounts", "ActivateAgentAccount", "ForgetAgentAccount",
                                         "StartAgentLogin", "PollAgentLogin", "CompleteAgentLogin", "CancelAgentLogin"}));
  // All four names also carry `T_AgentAccount`. The account methods missing here are those that
  // list, activate or forget an account.
  EXPECT_EQ(with(T_LoginRelay), (Names{"StartAgentLogin", "PollAgentLogin", "CancelAgentLogin", "CompleteAgentLogin"}));
  EXPECT_EQ(with(T_Timed), (Names{"ListWorkspaceDirectory", "SearchWorkspaceFiles", "SearchWorkspaceContent",
                                  "WarmWorkspaceSearch", "ReadWorkspaceFile", "ReadWorkspaceImage",
                                  "WriteWorkspaceFile", "SearchFiles"}));
  // The one method with this trait is also among the accepted streams of the relay test, but the
  // other three accepted streams do not have it.
  EXPECT_EQ(with(T_OpensWithOk), (Names{"WatchCheckoutChangeRequest"}));
  EXPECT_EQ(with(T_Attaches),
            (Names{"FinishQueuedMessageEdit", "QueueCommand", "QueueMessage", "UpdateQueuedMessage"}));
}

// Who besides this device may call each method: the scope a paired device
// needs, or no paired device at all. A method that slipped to a weaker scope
// would open it to devices the user never meant to give it to.
TEST(MethodCatalog, EveryRowSaysWhoBesidesThisDeviceMayCallIt) {
  // Lists the six scopes a paired device can hold. Rows that no paired device may call are not in
  // the map and are dealt with by the loop further down. Each row stores a single scope, so moving
  // a method means taking its name out of one set and putting it into another; a name left in both
  // fails one of the comparisons.
  const std::map<RemoteUse, Names> scoped = {
      {RemoteUse::Observe,
       {"EngineInfo", "EngineReady", "FetchToolBlob", "GetAutomationMemory", "GetCommitCredit",
        "GetProjectAgentSettings", "GetTitleSettings",
        "GetWorktreeSettings", "ListAgentAccounts", "ListAutomationRuns", "ListAutomations", "ListBranches",
        "ListCommands", "ListHarnesses", "ListModels", "ListRefs", "ListRepos", "ListSkills", "LocalDevice",
        "ReadAttachmentChunk", "UpdateStatus", "WatchAutomations", "WatchChats", "WatchCheckoutChangeRequest",
        "WatchCheckoutDiffStats", "WatchDevices", "WatchDocMessages", "WatchHarnessUpdates", "WatchQueue",
        "WatchSessions", "WatchSidebarPreferences", "WatchSpaces"}},
      {RemoteUse::Drive,
       {"BeginQueuedMessageEdit", "CancelAutomationRun", "FinishQueuedMessageEdit", "ForkSideChat", "LimitResume",
        "MoveQueuedMessage", "Mutate", "QueueCommand", "QueueMessage", "RegenerateChatTitle", "RemoveQueuedMessage",
        "RenewQueuedMessageEdit", "RunAutomation", "SendQueuedMessageNow", "SteerQueuedMessageNow",
        "TakeProjectActionSetup", "UpdateAutomationRun", "UpdateQueuedMessage", "UploadChunk", "UploadCommit"}},
      {RemoteUse::Review,
       {"GetChangeRequest", "GetChangeRequestDiff", "GetChangeRequestRepository", "GetCheckoutDiff",
        "GetCheckoutFileDiffText", "ListChangeRequestPage", "ListGitHistory", "PostChangeRequestComment",
        "ResolveGitAvatars", "SearchGitHistory", "WatchCheckoutDiffs", "WatchWorkspaceGitStatus"}},
      {RemoteUse::Workspace,
       {"AddRepo", "CloneRepo", "CreateRepo", "CreateWorktree", "DeleteWorkspaceEntry", "DeleteWorktree",
        "DiscardWorkingTree", "FetchAll", "ListAutomationPromptFiles", "ListDrives", "ListFolders",
        "ListProjectActions", "ListWorkspaceDirectory", "MoveWorkspaceEntry", "ReadDesignAsset",
        "ReadWorkspaceFile", "ReadWorkspaceImage", "ReleaseHomeFolderSearch", "RunProjectAction", "SearchFiles",
        "SearchHomeFolders", "SearchWorkspaceContent", "SearchWorkspaceFiles", "SwitchRef", "WarmWorkspaceSearch",
        "WatchWorkspaceFiles", "WriteDesignCanvas", "WriteDesignExport", "WriteWorkspaceFile"}},
      {RemoteUse::Terminal,
       {"CloseTerminal", "OpenTerminal", "ResizeTerminal", "SubscribeTerminal", "WriteTerminal"}},
      {RemoteUse::Admin,
       {"ActivateAgentAccount", "ApplyHarnessUpdate", "ApplyUpdate", "CancelAgentLogin", "CancelHarnessUpdate",
        "CancelInstall", "CheckHarnessUpdates", "CompleteAgentLogin", "ConfigureAutomations",
        "ConnectAutomationIntegration", "DeleteAutomation", "DeleteProjectAction",
        "DisconnectAutomationIntegration", "DismissHarnessUpdate", "ForgetAgentAccount", "InstallHarness",
        "ListLinearTeams", "PollAgentLogin", "RelayAgentLoginCallback", "ResolveAutomationChange", "SaveAutomation",
        "SetAutomationEnabled", "SetAutomationMemory", "SetCommitCredit", "SetHarnessEnabled",
        "SetHarnessUpdatePolicy", "SetProjectAgentSettings", "SetTitleSettings", "SetWorktreeSettings",
        "StartAgentLogin",
        "TestAutomationPreflight", "UpsertProjectAction"}},
  };
  // Gathers the names of every scope, to be compared afterwards with what the permission function
  // itself accepts.
  Names paired_callable;
  for (const auto& [use, names] : scoped) {
    // The trace shows the scope as its number, so a failure has to be matched with the order of
    // the enumerators.
    SCOPED_TRACE(static_cast<int>(use));
    EXPECT_EQ(names_where([u = use](const MethodInfo& m) { return m.remote == u; }), names);
    paired_callable.insert(names.begin(), names.end());
  }
  // The sets above check the stored column, and this checks the function that judges it. If the
  // function refused one of the six scopes or accepted a value outside them, the two sides would
  // differ even with every row correct.
  EXPECT_EQ(names_where([](const MethodInfo& m) { return paired_device_may_call(m.remote); }), paired_callable);

  // Every other row is refused to paired devices: those only this device
  // may use carry the hook that refuses them on every other door, the rest
  // pass the device room.
  for (const auto& m : all_methods()) {
    // A row open to paired devices must not also carry a hook that keeps it on this device, as the
    // two would contradict each other. Nothing more is asked of such a row.
    if (paired_device_may_call(m.remote)) {
      EXPECT_EQ(m.local_only, LocalOnly::None) << m.name;
      continue;
    }
    // Compares two truth values, so it holds in both directions. `StopEngine` has no hook and its
    // scope is `Never`: true equals true. `OpenSimulator` has a hook, so its scope must be
    // something other than `Never`: false equals false. A row with a hook and the scope `Never`
    // would fail, and so would a refused row with neither.
    EXPECT_EQ(m.local_only == LocalOnly::None, m.remote == RemoteUse::Never) << m.name;
  }
  // `VoiceCapabilitiesV2` and `ListGithubRepos` are in the routed list and still refused to paired
  // devices. That a call may run on another device says nothing about who may send it.
  for (std::string_view never : {"StopEngine", "SignIn", "CloudStatus", "VoiceCapabilitiesV2", "WatchPreviews",
                                 "ProposeAutomationChange", "PollAutomationIntegrationLogin", "ListGithubRepos"})
    EXPECT_EQ(find_method(never)->remote, RemoteUse::Never) << never;
}

// Who an agent's credential (the engine's MCP server inside a chat) may
// call: what its tools call, and the reads a chat's work needs. The
// computer-use calls take their caller from the credential. The user's
// switches, accounts, sign-in, pairing and remote access, updates, the
// engine's lifetime, voice, the Cloud, and everything the engine would do
// outside the agent's sandbox (terminals, project actions, file and git
// writes, automations' settings) are the window's; so are the folders whose
// agent settings the user turned on, which lie outside an agent's bounds.
TEST(MethodCatalog, EveryRowSaysWhetherAnAgentMayCallIt) {
  // An agent's rights are not a subset of a paired device's. `PublishHtml` is open to agents but
  // kept on this device by its hook, while `SetAutomationMemory`, which a paired device needs the
  // Admin scope for, is simply allowed. Neither column can be worked out from the other, so a new
  // method needs a decision in both.
  const Names allowed = {
      "ComputerUseStatus", "DesignConsole", "DesignOpen", "DesignScreenshot", "DesignSelection", "EngineInfo",
      "EngineReady", "FetchToolBlob", "GetAutomationMemory", "GetAutomationRunTools", "GetChangeRequest",
      "GetChangeRequestDiff", "GetChangeRequestRepository", "GetCheckoutDiff", "GetCheckoutFileDiffText",
      "GetCommitCredit", "GetMeshSettings", "GetTitleSettings", "GetWorktreeSettings", "ListAutomationPromptFiles", "ListAutomationRuns", "ListAutomations", "ListBranches", "ListChangeRequestPage",
      "ListCommands", "ListDrives", "ListFolders", "ListGitHistory", "ListGithubRepos", "ListHarnesses",
      "ListModels", "ListProjectActions", "ListRefs", "ListRepos", "ListSkills", "ListWorkspaceDirectory",
      "LocalDevice", "Mutate", "OpenSimulator", "PreviewHtml", "ProposeAutomationChange", "PublishHtml",
      "PublishVisual", "QueueCommand", "QueueMessage", "ReadAttachmentChunk", "ReadDesignAsset",
      "ReadWorkspaceFile", "ReadWorkspaceImage", "RefreshSimulators", "ReleaseHomeFolderSearch",
      "ReportAutomationResult", "RescheduleAutomation", "ResolveGitAvatars", "RunAutomation", "SearchFiles",
      "SearchGitHistory", "SearchHomeFolders", "SearchWorkspaceContent", "SearchWorkspaceFiles",
      "SetAutomationMemory", "ShutdownSimulator", "SimulatorScreenshot", "SimulatorsStatus", "SyncStatus",
      "WarmWorkspaceSearch", "WatchAutomations", "WatchChats", "WatchCheckoutChangeRequest",
      "WatchCheckoutDiffStats", "WatchCheckoutDiffs", "WatchComputerUse", "WatchConnectivity", "WatchDevices",
      "WatchDocMessages", "WatchMeshSettings", "WatchPreviews", "WatchQueue", "WatchSessions",
      "WatchSidebarPreferences", "WatchSimulators", "WatchSpaces", "WatchTransfers", "WatchWorkspaceFiles",
      "WatchWorkspaceGitStatus"};
  // These six have a value of their own in the column, apart from `Allowed`, so that the two kinds
  // can be told from each other. `ComputerUseStatus` and `WatchComputerUse` are plain reads and
  // stay in the first set.
  const Names named_caller = {
      "ComputerUseAction", "ComputerUseAppAction", "ComputerUseAppState", "ComputerUseApps", "ComputerUseDesktop",
      "ComputerUseScreenshot"};
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.agent == AgentUse::Allowed; }), allowed);
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.agent == AgentUse::Caller; }), named_caller);
  // The two sets above check the stored values; this checks that the permission function refuses
  // every other row, whatever value that row holds. The names are turned into strings because a
  // set of `std::string` with its default ordering cannot be searched by a view.
  for (const auto& m : all_methods())
    if (!allowed.contains(std::string(m.name)) && !named_caller.contains(std::string(m.name))) {
      EXPECT_FALSE(agent_may_call(m.agent)) << m.name;
    }

  // Every method the MCP bridge calls (besides ListAgentAccounts, the
  // accounts being the window's: an agent's harness list then leaves
  // `signedIn` unknown).
  const Names bridge = {
      "ComputerUseDesktop", "DesignConsole", "DesignOpen", "DesignScreenshot", "DesignSelection", "EngineInfo",
      "GetAutomationMemory", "GetAutomationRunTools", "GetMeshSettings", "ListAutomationRuns",
      "ListAutomations", "ListHarnesses", "ListModels", "LocalDevice", "Mutate", "OpenSimulator", "PreviewHtml",
      "ProposeAutomationChange", "PublishHtml", "PublishVisual", "QueueCommand", "QueueMessage", "RefreshSimulators",
      "ReportAutomationResult", "RescheduleAutomation", "RunAutomation", "SetAutomationMemory", "ShutdownSimulator",
      "SimulatorScreenshot", "WatchChats", "WatchDevices", "WatchDocMessages", "WatchSessions",
      "WatchSidebarPreferences", "WatchSpaces"};
  // Asks the function instead of comparing with `Allowed`, because `ComputerUseDesktop` is in this
  // list and has the `Caller` value. A call missing from the catalogue would be followed through a
  // null pointer, so a renamed method must be renamed here too.
  for (const auto& name : bridge) EXPECT_TRUE(agent_may_call(find_method(name)->agent)) << name;
  // Asks for the exact value and not just a refusal. `ForkSideChat` is in this list although a
  // paired device with the Drive scope may call it.
  for (std::string_view window :
       {"SetComputerUseEnabled", "SetComputerUsePersonalData", "SetComputerUseClipboardSecrets", "SetRemoteAccess",
        "BeginPairing", "ApprovePairing", "SignIn", "SignOut", "SelectOrg", "StartAgentLogin", "ActivateAgentAccount",
        "StopEngine", "ApplyUpdate", "InstallHarness", "OpenTerminal", "WriteTerminal", "RunProjectAction",
        "WriteWorkspaceFile", "ResolveAutomationChange", "SaveAutomation", "ForkSideChat", "PrepareVoiceV2",
        "ListAgentAccounts"})
    EXPECT_EQ(find_method(window)->agent, AgentUse::WindowOnly) << window;
}

// A row open to agents or paired devices names what it reaches, and only
// such a row: these are the ones whose target the bound check weighs.
TEST(MethodCatalog, EveryOpenRowNamesItsTarget) {
  // Holds in both directions, as both sides are truth values. `WatchPreviews` is refused to paired
  // devices but open to agents, so it needs a target. `ForkSideChat` is the reverse and needs one
  // as well. `StopEngine` is closed to both and must stay unnamed. Opening a row to either side
  // without giving it a target fails here, with the row's name printed.
  for (const auto& m : all_methods())
    EXPECT_EQ(m.target == TargetKind::Unnamed, !agent_may_call(m.agent) && !paired_device_may_call(m.remote))
        << m.name;
  // Selects the rows of one target kind. The kinds compared below do not cover every open row:
  // `ListModels` is open and appears in none of them, so for it the test only proves that some
  // target is named.
  auto kind = [](TargetKind k) { return names_where([k](const MethodInfo& m) { return m.target == k; }); };
  EXPECT_EQ(kind(TargetKind::ChatWork),
            (Names{"BeginQueuedMessageEdit", "FinishQueuedMessageEdit", "ForkSideChat", "LimitResume",
                   "MoveQueuedMessage", "QueueCommand", "QueueMessage", "RegenerateChatTitle", "RemoveQueuedMessage",
                   "RenewQueuedMessageEdit", "SendQueuedMessageNow", "SteerQueuedMessageNow", "TakeProjectActionSetup",
                   "UpdateQueuedMessage"}));
  EXPECT_EQ(kind(TargetKind::AutomationStart), (Names{"RunAutomation"}));
  // Writing an automation's memory is in this kind, while reading it through `GetAutomationMemory`
  // is not. `RunAutomation` has a kind to itself, so starting an automation can be weighed apart
  // from a run acting on its own.
  EXPECT_EQ(kind(TargetKind::AutomationOwn),
            (Names{"GetAutomationRunTools", "ReportAutomationResult", "RescheduleAutomation", "SetAutomationMemory"}));
  EXPECT_EQ(kind(TargetKind::Mutate), (Names{"Mutate"}));
  EXPECT_EQ(kind(TargetKind::Chat), (Names{"FetchToolBlob", "WatchDocMessages", "WatchQueue"}));
  EXPECT_EQ(kind(TargetKind::Attachment), (Names{"ReadAttachmentChunk"}));
  EXPECT_EQ(kind(TargetKind::ChatFolder), (Names{"WatchPreviews"}));
}

// Only the four list watches take in the paired computers' rows; every other
// stream, the chat's own messages included, is left as it is.
TEST(MethodCatalog, TheListWatchesNameThePeerRowsTheyMerge) {
  // Each kind of row belongs to exactly one watch. A second method with the same kind would make
  // the set larger than expected and fail.
  const std::map<PeerRows, Names> merged = {{PeerRows::Devices, {"WatchDevices"}},
                                            {PeerRows::Spaces, {"WatchSpaces"}},
                                            {PeerRows::Chats, {"WatchChats"}},
                                            {PeerRows::Sessions, {"WatchSessions"}}};
  // Collects the four names while the loop checks them one by one, for the two checks that follow.
  Names any;
  for (const auto& [rows, names] : merged) {
    EXPECT_EQ(names_where([r = rows](const MethodInfo& m) { return m.peer_rows == r; }), names);
    any.insert(names.begin(), names.end());
  }
  // Catches what the loop cannot see: a row with a kind that is missing from the map would appear
  // on the left side and not on the right.
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.peer_rows != PeerRows::None; }), any);
  // The names come from the catalogue comparison just made, so the lookup is followed without a
  // check for null.
  for (const auto& name : any) EXPECT_TRUE(find_method(name)->stream()) << name;
  EXPECT_EQ(find_method("WatchDocMessages")->peer_rows, PeerRows::None);
}

TEST(MethodCatalog, RunnerActivityCountsCallsThatDoWork) {
  // Pairs a name with the expected answer. The cases hold names and not rows, so that a name
  // outside the catalogue can be tried as well.
  struct Case {
    std::string_view method;
    bool counts;
  };
  // `NotAMethod` finds no row, so the function receives a null pointer and must answer true: what
  // is not known counts as work. A false there would let unknown calls pass as idle. `AuthStatus`
  // and `WatchChats` show that an open stream alone does not count.
  for (auto c : {Case{"ListRepos", false}, Case{"WatchChats", false}, Case{"UpdateStatus", false},
                 Case{"SetViewportFocus", false}, Case{"EngineReady", false}, Case{"ListHarnesses", false},
                 Case{"QueueMessage", true}, Case{"Mutate", true}, Case{"ApplyUpdate", true},
                 Case{"NotAMethod", true}, Case{"ProbeSync", false}, Case{"AuthStatus", false}})
    EXPECT_EQ(counts_as_runner_activity(find_method(c.method)), c.counts) << c.method;
}

// The methods whose calls a Cloud runner does not count as work: the reads,
// listings, watches and probes, the readiness call and the viewport focus.
const Names idle_for_runner = {
    "AuthStatus", "CheckHarnessUpdates", "EngineInfo", "EngineReady", "FetchAll", "FetchToolBlob", "FocusChat",
    "GetAutomationMemory", "GetAutomationRunTools", "GetChangeRequest", "GetChangeRequestDiff",
    "GetChangeRequestRepository", "GetCheckoutDiff", "GetCheckoutFileDiffText", "GetCommitCredit", "GetMeshSettings",
    "GetProjectAgentSettings", "GetTitleSettings", "GetWorktreeSettings", "ListAgentAccounts",
    "ListAutomationPromptFiles",
    "ListAutomationRuns", "ListAutomations", "ListBranches", "ListChangeRequestPage", "ListCloudBranches",
    "ListCommands", "ListDrives", "ListFolders", "ListGitHistory", "ListGithubRepos", "ListHarnesses",
    "ListLinearTeams", "ListModels", "ListNearbyHosts", "ListOrgs", "ListPairedDevices", "ListProjectActions",
    "ListRefs", "ListRemoteAudit", "ListRemoteHosts", "ListRepos", "ListSkills", "ListWorkspaceDirectory",
    "LocalDevice", "LocalImportStatus", "ProbeSync", "ReadAttachmentChunk", "ReadDesignAsset", "ReadWorkspaceFile",
    "ReadWorkspaceImage", "ReleaseHomeFolderSearch", "ResolveAutomationChange", "ResolveGitAvatars", "SearchFiles",
    "SearchGitHistory", "SearchHomeFolders", "SearchWorkspaceContent", "SearchWorkspaceFiles", "SetViewportFocus",
    "SubscribeTerminal", "SyncStatus", "UpdateStatus", "WarmWorkspaceSearch", "WatchAutomations", "WatchChats",
    "WatchCheckoutChangeRequest", "WatchCheckoutDiffStats", "WatchCheckoutDiffs", "WatchComputerUse",
    "WatchConnectivity", "WatchDesignRequests", "WatchDevices", "WatchDocMessages", "WatchHarnessUpdates",
    "WatchMeshSettings", "WatchNearbyHosts", "WatchPairingRequests", "WatchPreviews", "WatchQueue",
    "WatchRemoteHosts", "WatchRemotePresence", "WatchSessions", "WatchSidebarPreferences", "WatchSimulators",
    "WatchSpaces", "WatchTransfers", "WatchWorkspaceFiles", "WatchWorkspaceGitStatus"};

TEST(MethodCatalog, EveryMethodIsWorkOrIdleForARunner) {
  // The verb in a name does not decide. `FetchAll` and `ResolveAutomationChange` are idle, while
  // `ForkSideChat` counts as work, so a new method has to be placed by hand.
  EXPECT_EQ(names_where([](const MethodInfo& m) { return m.activity == RunnerActivity::Idle; }), idle_for_runner);
  // Runs the same comparison through the function, over the whole catalogue and not just the
  // sample cases above. It takes the row's address, because its parameter may also be null for an
  // unknown name.
  EXPECT_EQ(names_where([](const MethodInfo& m) { return !counts_as_runner_activity(&m); }), idle_for_runner);
}

}  // namespace
}  // namespace tessarin::api
