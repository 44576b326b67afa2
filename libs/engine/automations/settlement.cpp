#include "engine/automations/settlement.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/automations/prompt_text.hpp"
#include "engine/automations/run_git.hpp"
#include "engine/automations/run_start.hpp"
#include "proto/status_words.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::string_view log_target = "tessarin_engine::automations";

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec) && !ec;
}

bool notifies(api::Notify notify, RunOutcome outcome) {
  switch (notify) {
    case api::Notify::Findings:
      return outcome == RunOutcome::Done || outcome == RunOutcome::Blocked || outcome == RunOutcome::Unknown;
    case api::Notify::Always: return true;
    case api::Notify::Success: return outcome == RunOutcome::Done || outcome == RunOutcome::NoAction;
    case api::Notify::Failure:
    case api::Notify::Never: return false;
  }
  return false;
}

rt::Awaitable<void> clean_up_worktree(std::shared_ptr<AutomationHost> host, const api::Automation& automation,
                                      const RunPayload& payload) {
  const std::optional<ProjectInfo> project = host->ops().project(automation.project_id);
  if (!project || !payload.cwd) co_return;
  if (same_path(project->path, *payload.cwd)) co_return;
  const bool clean = co_await worktree_is_clean(*payload.cwd, payload.base_sha, host->timers(), host->env());
  if (!clean) {
    LOG_INFO(log_target, "automation worktree kept: it has changes", {"worktree", *payload.cwd});
    co_return;
  }
  auto removed = co_await host->ops().remove_worktree(project->path, *payload.cwd);
  if (!removed)
    LOG_WARN(log_target, "removing an automation worktree failed", {"worktree", *payload.cwd},
             {"error", removed.error().message()});
}

}  // namespace

std::string run_label(const AutomationRun& run) {
  proto::RunStatus status;
  status.state = static_cast<proto::RunState>(run.status);
  status.outcome = static_cast<std::uint32_t>(run.outcome.value_or(RunOutcome::Unknown));
  return proto::run_status_label(status);
}

rt::Awaitable<void> deliver_result(std::shared_ptr<AutomationHost> host, api::Automation automation,
                                   AutomationRun& run, RunPayload payload) {
  const RunOutcome outcome = run.outcome.value_or(RunOutcome::Unknown);
  if (outcome == RunOutcome::Failed) {
    const std::string error = run.summary.value_or("The agent reported a failure");
    auto count = [&] { record_run_failure(*host, automation, error); };
    (void)co_await rt::run_blocking(std::move(count));
  } else {
    auto save = [&] {
      return host->store().save([&](DefsFile& defs) -> Result<void> {
        AutomationState& state = state_entry(defs, automation.id);
        state.consecutive_failures = 0;
        if (payload.seen && payload.seen->size() == 2) state.seen_shas[(*payload.seen)[0]] = (*payload.seen)[1];
        return {};
      });
    };
    (void)co_await rt::run_blocking(std::move(save));
  }
  const bool nothing_changed = !run.diff_stat || run.diff_stat->files == 0;
  if (outcome == RunOutcome::NoAction && nothing_changed && automation.delivery.auto_archive_no_action) {
    run.read = true;
    run.archived = true;
    if (automation.action.kind == api::ActionKind::NewChat && run.chat_id) {
      host->ops().archive_chat(*run.chat_id);
      if (payload.own_worktree) co_await clean_up_worktree(host, automation, payload);
    }
  }
  if (notifies(automation.delivery.notify, outcome)) {
    const std::string body = run.summary && !run.summary->empty() ? *run.summary : run_label(run);
    host->ops().notice(automation.name, cut_text(body, 240));
  }
}

rt::Awaitable<void> settle_run(std::shared_ptr<AutomationHost> host, std::string run_id, RunStatus status,
                               std::optional<std::string> error) {
  const Timestamp now = host->now();
  {
    auto guard = co_await host->run_lock().lock();
    auto load = [&] { return host->runs().load_run(run_id); };
    auto loaded = co_await rt::run_blocking(std::move(load));
    if (!loaded || !*loaded) co_return;
    AutomationRun run = std::move((*loaded)->first);
    RunPayload payload = std::move((*loaded)->second);
    if (run.chat_id) host->unwatch_chat(*run.chat_id);
    if (!is_open_status(run.status)) co_return;

    run.status = status;
    run.finished_at = proto::UtcTime{now};
    if (error) run.error = std::move(error);
    if (status == RunStatus::TimedOut && !run.error) run.error = "Stopped after the time limit";

    const std::optional<api::Automation> automation = host->store().find(run.automation_id);
    if (!automation) {
      auto write = [&] { (void)host->runs().update_run(run); };
      (void)co_await rt::run_blocking(std::move(write));
      co_return;
    }
    if (run.chat_id) {
      if (const std::optional<ChatInfo> chat = host->ops().chat(*run.chat_id)) {
        run.branch = chat->branch;
        if (chat->cwd && payload.base_sha) {
          auto stat = co_await count_changes(*chat->cwd, *payload.base_sha, host->timers(), host->env());
          if (stat) run.diff_stat = *stat;
        }
        if (chat->cwd) {
          payload.cwd = chat->cwd;
          auto write = [&] { (void)host->runs().update_payload(run.id, payload); };
          (void)co_await rt::run_blocking(std::move(write));
        }
      }
    }
    if (status == RunStatus::Settled) {
      if (!run.outcome) run.outcome = RunOutcome::Unknown;
      co_await deliver_result(host, *automation, run, payload);
    } else if (status == RunStatus::Failed || status == RunStatus::TimedOut) {
      const std::string failure = run.error.value_or("The run failed");
      auto count = [&] { record_run_failure(*host, *automation, failure); };
      (void)co_await rt::run_blocking(std::move(count));
      if (automation->delivery.notify == api::Notify::Always) host->ops().notice(automation->name, run_label(run));
    }
    auto write = [&] {
      (void)host->runs().update_run(run);
      (void)host->runs().prune_runs(run.automation_id, now);
    };
    (void)co_await rt::run_blocking(std::move(write));
  }
  auto publish = [&] { host->publish_view(); };
  (void)co_await rt::run_blocking(std::move(publish));
  host->wake();
}

}  // namespace tessarin::engine::automations
