/*
 * Carries out the automation service's work on projects, chats and worktrees through the workspace
 * registry, the chat documents and git. Lookups copy plain values out of a registry read, so
 * nothing they return points into the registry. Starting a run and messaging a chat both build a
 * command payload, check that the chat does not hold the prompt yet, and then queue the command.
 * The prompt id ties the steps together: it becomes the command's message id, and the reply
 * lookups and the withdrawal later search the chat for that same id. Chat documents are opened on
 * the caller's task and then read inside run_blocking.
 */
#include "engine/automations/engine_host_ops.hpp"

#include "api/mutate/mutate_params.hpp"
#include "base/log/log.hpp"
#include "doc/registry/tables.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/open_chat.hpp"
#include "engine/dochost/queue_command.hpp"
#include "engine/dochost/queued_messages.hpp"
#include "engine/notifications/desktop_banners.hpp"
#include "engine/notifications/notify_send.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/sessions/project_settings.hpp"
#include "engine/sessions/transcript.hpp"
#include "engine/workspace/mutate_arm.hpp"
#include "engine/workspace/mutate_services.hpp"
#include "engine/workspace/session_view.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
constexpr std::string_view log_target = "tessarin_engine::automations";

// Stored with the cancelled status on a command that withdraw_prompt calls back.
constexpr std::string_view withdrawn_resolution = "the automation run it started has ended";

// Failure texts of send: the first for a chat without a registry row, the second for an idle chat
// where neither the row nor its space names a folder.
constexpr std::string_view chat_gone = "The chat is gone";
constexpr std::string_view no_folder = "The chat has no folder";

// The message id a run or steer command carries; empty for the others.
std::string_view prompt_of(const doc::SessionCommandEntry& command) {
  // The result is a view into the command's payload, so it must not outlive the command.
  if (const auto* run = std::get_if<doc::command::Run>(&command.payload)) return run->message_id;
  if (const auto* steer = std::get_if<doc::command::Steer>(&command.payload); steer && steer->message_id)
    return *steer->message_id;
  // Callers need a non-empty prompt id: an empty one would equal this result and match, for
  // instance, an interrupt command.
  return {};
}

// Whether the chat holds the prompt: queued, as a run or steer command, or
// as a message of its transcript.
rt::Awaitable<Result<bool>> holds_prompt(std::shared_ptr<dochost::DocHost> host, std::string chat_id,
                                         std::string prompt_id) {
  // Opening a chat that was never made would create its document, so callers establish that the
  // chat exists first.
  auto opened = co_await host->open(std::move(chat_id));
  if (!opened) co_return fail(opened.error().message());
  // The closure owns the opened chat and the id, so both stay alive for as long as the blocking
  // job runs.
  auto look = [chat = std::move(*opened), prompt_id = std::move(prompt_id)]() -> bool {
    for (const doc::QueuedMessageEntry& entry : chat->doc->read_queue())
      if (entry.id == prompt_id) return true;
    if (auto commands = chat->doc->read_commands())
      for (const doc::SessionCommandEntry& command : *commands)
        if (prompt_of(command) == prompt_id) return true;
    const auto ids = chat->doc->message_ids();
    return std::find(ids->begin(), ids->end(), prompt_id) != ids->end();
  };
  // Two layers: the outer result says whether the job ran at all, the bool inside is its answer. A
  // job that failed is passed on as an error and not as "not held", which would let the prompt be
  // sent a second time.
  auto looked = co_await rt::run_blocking(std::move(look));
  if (!looked) co_return fail(looked.error().message());
  co_return *looked;
}

// Maps by name, so the two enums may number their values differently. The return after the switch
// is reached only by a value outside the three named ones.
doc::SandboxMode sandbox_mode(api::Sandbox sandbox) {
  switch (sandbox) {
    case api::Sandbox::ReadOnly: return doc::SandboxMode::ReadOnly;
    case api::Sandbox::WorkspaceWrite: return doc::SandboxMode::WorkspaceWrite;
    case api::Sandbox::DangerFullAccess: return doc::SandboxMode::DangerFullAccess;
  }
  return doc::SandboxMode::WorkspaceWrite;
}

// Translates a registry session into the automation service's own types. The turn outcome stays
// empty when the session has none, which keeps "no turn ended yet" apart from a turn that ended
// badly.
SessionRow session_row(const registry::Session& s) {
  SessionRow row{.chat_id = s.chat_id, .last_completed_turn = s.last_completed_turn};
  switch (s.status) {
    case registry::ChatActivity::Idle: row.status = SessionState::Idle; break;
    case registry::ChatActivity::Working: row.status = SessionState::Working; break;
    case registry::ChatActivity::AwaitingInput: row.status = SessionState::AwaitingInput; break;
    case registry::ChatActivity::Errored: row.status = SessionState::Errored; break;
  }
  if (s.last_turn_outcome) {
    TurnOutcome outcome{.finished_at = s.last_turn_outcome->finished_at.at};
    switch (s.last_turn_outcome->status) {
      case doc::TurnOutcomeStatus::Completed: outcome.status = TurnEnd::Completed; break;
      case doc::TurnOutcomeStatus::Interrupted: outcome.status = TurnEnd::Interrupted; break;
      // Any outcome other than completed or interrupted counts as an error, including a status
      // added later.
      default: outcome.status = TurnEnd::Errored; break;
    }
    row.last_turn_outcome = outcome;
  }
  return row;
}

// Presents the workspace's session watch as the feed the automation service polls: waiting is
// handed to the receiver, and each take converts the whole current list, not the differences.
class ViewFeed final : public SessionFeed {
public:
  explicit ViewFeed(workspace::SessionViewWatch watch) : watch_(std::move(watch)) {}
  bool ready_now() const override { return watch_.receiver.ready_now(); }
  rt::Awaitable<void> wait_ready() const override { return watch_.receiver.wait_ready(); }
  std::optional<std::vector<SessionRow>> take() override {
    // None means the feed has ended. A closed receiver that still has an unseen change is read
    // once more, so a list published just before the close is not lost.
    if (watch_.receiver.is_closed() && !watch_.receiver.has_changed()) return std::nullopt;
    const workspace::SessionList list = watch_.receiver.get();
    std::vector<SessionRow> rows;
    // A list that is not there yet gives an empty vector, not none, because none would tell the
    // caller that the feed is over.
    if (list)
      for (const registry::Session& s : *list) rows.push_back(session_row(s));
    return rows;
  }

private:
  workspace::SessionViewWatch watch_;
};

}  // namespace

// The row is copied into a ProjectInfo inside the read callback. Without a workspace the answer is
// the same as for an unknown project.
std::optional<ProjectInfo> EngineHostOps::project(std::string_view project_id) const {
  if (!links_.workspace) return std::nullopt;
  return links_.workspace->read([&](const registry::RegistryDoc& doc) -> std::optional<ProjectInfo> {
    const std::optional<registry::Space> space = registry::space_row(doc, project_id);
    // A space's path names a folder on the device that owns it, so another device's space can't be
    // worked in from here.
    if (!space || space->device_id != links_.device_id) return std::nullopt;
    return ProjectInfo{.id = space->id,
                       .name = proto::name_or_folder_name(space->name, space->path),
                       .path = space->path,
                       .github_repo = space->github_repo};
  });
}

// Names the project's skill file only when it exists and the user has not turned on that folder's
// agent settings. None therefore covers two cases: the project has no such file, or the file is
// read and nothing is held back.
std::optional<std::string> EngineHostOps::held_back_skill(const std::string& project_path,
                                                          proto::HarnessKind harness, std::string_view skill) const {
  auto file = sessions::project_skill_file(project_path, harness, skill);
  if (!file) return std::nullopt;
  // Without a harness registry the list is empty, which means no folder is turned on.
  const auto chosen = links_.harnesses ? links_.harnesses->prefs().project_settings : std::vector<std::string>{};
  if (sessions::reads_project_settings(chosen, project_path)) return std::nullopt;
  return file;
}

// Archived chats are returned too, with the flag set. Other operations here also use this as the
// test for whether a chat exists before they open its document.
std::optional<ChatInfo> EngineHostOps::chat(std::string_view chat_id) const {
  if (!links_.workspace) return std::nullopt;
  return links_.workspace->read([&](const registry::RegistryDoc& doc) -> std::optional<ChatInfo> {
    const std::optional<registry::Chat> chat = registry::chat_row(doc, chat_id);
    if (!chat) return std::nullopt;
    return ChatInfo{.cwd = chat->cwd, .branch = chat->branch, .archived = chat->archived};
  });
}

// Can be repeated with the same chat id and prompt id, since each stage checks whether it was done
// already. If the engine stopped after making the chat but before queueing, a second call skips
// the creation and queues the run; if it stopped after queueing, the second call finds the prompt
// and returns success without another command.
rt::Awaitable<Result<void>> EngineHostOps::create_run_chat(RunChatRequest request) const {
  if (!links_.workspace || !links_.docs) co_return fail("chats can't be started on this engine");
  doc::ChatConfig config;
  config.harness = request.harness;
  config.model = request.model;
  // The cast carries the number over unchanged, so the request's levels must be numbered like
  // those of doc::ReasoningLevel.
  if (request.reasoning) config.reasoning = static_cast<doc::ReasoningLevel>(*request.reasoning);
  config.sandbox = sandbox_mode(request.sandbox);
  // Taken over after a restart: a chat made before it stays as it is.
  if (!chat(request.chat_id)) {
    auto services = std::make_shared<workspace::MutateServices>();
    services->registry = links_.workspace;
    tessarin::api::MutateParams create = tessarin::api::CreateChat{.chat_id = request.chat_id,
                                               .space_id = request.project.id,
                                               .device_id = links_.device_id,
                                               .config = config,
                                               .cwd = request.project.path};
    // A failure here ends the call before any prompt is queued.
    auto created = co_await workspace::apply_mutation_kept(services, std::move(create));
    if (!created) co_return fail(created.error().message());
    // The title is set by a second mutation whose result is dropped: a chat that could not be
    // renamed can still run.
    tessarin::api::MutateParams rename = tessarin::api::RenameChat{.chat_id = request.chat_id, .title = request.title};
    (void)co_await workspace::apply_mutation_kept(services, std::move(rename));
  }
  // Comes after the creation because it opens the chat. It gets copies of the ids, as the command
  // below still needs them.
  auto held = co_await holds_prompt(links_.docs, request.chat_id, request.prompt_id);
  if (!held) co_return fail(std::move(held.error()));
  if (*held) co_return Result<void>{};

  // The settings are the ones just put into the chat's config. From here on the request's prompt
  // and prompt id are moved from and must not be read again.
  doc::RunRequest run;
  run.prompt = std::move(request.prompt);
  run.harness = request.harness;
  run.model = request.model;
  run.reasoning = config.reasoning;
  run.cwd = request.project.path;
  run.sandbox = config.sandbox;
  run.auto_approve = request.auto_approve;
  // Without a base the run works directly in the project folder. With one, cwd still names the
  // project folder and the worktree is described separately.
  if (request.worktree_base)
    run.worktree = doc::WorktreeSpec{.repo_path = request.project.path,
                                     .base = *request.worktree_base,
                                     .space_id = request.project.id};
  tessarin::api::QueueCommandParams params{
      .chat_id = request.chat_id,
      .command = doc::command::Run{.request = std::move(run), .message_id = std::move(request.prompt_id)}};
  auto queued = co_await dochost::queue_command(links_.docs, std::move(params));
  if (!queued) co_return fail(std::move(queued.error()));
  co_return Result<void>{};
}

// On success returns the last completed turn seen before queueing, or none if the session view
// shows no such turn. A caller can compare it with later session rows to tell a new turn from an
// old one.
rt::Awaitable<Result<std::optional<std::string>>> EngineHostOps::send(std::string chat_id, std::string prompt,
                                                                      bool auto_approve, std::string prompt_id) const {
  if (!links_.workspace || !links_.docs) co_return fail("chats can't be started on this engine");
  // The row's agent settings, and the folder a run in it works in: its own,
  // else its space's (on whichever device).
  struct Target {
    std::optional<doc::ChatConfig> config;
    std::optional<std::string> folder;
  };
  // The callback copies what is needed, so no registry data is held across the awaits below.
  const auto target = links_.workspace->read([&](const registry::RegistryDoc& doc) -> std::optional<Target> {
    const std::optional<registry::Chat> row = registry::chat_row(doc, chat_id);
    if (!row) return std::nullopt;
    Target found{.config = row->config};
    // An empty cwd counts as missing: a row with cwd "" in a space at "/work/app" gives
    // "/work/app". With neither, the folder stays empty but the target is still returned, because
    // a busy chat can be steered without one.
    if (row->cwd && !row->cwd->empty()) {
      found.folder = row->cwd;
    } else if (row->space_id) {
      const std::optional<registry::Space> space = registry::space_row(doc, *row->space_id);
      if (space && !space->path.empty()) found.folder = space->path;
    }
    return found;
  });
  if (!target) co_return fail(std::string(chat_gone));

  // As the session view stands now: a busy chat takes the prompt into its
  // running turn.
  std::optional<std::string> baseline;
  bool busy = false;
  // Read before the command is queued; afterwards the prompt's own turn could already have ended
  // and would be taken for the baseline.
  const workspace::SessionList live = links_.workspace->live_sessions().get();
  if (live)
    for (const registry::Session& s : *live)
      if (s.chat_id == chat_id) {
        baseline = s.last_completed_turn;
        // A chat waiting for input is still inside a turn, so it is steered like a working one. A
        // chat absent from the view counts as idle and gets a new run.
        busy = s.status == registry::ChatActivity::Working || s.status == registry::ChatActivity::AwaitingInput;
      }

  doc::SessionCommandPayload command;
  if (busy) {
    // A steer joins a turn whose settings are already fixed, so the folder, the chat's config and
    // auto_approve play no part. The id is copied because the check below needs it.
    command = doc::command::Steer{.prompt = std::move(prompt), .message_id = prompt_id};
  } else {
    if (!target->folder) co_return fail(std::string(no_folder));
    doc::RunRequest run;
    run.prompt = std::move(prompt);
    if (target->config) {
      run.harness = target->config->harness;
      run.model = target->config->model;
      run.reasoning = target->config->reasoning;
      run.model_options = target->config->model_options;
      run.sandbox = target->config->sandbox;
    } else {
      // A row without agent settings gets the narrowest sandbox, and the harness and model keep
      // the RunRequest defaults.
      run.sandbox = doc::SandboxMode::ReadOnly;
    }
    run.cwd = *target->folder;
    run.auto_approve = auto_approve;
    command = doc::command::Run{.request = std::move(run), .message_id = prompt_id};
  }
  // Taken over after a restart: a prompt the chat holds is not sent twice.
  auto held = co_await holds_prompt(links_.docs, chat_id, prompt_id);
  if (!held) co_return fail(std::move(held.error()));
  // The command built above is dropped and the caller still gets a baseline, as if the prompt had
  // just been sent.
  if (*held) co_return baseline;
  tessarin::api::QueueCommandParams params{.chat_id = std::move(chat_id), .command = std::move(command)};
  auto queued = co_await dochost::queue_command(links_.docs, std::move(params));
  if (!queued) co_return fail(std::move(queued.error()));
  co_return baseline;
}

// None means the transcript could not be read; an empty list means it was read and holds no reply
// after the prompt, or not the prompt itself.
rt::Awaitable<std::optional<std::vector<ReplyMark>>> EngineHostOps::replies_after(std::string chat_id,
                                                                                  std::string prompt_id) const {
  // A chat never made has no transcript (and opening it would make one).
  if (!links_.docs || !chat(chat_id)) co_return std::nullopt;
  auto opened = co_await links_.docs->open(std::move(chat_id));
  if (!opened) co_return std::nullopt;
  using Replies = std::vector<ReplyMark>;
  auto read = [chat = std::move(*opened), prompt_id = std::move(prompt_id)]() -> std::optional<Replies> {
    auto messages = chat->doc->read_messages();
    if (!messages) return std::nullopt;
    Replies replies;
    // Transcript order decides, not timestamps. For messages u1, a1, p, a2, u2, a3 and prompt p,
    // the result is a2 and a3: every later assistant message counts, even one that follows another
    // user message.
    bool after = false;
    for (const doc::SessionMessageEntry& message : *messages) {
      if (message.id == prompt_id) after = true;
      else if (after && message.role == doc::MessageRole::Assistant)
        replies.push_back({.id = message.id,
                           .created_at = Timestamp(std::chrono::milliseconds(message.created_at)),
                           .streaming = message.status == doc::MessageStatus::Streaming});
    }
    return replies;
  };
  auto replies = co_await rt::run_blocking(std::move(read));
  // Covers a job that failed; a transcript that could not be read arrives as none inside the
  // result and is passed on by the next line.
  if (!replies) co_return std::nullopt;
  co_return std::move(*replies);
}

// Unlike replies_after, gives at most one reply, and only while the session view shows no turn of
// this chat in progress. None does not say why: no chat, a busy chat, an unreadable transcript and
// an unfinished reply look alike.
rt::Awaitable<std::optional<ReplyMark>> EngineHostOps::finished_reply(std::string chat_id,
                                                                     std::string prompt_id) const {
  if (!links_.docs || !links_.workspace || !chat(chat_id)) co_return std::nullopt;
  // A turn of this chat runs now: whatever the transcript holds, it may not be over.
  if (const workspace::SessionList live = links_.workspace->live_sessions().get())
    for (const registry::Session& s : *live)
      if (s.chat_id == chat_id &&
          (s.status == registry::ChatActivity::Working || s.status == registry::ChatActivity::AwaitingInput))
        co_return std::nullopt;
  auto opened = co_await links_.docs->open(std::move(chat_id));
  if (!opened) co_return std::nullopt;
  auto read = [chat = std::move(*opened), prompt_id = std::move(prompt_id)]() -> std::optional<ReplyMark> {
    auto messages = chat->doc->read_messages();
    if (!messages) return std::nullopt;
    // Yields only the id of the reply, so the loop below finds the message again for its creation
    // time.
    const auto reply = sessions::complete_reply_to(*messages, prompt_id);
    if (!reply) return std::nullopt;
    for (const doc::SessionMessageEntry& message : *messages)
      if (message.id == *reply)
        return ReplyMark{.id = message.id, .created_at = Timestamp(std::chrono::milliseconds(message.created_at))};
    return std::nullopt;
  };
  auto found = co_await rt::run_blocking(std::move(read));
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

// Works in two stages, the queue first and the commands second. In the other order, a queued
// message that turned into a command between the stages would escape both. Failures are logged or
// passed over, never returned.
rt::Awaitable<void> EngineHostOps::withdraw_prompt(std::string chat_id, std::string prompt_id) const {
  // A chat never made holds nothing (and opening it would make a document).
  if (!links_.docs || !chat(chat_id)) co_return;
  // Copies of the shared pointers go into the closure below and keep the host and the chat alive
  // while it runs.
  auto host = links_.docs;
  auto opened = co_await host->open(chat_id);
  if (!opened) co_return;
  auto held = std::move(*opened);
  // Still queued: it leaves the queue (an id it does not hold removes nothing).
  auto removed = co_await dochost::remove_queued_message(host, {.chat_id = chat_id, .id = prompt_id});
  if (!removed)
    LOG_WARN(log_target, "withdrawing an automation prompt failed", {"chat", chat_id},
             {"error", removed.error().message()});
  // A run or steer command nobody took yet is cancelled; one in a drain's
  // hands (or in the ledger) has begun and is left alone.
  auto cancel = [host, held, prompt_id] {
    auto commands = held->doc->read_pending_commands();
    if (!commands) return;
    bool changed = false;
    for (const doc::SessionCommandEntry& command : *commands) {
      if (prompt_of(command) != prompt_id || command.status != doc::CommandStatus::Pending) continue;
      // Claiming comes before the ledger check, so that no drain can take the command between the
      // check and the cancellation. A refused claim means somebody else has it.
      if (!host->claim_command(command.id)) continue;
      // If the ledger can't be read, the command is treated like a processed one and left as it
      // is.
      auto processed = host->docs()->is_command_processed(command.id);
      if (processed && !*processed) {
        dochost::set_command_outcome(*held, command.id,
                                     {doc::CommandStatus::Cancelled, std::string(withdrawn_resolution)});
        changed = true;
      }
      // Reached on each path after a successful claim, whether or not the command was cancelled.
      // An early continue above this line would leave the command claimed.
      host->release_command(command.id);
    }
    // Written once after the loop, and only if something was cancelled.
    if (changed)
      if (auto kept = host->make_durable(*held); !kept)
        LOG_WARN(log_target, "withdrawing an automation prompt failed", {"chat", held->chat_id},
                 {"error", kept.error().message()});
  };
  (void)co_await rt::run_blocking(std::move(cancel));
}

// Returns once the command is queued, not when the turn has stopped.
rt::Awaitable<void> EngineHostOps::interrupt(std::string chat_id) const {
  if (!links_.docs) co_return;
  // Through the chat's commands, as a Stop from the window: the device that
  // hosts the chat carries it out, after the prompts issued before it.
  tessarin::api::QueueCommandParams params{.chat_id = chat_id, .command = doc::command::Interrupt{}};
  auto queued = co_await dochost::queue_command(links_.docs, std::move(params));
  if (!queued)
    LOG_WARN(log_target, "automation interrupt failed", {"chat", chat_id}, {"error", queued.error().message()});
}

// The log line comes first because posting the banner moves the title and body away.
void EngineHostOps::notice(std::string title, std::string body) const {
  LOG_INFO(log_target, "automation notice", {"title", title}, {"body", body});
  // Only the background engine shows banners.
  if (!links_.notices) return;
  const NoticeLinks& notices = *links_.notices;
  // Asked for each notice, so the decision follows the settings and the foreground state at that
  // moment.
  if (!notifications::load_notification_prefs(notices.data_dir, notices.foreground)) return;
  if (notices.banners) notices.banners->post(std::move(title), std::move(body));
}

// Runs to the end before returning, so the services can live on the stack, where create_run_chat
// shares ownership with its awaited mutation.
void EngineHostOps::archive_chat(std::string chat_id) const {
  if (!links_.workspace) return;
  workspace::MutateServices services;
  services.registry = links_.workspace;
  auto archived = workspace::apply_mutation(services, tessarin::api::SetChatArchived{.chat_id = chat_id, .archived = true});
  if (!archived)
    LOG_WARN(log_target, "archiving an automation chat failed", {"chat", chat_id}, {"error", archived.error().message()});
}

rt::Awaitable<Result<void>> EngineHostOps::remove_worktree(std::string project_path, std::string worktree) const {
  git::GitOptions options = git::query_options(links_.clock.get(), links_.env);
  // Set after query_options so that it replaces the limit chosen there.
  options.time_limit = worktree_removal_limit;
  // With --force git also removes a worktree that has modified or untracked files. After
  // --end-of-options a path such as "-x" is taken as a path and not as an option.
  auto args = git::git_args("worktree", "remove", "--force", "--end-of-options", worktree);
  auto removed = co_await git::git(std::move(project_path), std::move(args), std::move(options));
  if (!removed) co_return fail(std::move(removed.error()));
  co_return Result<void>{};
}

// Null without a workspace, so callers must check before they wait on the feed.
std::unique_ptr<SessionFeed> EngineHostOps::watch_sessions() const {
  if (!links_.workspace) return nullptr;
  return std::make_unique<ViewFeed>(workspace::watch_sessions(*links_.workspace, links_.workspace->live_sessions()));
}

}  // namespace tessarin::engine::automations
