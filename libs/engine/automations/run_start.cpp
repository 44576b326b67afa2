/*
 * Turns stored queued runs into running ones, one pass at a time under the host's run lock.
 * start_queued_runs first hands restored runs to take_over, then lists the open runs, counts the
 * busy slots and passes eligible queued runs to start_one. That builds the prompt, marks and
 * stores the run, and only then sends the prompt or creates the chat. AutomationRun and RunPayload
 * are filled in by reference along the way, so a failed start is closed with whatever it had
 * reached. Failures go through record_run_failure, whose paused_error later makes is_active reject
 * the automation's runs.
 */
#include "engine/automations/run_start.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/automations/fired_event.hpp"
#include "engine/automations/prompt_compose.hpp"
#include "engine/automations/prompt_files.hpp"
#include "engine/automations/run_git.hpp"
#include "engine/automations/saved_prompt.hpp"
#include "engine/automations/schedules.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::string_view log_target = "tessarin_engine::automations";
// Stored as the automation's paused_error and also returned as the error of the run that found the
// chat gone.
constexpr std::string_view archived_chat = "The chat this automation messages is archived or gone";
// How many of the newest runs are searched for a summary to offer as lastRun.summary.
constexpr std::int64_t summary_history = 50;

// The generator is thread_local because a Boost random_generator must not be shared between
// threads without a lock.
std::string new_chat_id() {
  static thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// Renders t in the time zone taken from the automation's triggers. Flooring to minutes drops the
// seconds, so 14:37:52 local time becomes 14:37.
std::string local_time_text(const api::Automation& automation, Timestamp t, const char* pattern) {
  const TimeZone zone = automation_time_zone(automation.triggers);
  return date::format(pattern, date::floor<std::chrono::minutes>(to_local(zone, t)));
}

// Being enabled is not enough: a paused_error in the stored state blocks the automation until it
// is cleared, whatever the enabled flag says.
bool is_active(AutomationHost& host, const api::Automation& a) {
  return a.enabled && !host.store().state_of(a.id).paused_error;
}

// The run of a once-schedule: the round turns the automation off as it
// fires it, and that must not stop the run it fired.
bool is_once_run(AutomationHost& host, const api::Automation& a, const AutomationRun& run) {
  // Without a scheduled time there is nothing to compare with the trigger's time below.
  if (run.trigger.kind != TriggerKind::Schedule || !run.trigger.scheduled_for) return false;
  // A pause still stops a once run; only the enabled flag is overlooked for it.
  if (host.store().state_of(a.id).paused_error) return false;
  // The times must match exactly. A run scheduled for 09:00 no longer counts once its trigger has
  // been moved to 10:00, and is then skipped if the automation is off.
  for (const api::Trigger& trigger : a.triggers)
    if (const auto* s = std::get_if<api::ScheduleTrigger>(&trigger))
      if (s->preset == api::SchedulePreset::Once && s->at && s->at->at == run.trigger.scheduled_for->at) return true;
  return false;
}

// The built-in variables, then the payload's own (which win).
PromptVars run_vars(AutomationHost& host, const api::Automation& automation, const ProjectInfo& project,
                    const AutomationRun& run, const RunPayload& payload) {
  // The payload's entries are set last on purpose: a payload key equal to a built-in name has to
  // replace the built-in value.
  PromptVars vars;
  vars.set("project.name", project.name);
  vars.set("run.id", run.id);
  vars.set("run.scheduledFor", run.trigger.scheduled_for ? offset_time_text(run.trigger.scheduled_for->at) : "");
  vars.set("run.isCatchUp", run.trigger.catch_up ? "true" : "false");
  // The runs come newest first, so the first other run with a summary is the latest one. The run
  // itself is passed over because it is stored already. When none of the 50 has a summary, or the
  // query fails, lastRun.summary is not set at all.
  if (auto recent = host.runs().latest_runs(automation.id, summary_history)) {
    for (const AutomationRun& other : *recent) {
      if (other.id == run.id || !other.summary) continue;
      vars.set("lastRun.summary", *other.summary);
      break;
    }
  }
  if (payload.vars.is_object())
    for (const json::Member& m : payload.vars.as_object().entries)
      vars.set(m.key, m.value.is_string() ? std::string(m.value.as_string()) : json::write(m.value));
  return vars;
}

// Everything of the prompt that reads files and the run database. A run
// within workspace-write that asks its approvals takes the prompt file as
// it is, or the action's prompt when it does not read; a wider one only the
// file the user saved, and fails otherwise.
Result<std::string> build_prompt(AutomationHost& host, const api::Automation& automation, const ProjectInfo& project,
                                 const AutomationRun& run, const RunPayload& payload) {
  // Blocks on files and on the run database, so the coroutines call it through run_blocking.
  PromptInputs inputs;
  inputs.trigger_label = run.trigger.label;
  inputs.template_text = automation.action.prompt;
  // The strict case: a failed read ends the start here instead of falling back to the action's
  // prompt, so a file that differs from the saved one never reaches a run with wider rights.
  if (automation.prompt_file && needs_saved_prompt(automation.action)) {
    const std::optional<SavedPromptFile> saved = host.store().state_of(automation.id).saved_prompt;
    auto file = read_saved_prompt(project.path, *automation.prompt_file, saved);
    if (!file) return fail(std::move(file.error()));
    inputs.template_text = std::move(file->prompt);
  } else if (automation.prompt_file) {
    // A failed read leaves template_text as the action's own prompt, set above.
    if (auto file = read_prompt_file(project.path, *automation.prompt_file)) inputs.template_text = file->prompt;
  }
  inputs.vars = run_vars(host, automation, project, run, payload);
  inputs.sections = event_sections_from_json(payload.event);
  if (automation.memory) {
    std::string notes;
    // A missing folder, a failed read and notes of nothing but whitespace all end as the same
    // placeholder, so the prompt has a memory section whenever memory is on.
    if (auto folder = host.automation_folder(automation.id))
      if (auto memory = read_automation_memory(*folder)) notes = std::move(*memory);
    if (text::trim(notes).empty()) notes = "(none yet)";
    inputs.sections.push_back({std::string(memory_section_label), std::move(notes)});
  }
  // Only a catch-up run is told its time; a run that fired on schedule gets no catch_up_time.
  if (run.trigger.scheduled_for && run.trigger.catch_up)
    inputs.catch_up_time = local_time_text(automation, run.trigger.scheduled_for->at, "%Y-%m-%d %H:%M");
  return compose_prompt(automation, inputs);
}

// Changes the run in memory only; the caller has to store it. The watch is registered before that
// write, so a start that fails to store the run or to hand it over calls unwatch_chat. The key
// returned by watch_chat goes into the request for a new chat.
void mark_run_started(AutomationHost& host, AutomationRun& run, const std::string& chat_id, Timestamp now,
                      rt::Instant began, std::string& key) {
  run.status = RunStatus::Running;
  run.chat_id = chat_id;
  run.started_at = proto::UtcTime{now};
  key = host.watch_chat(chat_id, run.id, now, began);
}

// The new chat of a run, as its start asks for it and as a restart asks
// again to take it over.
RunChatRequest chat_request(const api::Automation& automation, const AutomationRun& run, const RunPayload& payload,
                            const ProjectInfo& project, std::string prompt, std::string key) {
  // The worktree base is chosen in the order base_sha, base_ref, HEAD. With base_sha set, a
  // takeover after a restart uses the same commit even if the branch has moved since; with only
  // base_ref "main", the base is "main". A run without its own worktree passes no base.
  const api::Action& action = automation.action;
  std::optional<std::string> worktree_base;
  if (payload.own_worktree) worktree_base = payload.base_sha.value_or(payload.base_ref.value_or("HEAD"));
  return RunChatRequest{.chat_id = run.chat_id.value_or(""),
                        .prompt_id = prompt_id_of(run.id),
                        .project = project,
                        .title = std::string(text::first_chars(automation.name + ": " + run.trigger.label, 80)),
                        .harness = action.harness,
                        .model = action.model,
                        .reasoning = action.reasoning,
                        .sandbox = run_sandbox(action),
                        .prompt = std::move(prompt),
                        .worktree_base = std::move(worktree_base),
                        .auto_approve = run_auto_approve(action),
                        .run_key = std::move(key)};
}

// Hands the run to its chat; the failure's text otherwise. `run` and
// `payload` carry what was set on the way. The run is stored running, with
// its chat, before the chat hears of it: a restart in between finds the
// run with its chat and takes the chat over, rather than starting the run
// again in another chat.
rt::Awaitable<Result<void>> start_one(std::shared_ptr<AutomationHost> host, const api::Automation& automation,
                                      AutomationRun& run, RunPayload& payload, Timestamp now,
                                      rt::Instant began) {
  // The reference parameters live in the frame of start_queued_runs, which awaits this coroutine
  // to its end. The lambdas below capture by reference for the same reason: each is awaited before
  // the frame goes on.
  const std::optional<ProjectInfo> project = host->ops().project(automation.project_id);
  if (!project) co_return fail("The project is missing on this device");
  auto compose = [&] { return build_prompt(*host, automation, *project, run, payload); };
  auto prompt = co_await rt::run_blocking(std::move(compose));
  if (!prompt) co_return fail(std::move(prompt.error()));
  const api::Action& action = automation.action;
  std::string key;
  // Used twice, before the hand-over and at the end. It captures by reference, so the second call
  // stores what was set in between, such as baseline_turn. Only the result of the run's own write
  // is returned.
  auto write = [&]() -> Result<void> {
    (void)host->runs().update_payload(run.id, payload);
    return host->runs().update_run(run);
  };

  if (action.kind == api::ActionKind::MessageChat) {
    const std::string chat_id = action.chat.value_or("");
    const std::optional<ChatInfo> chat = host->ops().chat(chat_id);
    // A chat that is gone pauses the automation at once, without waiting for five failures. The
    // failure is still counted by the caller, and record_run_failure keeps this text because it
    // does not overwrite a paused_error.
    if (!chat || chat->archived) {
      (void)host->store().save([&](DefsFile& defs) -> Result<void> {
        state_entry(defs, automation.id).paused_error = std::string(archived_chat);
        return {};
      });
      co_return fail(std::string(archived_chat));
    }
    mark_run_started(*host, run, chat_id, now, began, key);
    auto kept = co_await rt::run_blocking(write);
    // The chat has heard nothing yet, so dropping the watch is all there is to undo.
    if (!kept) {
      host->unwatch_chat(chat_id);
      co_return fail(std::move(kept.error()));
    }
    auto sent = co_await host->ops().send(chat_id, std::move(*prompt), run_auto_approve(action), prompt_id_of(run.id));
    if (!sent) {
      host->unwatch_chat(chat_id);
      co_return fail(std::move(sent.error()));
    }
    // Known only after the send, so it reaches the database with the closing write.
    payload.baseline_turn = *sent;
  } else {
    const std::string chat_id = new_chat_id();
    const bool worktree = action.checkout == api::CheckoutMode::Worktree;
    // Stays HEAD for a run in the project's own checkout, where base_sha just records the commit
    // the project was at.
    std::string base = "HEAD";
    if (worktree) {
      // The fetch comes before resolve_commit, so that a base_ref it brings in can be resolved.
      if (payload.fetch) co_await fetch_ref(project->path, *payload.fetch, host->timers(), host->env());
      if (payload.base_ref) base = *payload.base_ref;
    }
    auto sha = co_await resolve_commit(project->path, base, std::chrono::seconds{20}, host->timers(), host->env());
    // A base_sha left from earlier must not survive a failed resolve: chat_request prefers it over
    // base_ref and would build the worktree on the wrong commit.
    if (sha) payload.base_sha = *sha;
    else payload.base_sha.reset();
    // Has to be set before the write and before chat_request, which asks for a worktree only when
    // this flag is true.
    payload.own_worktree = worktree;
    mark_run_started(*host, run, chat_id, now, began, key);
    auto kept = co_await rt::run_blocking(write);
    if (!kept) {
      host->unwatch_chat(chat_id);
      co_return fail(std::move(kept.error()));
    }
    auto created = co_await host->ops().create_run_chat(
        chat_request(automation, run, payload, *project, std::move(*prompt), std::move(key)));
    if (!created) {
      host->unwatch_chat(chat_id);
      co_return fail(std::move(created.error()));
    }
  }
  co_return co_await rt::run_blocking(std::move(write));
}

// A run the opening found running: its start may have been cut between
// storing the run and handing its chat the prompt. The chat is made when it
// is missing and the prompt sent when the chat does not hold it; a failure
// leaves the run to the watch, which ends it if its chat never works.
rt::Awaitable<void> take_over(std::shared_ptr<AutomationHost> host, std::string run_id) {
  // run_id and host are taken by value, so they stay alive in this coroutine's frame across the
  // awaits.
  auto load = [&] { return host->runs().load_run(run_id); };
  auto loaded = co_await rt::run_blocking(std::move(load));
  if (!loaded || !*loaded) co_return;
  const AutomationRun run = std::move((*loaded)->first);
  const RunPayload payload = std::move((*loaded)->second);
  // The run may have ended since its id was collected; only one that is still open and has a chat
  // is taken over.
  if ((run.status != RunStatus::Running && run.status != RunStatus::AwaitingInput) || !run.chat_id) co_return;
  const std::optional<api::Automation> automation = host->store().find(run.automation_id);
  if (!automation) co_return;
  const std::optional<ProjectInfo> project = host->ops().project(automation->project_id);
  if (!project) co_return;
  auto compose = [&] { return build_prompt(*host, *automation, *project, run, payload); };
  auto prompt = co_await rt::run_blocking(std::move(compose));
  // A prompt file changed since the save is handed to no chat; a run whose
  // chat never got its prompt is ended by the watch.
  if (!prompt) {
    LOG_WARN(log_target, "not handing an automation run's chat its prompt", {"run", run.id},
             {"error", prompt.error().message()});
    co_return;
  }
  // Starts out as success, so the message branch has to set it only when the send fails.
  Result<void> handed;
  if (automation->action.kind == api::ActionKind::MessageChat) {
    auto sent = co_await host->ops().send(*run.chat_id, std::move(*prompt), run_auto_approve(automation->action),
                                          prompt_id_of(run.id));
    if (!sent) handed = fail(std::move(sent.error()));
  } else {
    // No git work is repeated here: the payload start_one stored already holds own_worktree and
    // the base. The run key is asked of the host by chat id, as this run did not pass through
    // mark_run_started in this pass.
    auto request = chat_request(*automation, run, payload, *project, std::move(*prompt), host->run_key_of(*run.chat_id));
    handed = co_await host->ops().create_run_chat(std::move(request));
  }
  if (!handed)
    LOG_WARN(log_target, "taking over an automation run's chat failed", {"run", run.id},
             {"error", handed.error().message()});
}

// Takes the run by value, so the caller's copy keeps its old status.
void close_run(AutomationHost& host, AutomationRun run, RunStatus status, std::optional<std::string> error,
               Timestamp now) {
  run.status = status;
  run.error = std::move(error);
  run.finished_at = proto::UtcTime{now};
  (void)host.runs().update_run(run);
}

}  // namespace

api::Sandbox run_sandbox(const api::Action& action) {
  // An explicit sandbox settles it; the checkout matters only when none is named.
  if (action.sandbox) return *action.sandbox;
  return action.checkout == api::CheckoutMode::Worktree ? api::Sandbox::WorkspaceWrite : api::Sandbox::ReadOnly;
}

bool run_auto_approve(const api::Action& action) {
  // Looks at the checkout and not at the sandbox: a worktree run with a read-only sandbox still
  // approves on its own unless auto_approve says otherwise.
  return action.auto_approve.value_or(action.checkout == api::CheckoutMode::Worktree);
}

std::string prompt_id_of(std::string_view run_id) {
  // The same run id has to give the same prompt id at start and at takeover. For example
  // run_0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef. An id
  // without 32 characters after the prefix is returned whole, prefix included.
  const std::string_view hex = run_id.starts_with("run_") ? run_id.substr(4) : run_id;
  if (hex.size() != 32) return std::string(run_id);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

void record_run_failure(AutomationHost& host, const api::Automation& automation, std::string_view error) {
  // Zero doubles as the mark that the callback below did not run, since the increment makes the
  // count at least 1.
  std::uint32_t count = 0;
  (void)host.store().save([&](DefsFile& defs) -> Result<void> {
    AutomationState& state = state_entry(defs, automation.id);
    count = ++state.consecutive_failures;
    // At or above the limit rather than equal to it, so an automation whose pause was cleared
    // while its count stayed at 5 is paused again by its sixth failure.
    if (count >= pause_after_failures && !state.paused_error)
      state.paused_error = fmt::format("Paused after {} failures in a row. Last error: {}", count, cut_text(error, 300));
    return {};
  });
  if (count == 0) {  // the write failed: the count as it would have been
    count = host.store().state_of(automation.id).consecutive_failures + 1;
  }
  const api::Notify notify = automation.delivery.notify;
  const bool tells = notify == api::Notify::Findings || notify == api::Notify::Always || notify == api::Notify::Failure;
  // Thins out the notices: failures 1 and 3 are told, 2 and 4 are not. Counts above 5 can occur
  // because manual runs start even while the automation is paused.
  if (tells && (count == 1 || count == 3 || count == 9 || count == 27)) {
    host.ops().notice(automation.name, count == 1 ? fmt::format("Run failed: {}", cut_text(error, 200))
                                                  : fmt::format("{} runs in a row failed: {}", count, cut_text(error, 200)));
  }
  // Sent whatever the notify setting is, and only at exactly five, so later failures do not repeat
  // it.
  if (count == pause_after_failures)
    host.ops().notice(automation.name,
                      fmt::format("Paused after {} failed runs. Turn it on again once it's fixed.", pause_after_failures));
}

rt::Awaitable<void> start_queued_runs(std::shared_ptr<AutomationHost> host) {
  // One wall-clock time serves the whole pass, for started_at, finished_at and the not_before
  // check. began is the timer clock's reading of the same moment, for the chat watch.
  const Timestamp now = host->now();
  const rt::Instant began = host->timers().now();
  // Held until the coroutine ends, so no other pass can fill the slots counted below.
  auto guard = co_await host->run_lock().lock();
  const std::vector<std::string> restored = host->take_restored_runs();
  for (const std::string& id : restored) co_await take_over(host, id);
  const RunStatus open[] = {RunStatus::Queued, RunStatus::Running, RunStatus::AwaitingInput};
  auto list = [&] { return host->runs().runs_with_statuses(open); };
  auto listed = co_await rt::run_blocking(std::move(list));
  if (!listed) co_return;
  std::vector<AutomationRun> runs = std::move(*listed);
  // Oldest first decides who gets a free slot; runs created at the same time keep their listed
  // order.
  std::stable_sort(runs.begin(), runs.end(),
            [](const AutomationRun& a, const AutomationRun& b) { return a.created_at.at < b.created_at.at; });

  // A setting of 0 still lets one run through, so the queue cannot stall for good.
  const std::uint32_t global_limit = std::max<std::uint32_t>(host->store().settings().max_concurrent_runs, 1);
  std::uint32_t running = 0;
  std::map<std::string, std::uint32_t> running_of;
  for (const AutomationRun& run : runs) {
    // A run awaiting input occupies a slot just like a running one.
    if (run.status == RunStatus::Queued) continue;
    ++running;
    ++running_of[run.automation_id];
  }

  for (const AutomationRun& listed_run : runs) {
    if (listed_run.status != RunStatus::Queued) continue;
    // Earlier starts in this loop may have waited on git or a chat for a while, so the listed copy
    // can be old. The run is loaded afresh and left alone if it is no longer queued.
    auto load = [&] { return host->runs().load_run(listed_run.id); };
    auto loaded = co_await rt::run_blocking(std::move(load));
    if (!loaded || !*loaded) continue;
    AutomationRun run = std::move((*loaded)->first);
    RunPayload payload = std::move((*loaded)->second);
    if (run.status != RunStatus::Queued) continue;

    const std::optional<api::Automation> automation = host->store().find(run.automation_id);
    // Closed without record_run_failure, as there is no automation left to count against.
    if (!automation) {
      auto close = [&] { close_run(*host, run, RunStatus::Cancelled, "The automation was deleted", now); };
      (void)co_await rt::run_blocking(std::move(close));
      continue;
    }
    // With the automation off or paused, a manual run still goes ahead. A once run does so only
    // when it is off but not paused; other runs are closed as skipped.
    if (!is_active(*host, *automation) && run.trigger.kind != TriggerKind::Manual &&
        !is_once_run(*host, *automation, run)) {
      run.skip_reason = skip::Disabled{};
      // A skipped run is stored as already read.
      run.read = true;
      auto close = [&] { close_run(*host, run, RunStatus::Skipped, std::nullopt, now); };
      (void)co_await rt::run_blocking(std::move(close));
      continue;
    }
    // Not due yet; it stays queued for a later pass.
    if (payload.not_before && payload.not_before->at > now) continue;
    // One automation at its limit must not hold up the others, hence continue. With a limit of 1
    // and one run of A running, A's next run waits while B's behind it may start.
    if (running_of[automation->id] >= automation->policy.max_concurrent) continue;
    // With every slot taken nothing further can start, so the pass ends. Runs behind this point,
    // including ones that would only be closed, wait for a later pass.
    if (running >= global_limit) break;

    auto started = co_await start_one(host, *automation, run, payload, now, began);
    // Only a successful start takes a slot; after a failure the next queued run can have it.
    if (started) {
      ++running;
      ++running_of[automation->id];
      continue;
    }
    const std::string message = started.error().message();
    // The closed record keeps the chat_id and started_at if start_one got as far as setting them.
    // Closing and counting share one blocking call because both write to disk.
    auto close = [&] {
      close_run(*host, run, RunStatus::Failed, message, now);
      record_run_failure(*host, *automation, message);
    };
    (void)co_await rt::run_blocking(std::move(close));
  }
}

}  // namespace tessarin::engine::automations
