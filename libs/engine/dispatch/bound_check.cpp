#include "engine/dispatch/bound_check.hpp"

#include "api/chats/agent_reach.hpp"
#include "api/chats/command_params.hpp"
#include "api/mutate/mutate_ops.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "engine/dispatch/agent_door.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::dispatch {

namespace {

using Refusal = std::optional<std::string>;
using doc::SandboxMode;

// What the check reads of a call besides its route, read the way the route
// is (only these members, each of its type).
struct OriginChat {
  std::optional<std::string> chat_id;
};
TESSARIN_JSON_RECORD(OriginChat, "OriginChat", (chat_id, "chatId", optional));

struct NamedTargets {
  std::optional<OriginChat> agent_origin;
  std::optional<std::string> id;
};
TESSARIN_JSON_RECORD(NamedTargets, "NamedTargets",
  (agent_origin, "agentOrigin", optional),
  (id, "id", optional));

// Who made the call, as far as bounds go. An agent is the chat its call's
// origin names (stamped from its credential on the local door).
struct Caller {
  std::optional<AgentChat> agent;
  bool credential = false;
  std::optional<PairedCaller> paired;

  // A paired device without the workspace scope runs only within its chats'
  // bounds, as an agent does.
  bool bounded_runs() const { return agent || (paired && !paired->holds(api::RemoteScope::Workspace)); }
  bool window() const { return !agent && !paired; }
};

std::string paired_needs_workspace(std::string_view what) {
  return "forbidden: " + std::string(what) + " needs the workspace scope";
}

std::string wider_name(SandboxMode mode) { return "sandbox " + json::to_value(mode).as_string(); }

struct Check {
  const Call& call;
  const api::MethodInfo& row;
  BoundJudges judges;
  Caller caller;
  NamedTargets named;

  const std::optional<ChatFacts> facts_of(std::string_view chat_id) const {
    return judges.chats ? judges.chats->chat(chat_id) : std::nullopt;
  }

  // A run command's own folder, approvals, worktree and sandbox, against
  // the chat it runs in.
  rt::Awaitable<Refusal> run_refusal(const std::string& chat_id, const ChatFacts& chat, const doc::RunRequest& run) const {
    if (!caller.bounded_runs()) co_return std::nullopt;
    if (caller.paired && !caller.agent && (run.sandbox > chat.sandbox || run.sandbox > SandboxMode::WorkspaceWrite))
      co_return paired_needs_workspace(row.name);
    if (run.auto_approve && !(judges.approvals && judges.approvals->auto_approves(chat_id)))
      co_return api::auto_approve_text(chat_id);
    if (!judges.chats) co_return std::nullopt;
    if (run.worktree) {
      auto judged = judges.chats->repo_within_spaces(run.worktree->repo_path);
      const bool inside = co_await std::move(judged);
      if (!inside) co_return api::worktree_repo_outside_text(run.worktree->repo_path);
    } else if (!run.cwd.empty() && !proto::is_home_path(run.cwd)) {
      // "~" is the chat's own folder to the run.
      auto judged = judges.chats->folder_within_chat(chat_id, run.cwd);
      const bool inside = co_await std::move(judged);
      if (!inside) co_return api::run_folder_outside_text(chat_id, run.cwd);
    }
    co_return std::nullopt;
  }

  // Work put into the chat `chatId`: a message, a command, an edit of what
  // is queued for it.
  rt::Awaitable<Refusal> chat_work() const {
    const auto& chat_id = call.route.chat_id;
    if (!chat_id || !judges.chats) co_return std::nullopt;
    if (caller.agent)
      if (auto refusal = judges.chats->work_refusal(*caller.agent, *chat_id, run_sandbox())) co_return refusal;
    auto chat = facts_of(*chat_id);
    if (!chat) co_return std::string(api::missing_chat_text);
    auto queued = json::read<api::QueueCommandParams>(call.params);
    if (!queued) co_return std::nullopt;
    if (const auto* run = std::get_if<doc::command::Run>(&queued->command))
    {
      auto judged = run_refusal(*chat_id, *chat, run->request);
      co_return co_await std::move(judged);
    }
    if (const auto* answer = std::get_if<doc::command::RespondInput>(&queued->command); answer && caller.agent) {
      if (*chat_id == caller.agent->chat_id) co_return api::own_chat_input_text();
      if (judges.approvals && judges.approvals->asks_approval(*chat_id, answer->request_id))
        co_return api::approval_input_text();
    }
    co_return std::nullopt;
  }

  std::optional<SandboxMode> run_sandbox() const {
    auto queued = json::read<api::QueueCommandParams>(call.params);
    if (!queued) return std::nullopt;
    if (const auto* run = std::get_if<doc::command::Run>(&queued->command)) return run->request.sandbox;
    return std::nullopt;
  }

  rt::Awaitable<Refusal> mutate() const {
    const auto* params = call.mutate_op();
    if (!params) co_return std::nullopt;
    const auto op = api::mutate_op_of(*params);
    const auto& op_row = api::mutate_op_row(op);
    if (op_row.target == api::MutateTarget::NewChat && caller.agent && judges.chats) {
      if (auto own = facts_of(caller.agent->chat_id); own && own->delegated)
        co_return std::string(api::delegated_creator_text);
      if (const auto* child = std::get_if<api::CreateChat>(params)) {
        auto judged = judges.chats->child_refusal(*caller.agent, *child);
        co_return co_await std::move(judged);
      }
    }
    // Drive sets a chat's config, but widens no chat.
    if (const auto* set = std::get_if<api::SetChatConfig>(params);
        set && caller.paired && !caller.paired->holds(api::RemoteScope::Workspace)) {
      auto chat = facts_of(set->chat_id);
      if (!chat) co_return std::string(api::missing_chat_text);
      if (set->config.sandbox > chat->sandbox || set->config.sandbox > SandboxMode::WorkspaceWrite)
        co_return paired_needs_workspace("Mutate " + std::string(api::mutate_op_name(op)));
    }
    co_return std::nullopt;
  }

  // Whether an automation's run is no wider than the calling agent's chat:
  // its sandbox, its approvals and its folder.
  rt::Awaitable<Refusal> automation_no_wider(const std::string& id) const {
    if (!judges.automations) co_return std::nullopt;
    auto asked = judges.automations->run_shape(id);
    auto shape = co_await std::move(asked);
    if (!shape) co_return std::nullopt;  // the arm answers for an unknown id
    const auto& own_chat = caller.agent->chat_id;
    auto own = facts_of(own_chat);
    const auto own_sandbox = own ? own->sandbox : SandboxMode::ReadOnly;
    if (shape->sandbox > own_sandbox) co_return api::wider_automation_text(id, wider_name(shape->sandbox));
    if (shape->auto_approve && !(judges.approvals && judges.approvals->auto_approves(own_chat)))
      co_return api::wider_automation_text(id, "it approves on its own");
    if (shape->folder && judges.chats) {
      auto judged = judges.chats->folder_within_chat(own_chat, *shape->folder);
      const bool inside = co_await std::move(judged);
      if (!inside) co_return api::wider_automation_text(id, "folder " + *shape->folder);
    }
    co_return std::nullopt;
  }

  // The automation a call names by `id`, or by the chat `chatId` its run is;
  // the caller's own run's automation is always its own to change.
  rt::Awaitable<Refusal> automation_own() const {
    if (!judges.automations) co_return std::nullopt;
    const auto& own_chat = caller.agent->chat_id;
    std::optional<std::string> id = named.id;
    if (!id && call.route.chat_id) {
      if (*call.route.chat_id == own_chat) co_return std::nullopt;
      auto asked = judges.automations->automation_of_run(*call.route.chat_id);
      id = co_await std::move(asked);
    }
    if (!id) co_return std::nullopt;  // no automation's run: the arm refuses it
    auto own_run = judges.automations->automation_of_run(own_chat);
    const auto own_automation = co_await std::move(own_run);
    if (own_automation == id) co_return std::nullopt;
    auto judged = automation_no_wider(*id);
    co_return co_await std::move(judged);
  }

  rt::Awaitable<Refusal> run() const {
    if (caller.window()) co_return std::nullopt;
    if (caller.credential && judges.chats) {
      // A credential lives no longer than its chat.
      auto own = facts_of(caller.agent->chat_id);
      if (!own || own->archived) co_return std::string(agent_session_ended);
    }
    switch (row.target) {
      case api::TargetKind::Unnamed:
        if (caller.paired) co_return "forbidden: " + std::string(row.name) + " is not available to paired devices";
        co_return window_only_refusal(row.name);
      case api::TargetKind::ChatWork: {
        auto judged = chat_work();
        co_return co_await std::move(judged);
      }
      case api::TargetKind::Mutate: {
        auto judged = mutate();
        co_return co_await std::move(judged);
      }
      case api::TargetKind::AutomationStart:
        if (!caller.agent || !named.id) co_return std::nullopt;
        {
          auto judged = automation_no_wider(*named.id);
          co_return co_await std::move(judged);
        }
      case api::TargetKind::AutomationOwn:
        if (!caller.agent) co_return std::nullopt;
        {
          auto judged = automation_own();
          co_return co_await std::move(judged);
        }
      // Reads of a chat, this engine's facts, the caller's own view, and the
      // paths that their arms keep inside the user's spaces.
      case api::TargetKind::Engine:
      case api::TargetKind::Chat:
      case api::TargetKind::Path:
      case api::TargetKind::Caller: break;
    }
    co_return std::nullopt;
  }
};

Caller caller_of(const Call& call, const NamedTargets& named) {
  Caller out;
  out.paired = call.paired;
  const std::string device = call.route.agent_origin ? call.route.agent_origin->device_id.value_or("") : "";
  if (call.agent) {
    // The credential's chat, whatever the params hold (a call without
    // params has no origin written into them).
    out.agent = AgentChat{call.agent->chat_id, device};
    out.credential = true;
  } else if (call.route.agent_origin && named.agent_origin && named.agent_origin->chat_id) {
    out.agent = AgentChat{*named.agent_origin->chat_id, device};
  }
  return out;
}

}  // namespace

rt::Awaitable<std::optional<std::string>> check_bounds(const Call& call, BoundJudges judges) {
  if (!call.method) co_return std::nullopt;
  auto named = api::read_route_record<NamedTargets>(call.params);
  auto caller = caller_of(call, named);
  Check check{call, *call.method, judges, std::move(caller), std::move(named)};
  co_return co_await check.run();
}

}  // namespace tessarin::engine::dispatch
