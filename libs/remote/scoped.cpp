#include "remote/scoped.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::remote {
namespace {

constexpr std::string_view log_target = "tessarin_remote::host";

using S = RemoteScope;
// nullopt: never available to paired devices.
using Row = std::pair<std::string_view, std::optional<RemoteScope>>;
constexpr std::optional<RemoteScope> never = std::nullopt;

constexpr std::array method_rows = std::to_array<Row>({
    // observe
    {"ListHarnesses", S::Observe}, {"GetTitleSettings", S::Observe}, {"GetCommitCredit", S::Observe},
    {"ListModels", S::Observe}, {"ListSkills", S::Observe}, {"ListCommands", S::Observe},
    {"WatchDocMessages", S::Observe}, {"WatchQueue", S::Observe}, {"WatchChats", S::Observe},
    {"WatchSidebarPreferences", S::Observe}, {"WatchDevices", S::Observe}, {"WatchSessions", S::Observe},
    {"WatchSpaces", S::Observe}, {"LocalDevice", S::Observe}, {"EngineInfo", S::Observe},
    {"EngineReady", S::Observe}, {"ListRepos", S::Observe}, {"ListBranches", S::Observe},
    {"ListRefs", S::Observe}, {"GetWorktreeSettings", S::Observe}, {"WatchCheckoutDiffStats", S::Observe},
    {"WatchCheckoutChangeRequest", S::Observe}, {"ListAgentAccounts", S::Observe},
    {"ReadAttachmentChunk", S::Observe}, {"WatchAutomations", S::Observe}, {"ListAutomations", S::Observe},
    {"ListAutomationRuns", S::Observe}, {"GetAutomationMemory", S::Observe}, {"FetchToolBlob", S::Observe},
    {"UpdateStatus", S::Observe}, {"WatchHarnessUpdates", S::Observe},
    // drive
    {"RegenerateChatTitle", S::Drive}, {"QueueCommand", S::Drive}, {"TakeProjectActionSetup", S::Drive},
    {"ForkSideChat", S::Drive}, {"QueueMessage", S::Drive}, {"UpdateQueuedMessage", S::Drive},
    {"BeginQueuedMessageEdit", S::Drive}, {"RenewQueuedMessageEdit", S::Drive},
    {"FinishQueuedMessageEdit", S::Drive}, {"MoveQueuedMessage", S::Drive}, {"RemoveQueuedMessage", S::Drive},
    {"SendQueuedMessageNow", S::Drive}, {"SteerQueuedMessageNow", S::Drive}, {"LimitResume", S::Drive},
    {"Mutate", S::Drive}, {"UploadChunk", S::Drive}, {"UploadCommit", S::Drive}, {"RunAutomation", S::Drive},
    {"UpdateAutomationRun", S::Drive}, {"CancelAutomationRun", S::Drive},
    // review
    {"ListGitHistory", S::Review}, {"SearchGitHistory", S::Review}, {"ResolveGitAvatars", S::Review},
    {"WatchCheckoutDiffs", S::Review}, {"WatchWorkspaceGitStatus", S::Review},
    {"ListChangeRequestPage", S::Review}, {"GetChangeRequestRepository", S::Review},
    {"GetChangeRequest", S::Review}, {"PostChangeRequestComment", S::Review},
    {"GetChangeRequestDiff", S::Review}, {"GetCheckoutDiff", S::Review}, {"GetCheckoutFileDiffText", S::Review},
    // workspace
    {"AddRepo", S::Workspace}, {"CloneRepo", S::Workspace}, {"CreateRepo", S::Workspace},
    {"FetchAll", S::Workspace}, {"SwitchRef", S::Workspace}, {"ListFolders", S::Workspace},
    {"ListDrives", S::Workspace}, {"SearchHomeFolders", S::Workspace}, {"ReleaseHomeFolderSearch", S::Workspace},
    {"SearchFiles", S::Workspace}, {"ListWorkspaceDirectory", S::Workspace},
    {"SearchWorkspaceFiles", S::Workspace}, {"WarmWorkspaceSearch", S::Workspace},
    {"SearchWorkspaceContent", S::Workspace}, {"ReadWorkspaceImage", S::Workspace},
    {"ReadWorkspaceFile", S::Workspace}, {"MoveWorkspaceEntry", S::Workspace},
    {"DeleteWorkspaceEntry", S::Workspace}, {"WriteWorkspaceFile", S::Workspace},
    {"WatchWorkspaceFiles", S::Workspace}, {"CreateWorktree", S::Workspace}, {"DeleteWorktree", S::Workspace},
    {"ListProjectActions", S::Workspace}, {"RunProjectAction", S::Workspace},
    {"DiscardWorkingTree", S::Workspace}, {"ReadDesignAsset", S::Workspace},
    {"WriteDesignExport", S::Workspace}, {"WriteDesignCanvas", S::Workspace},
    {"ListAutomationPromptFiles", S::Workspace},
    // terminal
    {"OpenTerminal", S::Terminal}, {"SubscribeTerminal", S::Terminal}, {"WriteTerminal", S::Terminal},
    {"ResizeTerminal", S::Terminal}, {"CloseTerminal", S::Terminal},
    // admin
    {"CancelInstall", S::Admin}, {"InstallHarness", S::Admin}, {"SetTitleSettings", S::Admin},
    {"SetCommitCredit", S::Admin}, {"SetHarnessEnabled", S::Admin}, {"SetWorktreeSettings", S::Admin},
    {"UpsertProjectAction", S::Admin}, {"DeleteProjectAction", S::Admin}, {"ActivateAgentAccount", S::Admin},
    {"ForgetAgentAccount", S::Admin}, {"StartAgentLogin", S::Admin}, {"RelayAgentLoginCallback", S::Admin},
    {"CompleteAgentLogin", S::Admin}, {"PollAgentLogin", S::Admin}, {"CancelAgentLogin", S::Admin},
    {"SaveAutomation", S::Admin}, {"DeleteAutomation", S::Admin}, {"SetAutomationEnabled", S::Admin},
    {"SetAutomationMemory", S::Admin}, {"ResolveAutomationChange", S::Admin},
    {"TestAutomationPreflight", S::Admin}, {"ConfigureAutomations", S::Admin},
    {"ConnectAutomationIntegration", S::Admin}, {"DisconnectAutomationIntegration", S::Admin},
    {"ListLinearTeams", S::Admin}, {"ApplyUpdate", S::Admin}, {"CheckHarnessUpdates", S::Admin},
    {"ApplyHarnessUpdate", S::Admin}, {"CancelHarnessUpdate", S::Admin}, {"DismissHarnessUpdate", S::Admin},
    {"SetHarnessUpdatePolicy", S::Admin},
    // never
    {"VoiceCapabilitiesV2", never}, {"PrepareVoiceV2", never}, {"OwnVoiceV2", never},
    {"NegotiateVoiceV2", never}, {"ConfirmVoiceMediaV2", never}, {"ReportVoiceMediaV2", never},
    {"StopVoiceV2", never}, {"CancelVoiceAttemptV2", never}, {"WatchPreviews", never}, {"RelayCommand", never},
    {"RetryDelivery", never}, {"FocusChat", never}, {"SetViewportFocus", never}, {"ProbeSync", never},
    {"SyncStatus", never}, {"WatchConnectivity", never}, {"WatchTransfers", never}, {"GetMeshSettings", never},
    {"WatchMeshSettings", never}, {"StopEngine", never}, {"QuiesceForSleep", never}, {"AuthStatus", never},
    {"SignIn", never}, {"SignInHeadless", never}, {"CompleteSignIn", never}, {"SignOut", never},
    {"ListOrgs", never}, {"CreateOrg", never}, {"SelectOrg", never}, {"LocalImportStatus", never},
    {"ImportLocalWorkspace", never}, {"PublishVisual", never}, {"PublishHtml", never}, {"PreviewHtml", never},
    {"ComputerUseStatus", never}, {"SetComputerUseEnabled", never}, {"SetComputerUsePersonalData", never},
    {"SetComputerUseClipboardSecrets", never}, {"WatchComputerUse", never}, {"ComputerUseScreenshot", never},
    {"ComputerUseAction", never}, {"ComputerUseApps", never}, {"ComputerUseAppState", never},
    {"ComputerUseAppAction", never}, {"ComputerUseDesktop", never}, {"DesignOpen", never},
    {"DesignScreenshot", never}, {"DesignConsole", never}, {"DesignSelection", never},
    {"WatchDesignRequests", never}, {"DesignRespond", never}, {"DesignReport", never},
    {"SimulatorsStatus", never}, {"WatchSimulators", never}, {"ConfigureSimulators", never},
    {"RefreshSimulators", never}, {"OpenSimulator", never}, {"ShutdownSimulator", never},
    {"SimulatorScreenshot", never}, {"ProposeAutomationChange", never}, {"ReportAutomationResult", never},
    {"RescheduleAutomation", never}, {"GetAutomationRunTools", never},
    {"StartAutomationIntegrationLogin", never}, {"PollAutomationIntegrationLogin", never},
    {"CloudStatus", never}, {"CloudEnable", never}, {"CloudDelete", never}, {"CloudSessions", never},
    {"CloudSessionWake", never}, {"CloudSessionSleep", never}, {"CloudSessionDelete", never},
    {"CloudUsage", never}, {"BillingStatus", never}, {"BillingCheckout", never}, {"BillingPortal", never},
    {"VaultStatus", never}, {"VaultConnectCodex", never}, {"VaultConnectClaude", never},
    {"VaultPutApiKey", never}, {"VaultAuthorize", never}, {"VaultDisconnect", never},
    {"VaultRevokeDevice", never}, {"GithubConnectStart", never}, {"GithubConnectPoll", never},
    {"ListGithubRepos", never}, {"ListCloudBranches", never}, {"RemoteStatus", never},
    {"SetRemoteAccess", never}, {"BeginPairing", never}, {"CancelPairing", never},
    {"WatchPairingRequests", never}, {"ApprovePairing", never}, {"RejectPairing", never},
    {"ListPairedDevices", never}, {"UpdatePairedDevice", never}, {"RevokePairedDevice", never},
    {"WatchRemotePresence", never}, {"ListRemoteAudit", never}, {"AddRemoteHost", never},
    {"ListRemoteHosts", never}, {"WatchRemoteHosts", never}, {"RemoveRemoteHost", never},
    {"ListNearbyHosts", never}, {"WatchNearbyHosts", never},
});

constexpr std::array mutate_rows = std::to_array<Row>({
    {"createChat", S::Drive}, {"renameChat", S::Drive}, {"setChatArchived", S::Drive},
    {"markChatSeen", S::Drive}, {"setChatSnooze", S::Drive}, {"setChatSettleOnMerge", S::Drive},
    {"setChatLimitResume", S::Drive}, {"linkChatPullRequest", S::Drive}, {"unlinkChatPullRequest", S::Drive},
    {"setChatConfig", S::Drive}, {"setChatBranch", S::Drive}, {"renameSpace", S::Drive},
    {"changeSidebarPin", S::Drive}, {"createSpace", S::Workspace}, {"setChatCwd", S::Workspace},
    {"deleteChat", S::Admin}, {"deleteSpace", S::Admin}, {"renameDevice", S::Admin}, {"removeDevice", S::Admin},
    {"setMesh", never}, {"setSettleOnMerge", never}, {"setSettleIdleDays", never}, {"setLimitResume", never},
    {"setChatActivity", never}, {"setChatHost", never},
});

using Table = std::map<std::string_view, std::optional<RemoteScope>, std::less<>>;

template <std::size_t N>
Table make_table(const std::array<Row, N>& rows) {
  return Table(rows.begin(), rows.end());
}

const Table& methods() {
  static const Table table = make_table(method_rows);
  return table;
}
const Table& mutate_ops() {
  static const Table table = make_table(mutate_rows);
  return table;
}

std::string scope_name(RemoteScope s) { return json::to_value(s).as_string(); }

std::string not_available(std::string_view name) { return std::string(name) + " is not available to paired devices"; }
std::string needs(std::string_view name, RemoteScope s) {
  return std::string(name) + " needs the " + scope_name(s) + " scope";
}

// The scope-check text, without the "forbidden: " prefix.
std::optional<std::string> denial_text(std::string_view method, const json::Value& params, ScopeBits scopes,
                                       std::string_view local_device_id) {
  auto row = methods().find(method);
  if (row == methods().end() || !row->second) return not_available(method);
  if (!(scopes & scope_bit(*row->second))) return needs(method, *row->second);
  if (method == "Mutate") {
    const json::Value* op = params.find("op");
    auto op_row = op && op->is_string() ? mutate_ops().find(op->as_string()) : mutate_ops().end();
    if (op_row == mutate_ops().end()) return not_available("Mutate with this op");
    std::string name = "Mutate " + op->as_string();
    if (!op_row->second) return not_available(name);
    if (!(scopes & scope_bit(*op_row->second))) return needs(name, *op_row->second);
    if (op->as_string() == "createChat") {
      const json::Value* cloud = params.find("cloud");
      if (cloud && cloud->is_bool() && cloud->as_bool()) return std::string("paired devices can't start Cloud sessions");
      if (is_foreign_device(params.find("deviceId"), local_device_id)) return std::string(foreign_device_text);
    }
  }
  if (is_foreign_device(params.find("targetDeviceId"), local_device_id)) return std::string(foreign_device_text);
  return std::nullopt;
}

// A watch stream that ends once the device loses the scope its method
// needs. The inner stream is read by a pump task, so that a scope change
// wakes the reader while the inner stream has nothing to give.
class GuardedStream final : public rpc::ReplyStream {
public:
  GuardedStream(rt::Receiver<rpc::StreamStep> steps, rt::AbortHandle pump, rt::WatchReceiver<ScopeBits> scopes,
                ScopeBits needed, std::string lost_text)
      : steps_(std::move(steps)),
        pump_(std::move(pump)),
        scopes_(std::move(scopes)),
        needed_(needed),
        lost_text_(std::move(lost_text)) {}
  ~GuardedStream() override { pump_.abort(); }
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  rt::Awaitable<rpc::StreamStep> next() override {
    if (ended_) co_return std::optional<json::Value>{};
    for (;;) {
      if (!(scopes_.get() & needed_)) {
        ended_ = true;
        pump_.abort();
        co_return rpc::rpc_fail(rpc::RpcError::message(lost_text_));
      }
      std::size_t which = co_await select_.ready(steps_, scopes_);
      if (which == 1) {
        (void)co_await scopes_.next();
        continue;
      }
      auto step = co_await steps_.recv();
      if (!step || !*step || !**step) {
        ended_ = true;
        if (step && !*step) co_return std::move(*step);
        co_return std::optional<json::Value>{};
      }
      co_return std::move(*step);
    }
  }

private:
  rt::Receiver<rpc::StreamStep> steps_;
  rt::AbortHandle pump_;
  rt::WatchReceiver<ScopeBits> scopes_;
  ScopeBits needed_;
  std::string lost_text_;
  rt::Select select_;
  bool ended_ = false;
};

}  // namespace

ScopeBits scope_bits(const std::vector<RemoteScope>& scopes) {
  ScopeBits bits = 0;
  for (RemoteScope s : scopes) bits |= scope_bit(s);
  return bits;
}

std::vector<RemoteScope> scopes_of(ScopeBits bits) {
  std::vector<RemoteScope> out;
  for (unsigned n = 0; n <= static_cast<unsigned>(RemoteScope::Admin); ++n)
    if (bits & (1u << n)) out.push_back(static_cast<RemoteScope>(n));
  return out;
}

std::optional<RemoteScope> method_scope(std::string_view method) {
  auto row = methods().find(method);
  return row == methods().end() ? std::nullopt : row->second;
}

std::optional<RemoteScope> mutate_op_scope(std::string_view op) {
  auto row = mutate_ops().find(op);
  return row == mutate_ops().end() ? std::nullopt : row->second;
}

std::vector<std::string_view> scoped_method_names() {
  std::vector<std::string_view> out;
  for (const auto& [name, scope] : method_rows) out.push_back(name);
  return out;
}

bool is_foreign_device(const json::Value* member, std::string_view local_device_id) {
  if (!member || member->is_null()) return false;
  return !(member->is_string() && member->as_string() == local_device_id);
}

std::optional<std::string> call_denial(std::string_view method, const json::Value& params, ScopeBits scopes,
                                       std::string_view local_device_id) {
  auto text = denial_text(method, params, scopes, local_device_id);
  if (!text) return std::nullopt;
  return "forbidden: " + *text;
}

std::uint64_t unix_seconds(const rt::Clock& clock) {
  auto ms = clock.wall_ms();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

void ScopedHandler::record_call(std::string_view method, const std::optional<std::string>& chat_id,
                                api::AuditOutcome outcome) {
  if (!audit_) return;
  AuditEntry e;
  e.at = unix_seconds(clock_);
  e.device_id = device_id_;
  e.method = cut_audit_text(method);
  if (chat_id) e.chat_id = cut_audit_text(*chat_id);
  e.outcome = outcome;
  audit_->record(e);
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> ScopedHandler::handle_request(std::string method, json::Value params) {
  std::optional<std::string> chat_id;
  if (audit_) {
    const json::Value* chat = params.find("chatId");
    if (chat && chat->is_string()) chat_id = chat->as_string();
  }
  const ScopeBits scopes = scopes_->get();
  if (auto denied = denial_text(method, params, scopes, local_device_id_)) {
    LOG_INFO(log_target, "remote: call denied", {"device", device_id_}, {"method", cut_audit_text(method)},
             {"denied", cut_audit_text(*denied)});
    record_call(method, chat_id, api::AuditOutcome::Denied);
    co_return rpc::rpc_fail(rpc::RpcError::message("forbidden: " + *denied));
  }
  auto reply = co_await inner_->handle_request(method, std::move(params));
  record_call(method, chat_id, reply ? api::AuditOutcome::Ok : api::AuditOutcome::Error);
  if (!reply || !std::holds_alternative<rpc::ReplyStreamPtr>(*reply)) co_return reply;

  // Only table methods get here, each with one scope.
  const RemoteScope needed = *method_scope(method);
  auto inner = std::move(std::get<rpc::ReplyStreamPtr>(*reply));
  const bool opens_with_ok = inner->opens_with_ok;
  auto [tx, rx] = rt::channel<rpc::StreamStep>(1);
  auto ex = co_await boost::asio::this_coro::executor;
  auto pump = rt::spawn(ex, [inner = std::move(inner), tx = std::move(tx)]() mutable -> rt::Awaitable<void> {
    for (;;) {
      auto step = co_await inner->next();
      const bool last = !step || !*step;
      if (!co_await tx.send(std::move(step)) || last) co_return;
    }
  });
  auto guarded = std::make_unique<GuardedStream>(std::move(rx), pump.abort_handle(), scopes_->subscribe(),
                                                 scope_bit(needed), "forbidden: " + needs(method, needed));
  guarded->opens_with_ok = opens_with_ok;
  co_return rpc::RpcReply(std::move(guarded));
}

}  // namespace tessarin::remote
