#include "engine/dispatch/bound_check.hpp"

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "api/chats/agent_reach.hpp"
#include "api/chats/command_params.hpp"
#include "api/mutate/mutate_ops.hpp"
#include "api/queue/attached_files.hpp"
#include "api/terminals/terminal_params.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/text/unicode.hpp"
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

// What a Path row's params name on the disk: the checkouts git works in
// (`cwd`, `repoPath` and its second key `repo`), a space's checkout whose
// files a call reads (`checkoutPath`), paths that name a place of their
// own, or are read from the engine's working folder, when they do not lie
// inside the folder the call names (`path`, `directory`), and the chat or
// space whose checkout the call reads.
struct PathTargets {
  std::optional<std::string> cwd;
  std::optional<std::string> repo_path;
  std::optional<std::string> repo;
  std::optional<std::string> checkout_path;
  std::optional<std::string> path;
  std::optional<std::string> directory;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> project_id;
};
TESSARIN_JSON_RECORD(PathTargets, "PathTargets",
  (cwd, "cwd", optional),
  (repo_path, "repoPath", optional),
  (repo, "repo", optional),
  (checkout_path, "checkoutPath", optional),
  (path, "path", optional),
  (directory, "directory", optional),
  (chat_id, "chatId", optional),
  (space_id, "spaceId", optional),
  (project_id, "projectId", optional));

// The file an attachment read names (a path, or a pending reference).
struct AttachmentTarget {
  std::optional<std::string> path;
};
TESSARIN_JSON_RECORD(AttachmentTarget, "AttachmentTarget", (path, "path", optional));

// Who made the call, as far as bounds go: what its door proved (the
// window; a paired device with its scopes; an agent's credential), and an
// agent its params name (`agentOrigin`), which only narrows: the call is
// judged as that agent too, never instead of its door.
struct Caller {
  std::optional<AgentChat> agent;
  bool credential = false;
  std::optional<PairedCaller> paired;

  // A paired device without the workspace scope works only within the
  // host's spaces and its chats' bounds.
  bool paired_bounded() const { return paired && !paired->holds(api::RemoteScope::Workspace); }
  bool bounded_runs() const { return agent || paired_bounded(); }
  bool window() const { return !agent && !paired; }
};

// A path that names a place of its own rather than one inside the folder
// the call reads: absolute, or the home folder's.
bool names_a_place(std::string_view path) { return path.starts_with('/') || path == "~" || path.starts_with("~/"); }

// A relative path as an arm that names no other folder opens it: from the
// engine's working folder; a blank one is the home folder.
std::string from_working_folder(std::string_view path) {
  if (text::trim(path).empty()) return "~";
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (ec) return std::string(path);  // judged as relative: outside every bound
  return (here / std::string(path)).string();
}

// The place of `folder` when it lies within the bounds of the agent's chat
// `chat_id` and, for a paired device without the workspace scope, the
// host's spaces; none when outside. The place is read once, by the first
// judge; a second judges what it read.
rt::Awaitable<std::optional<api::DiskPlace>> place_within(const AgentBounds* chats, std::optional<std::string> chat_id,
                                                          bool paired, std::string folder, PathUse use) {
  std::optional<api::DiskPlace> place;
  if (chat_id) {
    auto judged = chats->path_within(*chat_id, folder, use);
    place = co_await std::move(judged);
    if (!place) co_return std::nullopt;
  }
  if (paired) {
    auto judged = place ? chats->path_within(std::nullopt, place->root.string(), PathUse::Folder)
                        : chats->path_within(std::nullopt, folder, use);
    auto again = co_await std::move(judged);
    if (!again) co_return std::nullopt;
    if (!place) place = std::move(again);
  }
  co_return place;
}

// The door's judge of the caller's bounds, for an arm that serves
// checkouts no params name (a stream of them): each is read and judged as
// a checkout a call names.
std::function<rt::Awaitable<std::optional<api::DiskPlace>>(std::string)> bounds_judge(
    const AgentBounds* chats, std::optional<std::string> chat_id, bool paired) {
  return [chats, chat_id = std::move(chat_id), paired](std::string folder) {
    return place_within(chats, chat_id, paired, std::move(folder), PathUse::Checkout);
  };
}

std::string paired_needs_workspace(std::string_view what) {
  return "forbidden: " + std::string(what) + " needs the workspace scope";
}

std::string wider_name(SandboxMode mode) { return "sandbox " + json::to_value(mode).as_string(); }

struct Check {
  Call& call;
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
    if (caller.paired_bounded() && (run.sandbox > chat.sandbox || run.sandbox > SandboxMode::WorkspaceWrite))
      co_return paired_needs_workspace(row.name);
    if (run.auto_approve && !(judges.approvals && judges.approvals->auto_approves(chat_id)))
      co_return api::auto_approve_text(chat_id);
    if (!judges.chats) co_return std::nullopt;
    if (run.worktree) {
      // A worktree is made of a repository within the chat's bounds, as
      // its folder would be.
      auto judged = judges.chats->folder_within_chat(chat_id, run.worktree->repo_path);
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
    {
      auto judged = attached_refusal();
      if (auto refusal = co_await std::move(judged)) co_return refusal;
    }
    auto queued = json::read<api::QueueCommandParams>(call.params);
    if (!queued) co_return std::nullopt;
    if (const auto* run = std::get_if<doc::command::Run>(&queued->command))
    {
      auto judged = run_refusal(*chat_id, *chat, run->request);
      co_return co_await std::move(judged);
    }
    if (const auto* answer = std::get_if<doc::command::RespondInput>(&queued->command); answer && caller.agent) {
      if (*chat_id == caller.agent->chat_id) co_return api::own_chat_input_text();
      if (!judges.approvals || judges.approvals->asks_approval(*chat_id, answer->request_id))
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

  // Whether an automation's run is no wider than a paired device without
  // the workspace scope: a sandbox no wider than workspace-write, no
  // approving on its own, a folder in the host's spaces.
  rt::Awaitable<Refusal> automation_within_device(const std::string& id) const {
    if (!judges.automations) co_return std::nullopt;
    auto asked = judges.automations->run_shape(id);
    auto shape = co_await std::move(asked);
    if (!shape) co_return std::nullopt;  // the arm answers for an unknown id
    if (shape->sandbox > SandboxMode::WorkspaceWrite || shape->auto_approve) co_return paired_needs_workspace(row.name);
    if (shape->folder && judges.chats) {
      auto judged = judges.chats->path_within(std::nullopt, *shape->folder, PathUse::Folder);
      if (!(co_await std::move(judged))) co_return paired_needs_workspace(row.name);
    }
    co_return std::nullopt;
  }

  rt::Awaitable<Refusal> automation_start() const {
    if (!named.id) co_return std::nullopt;
    if (caller.agent) {
      auto judged = automation_no_wider(*named.id);
      if (auto refusal = co_await std::move(judged)) co_return refusal;
    }
    if (!caller.paired_bounded()) co_return std::nullopt;
    auto judged = automation_within_device(*named.id);
    co_return co_await std::move(judged);
  }

  // The place of `folder` when it lies within the caller's bounds (an
  // agent's chat's, and a paired device's spaces); none when outside.
  rt::Awaitable<std::optional<api::DiskPlace>> path_allowed(std::string folder, PathUse use) const {
    return place_within(judges.chats, caller.agent ? std::optional(caller.agent->chat_id) : std::nullopt,
                        caller.paired_bounded(), std::move(folder), use);
  }

  // The folder a terminal starts in, read as the terminal's arm reads it:
  // a blank or "~" cwd is the chat's own folder, a canvas chat's the
  // space's. None for params that open no terminal.
  std::optional<std::string> terminal_folder() const {
    auto open = json::read<api::OpenTerminalParams>(call.params);
    if (!open) return std::nullopt;
    auto chat = facts_of(open->chat_id);
    std::optional<std::string> canvas;
    if (auto space = api::canvas_space_of(open->chat_id)) canvas = judges.chats->space_folder(*space);
    return api::terminal_folder_text(*open, chat ? chat->cwd : std::nullopt, canvas);
  }

  // A Path row: every folder its params name lies within the caller's
  // bounds, and where git runs, its top level too (the files the arm reads
  // below a folder it keeps there itself). A checkout's place, read once
  // here, is handed to the arm, which works in that place. A device with
  // the workspace scope reaches what the arm allows, as the window does (it
  // could make any folder a space).
  rt::Awaitable<Refusal> path_refusal() const {
    if (!caller.agent && !caller.paired_bounded()) co_return std::nullopt;
    if (!judges.chats) co_return std::nullopt;
    call.found.within_bounds = bounds_judge(judges.chats, caller.agent ? std::optional(caller.agent->chat_id) : std::nullopt,
                                            caller.paired_bounded());
    std::vector<std::pair<std::string, PathUse>> folders;
    auto terminal = row.family == api::MethodFamily::Terminals ? terminal_folder() : std::nullopt;
    if (terminal) folders.emplace_back(std::move(*terminal), PathUse::Folder);
    else if (auto refusal = named_folders(folders)) co_return refusal;
    // An agent of a chat hosted elsewhere is judged by its folders as
    // written, so nothing was read on this disk to hand on.
    const auto own = caller.agent ? facts_of(caller.agent->chat_id) : std::nullopt;
    const bool read_here = !caller.agent || (own && own->here);
    for (const auto& [folder, use] : folders) {
      auto judged = path_allowed(folder, use);
      auto place = co_await std::move(judged);
      if (!place) co_return path_outside_text(folder);
      if (use != PathUse::Folder && read_here) call.found.places.push_back(api::NamedPlace{folder, std::move(*place)});
    }
    co_return std::nullopt;
  }

  // The folders a Path row's params name, as its arm reads them; a chat the
  // registry lacks is refused.
  Refusal named_folders(std::vector<std::pair<std::string, PathUse>>& folders) const {
    auto named_paths = api::read_route_record<PathTargets>(call.params);
    // SearchFiles names a space's checkout by `path`.
    if (row.method == api::Method::SearchFiles && named_paths.space_id && named_paths.path)
      named_paths.checkout_path = std::exchange(named_paths.path, std::nullopt);
    // A workspace's file and search calls read files alone: a workspace
    // inside a larger repository is served as its plain folder, within the
    // bounds.
    const bool files_alone = row.family == api::MethodFamily::Files || row.family == api::MethodFamily::Search;
    const auto workspace = files_alone ? PathUse::Workspace : PathUse::Checkout;
    for (const auto* checkout : {&named_paths.cwd, &named_paths.repo_path, &named_paths.repo})
      if (*checkout) folders.emplace_back(**checkout, PathUse::Checkout);
    if (named_paths.checkout_path) folders.emplace_back(*named_paths.checkout_path, workspace);
    // A path that names no place of its own is read inside the folder the
    // call names, or without one from the engine's working folder.
    const bool names_folder = !folders.empty() || named_paths.chat_id || named_paths.space_id || named_paths.project_id;
    for (const auto* path : {&named_paths.path, &named_paths.directory}) {
      if (!*path) continue;
      if (names_a_place(**path)) folders.emplace_back(**path, PathUse::Folder);
      else if (!names_folder) folders.emplace_back(from_working_folder(**path), PathUse::Folder);
    }
    if (named_paths.chat_id) {
      // A chat the registry lacks has no folder to judge.
      if (!facts_of(*named_paths.chat_id)) return std::string(api::missing_chat_text);
      // A paired device reads any chat of its host; an agent one within its
      // own bounds.
      if (caller.agent)
        if (auto folder = judges.chats->chat_folder(*named_paths.chat_id))
          folders.emplace_back(std::move(*folder), workspace);
    }
    for (const auto* space : {&named_paths.space_id, &named_paths.project_id})
      if (*space)
        if (auto folder = judges.chats->space_folder(**space)) folders.emplace_back(std::move(*folder), workspace);
    return std::nullopt;
  }

  // Where a file the calling agent names lies for it: an upload its chat's
  // own messages attach, beneath the store's folder, or a file within its
  // chat's bounds, beneath the folder of the bounds that holds it (no link
  // followed below it, so nothing put in its place since leads out). None
  // of an upload no message of its chat attaches, or of any other file.
  enum class FileVerdict { Found, Unattached, Outside };
  struct JudgedFile {
    FileVerdict verdict = FileVerdict::Outside;
    std::optional<api::DiskPlace> place;
  };
  rt::Awaitable<JudgedFile> agent_file(std::string named) const {
    const auto& chat_id = caller.agent->chat_id;
    if (judges.attachments) {
      auto asked = judges.attachments->upload_named(chat_id, named);
      if (auto upload = co_await std::move(asked)) {
        if (!upload->own_folder) co_return JudgedFile{FileVerdict::Unattached, std::nullopt};
        co_return JudgedFile{FileVerdict::Found, api::DiskPlace{*upload->own_folder, std::nullopt}};
      }
    }
    // The folders of a chat hosted elsewhere are that device's: nothing on
    // this disk lies within them.
    if (const auto own = facts_of(chat_id); !own || !own->here) co_return JudgedFile{};
    auto judged = judges.chats->path_within(chat_id, std::move(named), PathUse::File);
    auto place = co_await std::move(judged);
    if (!place) co_return JudgedFile{};
    co_return JudgedFile{FileVerdict::Found, std::move(place)};
  }

  // A file an agent reads back, as `agent_file` finds it. The arm reads
  // only what was found here; the window and paired devices read what the
  // arm allows.
  rt::Awaitable<Refusal> attachment_refusal() const {
    if (!caller.agent || !judges.chats) co_return std::nullopt;
    auto named_path = api::read_route_record<AttachmentTarget>(call.params).path;
    if (!named_path) co_return std::nullopt;  // the arm answers bad params
    call.found.within_bounds = bounds_judge(judges.chats, caller.agent->chat_id, false);
    auto judged = agent_file(*named_path);
    auto file = co_await std::move(judged);
    if (file.verdict == FileVerdict::Unattached) co_return api::unattached_upload_text(*named_path);
    if (file.verdict == FileVerdict::Outside) co_return path_outside_text(*named_path);
    call.found.places.push_back(api::NamedPlace{*named_path, std::move(*file.place)});
    co_return std::nullopt;
  }

  // What a call that attaches files attaches, for an agent: only files it
  // may read back, so that the engine hands a program nothing else on its
  // behalf. The refusal names none of them (a link's target, another
  // project's folder).
  rt::Awaitable<Refusal> attached_refusal() const {
    if (!caller.agent || !row.has(api::T_Attaches)) co_return std::nullopt;
    for (auto& named : api::attached_files(call.params)) {
      auto judged = agent_file(std::move(named));
      if ((co_await std::move(judged)).verdict != FileVerdict::Found) co_return api::attachment_outside_text();
    }
    co_return std::nullopt;
  }

  // The chat whose folder an agent's call looks into (its previews): its
  // own, or one of its device whose folder lies within its chat's bounds.
  // A chat the registry lacks is the arm's to answer.
  rt::Awaitable<Refusal> chat_folder_refusal() const {
    if (!caller.agent || !judges.chats) co_return std::nullopt;
    const auto& chat_id = call.route.chat_id;
    const auto& own_chat = caller.agent->chat_id;
    if (!chat_id || *chat_id == own_chat) co_return std::nullopt;
    const auto named_chat = facts_of(*chat_id);
    if (!named_chat) co_return std::nullopt;
    const auto own = facts_of(own_chat);
    auto folder = judges.chats->chat_folder(*chat_id);
    if (!own || own->device_id != named_chat->device_id || !folder) co_return api::chat_outside_text(*chat_id);
    auto judged = judges.chats->folder_within_chat(own_chat, std::move(*folder));
    if (!(co_await std::move(judged))) co_return api::chat_outside_text(*chat_id);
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
    if (caller.agent && judges.chats) {
      // A credential lives no longer than its chat, nor past its chat's
      // move to another device; an origin this registry cannot see, or
      // one of an archived chat, is not believed.
      auto own = facts_of(caller.agent->chat_id);
      if (caller.credential && (!own || own->archived || !own->here)) co_return std::string(agent_session_ended);
      if (!own) co_return api::unknown_agent_chat_text(caller.agent->chat_id);
      if (own->archived) co_return std::string(agent_session_ended);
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
      case api::TargetKind::AutomationStart: {
        auto judged = automation_start();
        co_return co_await std::move(judged);
      }
      case api::TargetKind::AutomationOwn:
        if (!caller.agent) co_return std::nullopt;
        {
          auto judged = automation_own();
          co_return co_await std::move(judged);
        }
      case api::TargetKind::Path: {
        auto judged = path_refusal();
        co_return co_await std::move(judged);
      }
      case api::TargetKind::Attachment: {
        auto judged = attachment_refusal();
        co_return co_await std::move(judged);
      }
      case api::TargetKind::ChatFolder: {
        auto judged = chat_folder_refusal();
        co_return co_await std::move(judged);
      }
      // Reads of a chat, this engine's facts, the caller's own view.
      case api::TargetKind::Engine:
      case api::TargetKind::Chat:
      case api::TargetKind::Caller: break;
    }
    co_return std::nullopt;
  }
};

Caller caller_of(const Call& call, const NamedTargets& named) {
  Caller out;
  // The paired door's scopes bound the call whatever its params name.
  out.paired = call.paired;
  const std::string device = call.route.agent_origin ? call.route.agent_origin->device_id.value_or("") : "";
  if (call.agent) {
    // The credential's chat, whatever the params hold (a call without
    // params has no origin written into them).
    out.agent = AgentChat{call.agent->chat_id, device};
    out.credential = true;
  } else if (call.route.agent_origin && named.agent_origin && named.agent_origin->chat_id) {
    // Named in the params: it narrows the call, judged as that agent's too.
    out.agent = AgentChat{*named.agent_origin->chat_id, device};
  }
  return out;
}

}  // namespace

std::string path_outside_text(std::string_view folder) {
  return "path is outside the workspace: " + std::string(folder);
}

rt::Awaitable<std::optional<std::string>> check_bounds(Call& call, BoundJudges judges) {
  if (!call.method) co_return std::nullopt;
  auto named = api::read_route_record<NamedTargets>(call.params);
  auto caller = caller_of(call, named);
  Check check{call, *call.method, judges, std::move(caller), std::move(named)};
  co_return co_await check.run();
}

}  // namespace tessarin::engine::dispatch
