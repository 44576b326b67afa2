#include "engine/automations/run_controls.hpp"

#include <date/date.h>

#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/automations/admission.hpp"
#include "engine/automations/automation_chats.hpp"
#include "engine/automations/prompt_compose.hpp"
#include "engine/automations/run_start.hpp"
#include "engine/automations/settlement.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr auto late_report = std::chrono::seconds{600};
constexpr auto reschedule_horizon = std::chrono::seconds{2'678'400};
constexpr int mark_attempts = 3;

Result<AutomationRun> load_existing(AutomationHost& host, std::string_view run_id) {
  auto loaded = host.runs().load_run(run_id);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail("Run not found");
  return std::move((*loaded)->first);
}

// Applies `change` to the stored run and writes it over the status it was
// read in; read again when something moved it meanwhile.
Result<AutomationRun> change_flags(AutomationHost& host, std::string_view run_id,
                                   const std::function<void(AutomationRun&)>& change) {
  for (int attempt = 0;; ++attempt) {
    auto run = load_existing(host, run_id);
    if (!run) return run;
    const RunStatus read_in = run->status;
    change(*run);
    auto written = host.runs().update_run_if(*run, read_in);
    if (!written) return fail(std::move(written.error()));
    if (*written || attempt + 1 == mark_attempts) return run;
  }
}

}  // namespace

Result<std::optional<AutomationRun>> active_run_of_chat(AutomationHost& host, std::string_view chat_id) {
  auto runs = host.runs().chat_runs(chat_id, 5);
  if (!runs) return fail(std::move(runs.error()));
  for (AutomationRun& run : *runs)
    if (run.status == RunStatus::Running || run.status == RunStatus::AwaitingInput) return std::optional(std::move(run));
  return std::optional<AutomationRun>();
}

Result<std::string> automation_of_chat(AutomationHost& host, std::string_view chat_id) {
  auto runs = host.runs().chat_runs(chat_id, 1);
  if (!runs || runs->empty()) return fail("This chat is not an automation run");
  return runs->front().automation_id;
}

bool automation_started_chat(AutomationHost& host, std::string_view chat_id) {
  auto runs = host.runs().chat_runs(chat_id, 1);
  if (!runs || runs->empty()) return false;
  const std::optional<api::Automation> automation = host.store().find(runs->front().automation_id);
  if (!automation) return false;
  const api::Action& action = automation->action;
  return !(action.kind == api::ActionKind::MessageChat && action.chat == chat_id);
}

rt::Awaitable<Result<std::vector<AutomationRun>>> run_automation(std::shared_ptr<AutomationHost> host,
                                                                 api::RunParams params) {
  std::optional<api::Automation> automation = host->store().find(params.id);
  if (!automation) co_return fail("Automation not found");
  const Timestamp now = host->now();
  FiredEvent event = FiredEvent::manual_run(params.source.value_or("Run now"), now);
  if (params.text) add_section(event.sections, "Text sent with the run", *params.text);
  auto created = co_await evaluate_event(host, std::move(*automation), std::move(event));
  if (!created) co_return fail(std::move(created.error()));
  co_await start_queued_runs(host);
  auto reread = [&] {
    host->publish_view();
    std::vector<AutomationRun> out;
    for (AutomationRun& run : *created) {
      auto again = host->runs().load_run(run.id);
      out.push_back(again && *again ? std::move((*again)->first) : std::move(run));
    }
    return out;
  };
  co_return co_await rt::run_blocking(std::move(reread));
}

rt::Awaitable<Result<AutomationRun>> cancel_run(std::shared_ptr<AutomationHost> host, std::string run_id) {
  auto load = [&] { return load_existing(*host, run_id); };
  auto loaded = co_await rt::run_blocking(std::move(load));
  if (!loaded) co_return loaded;
  AutomationRun run = std::move(*loaded);
  if (run.status == RunStatus::Queued) {
    auto guard = co_await host->run_lock().lock();
    const Timestamp now = host->now();
    auto cancel = [&]() -> Result<std::optional<AutomationRun>> {
      // Read again under the lock: a start pass may have taken it meanwhile.
      auto current = load_existing(*host, run_id);
      if (!current) return fail(std::move(current.error()));
      if (current->status != RunStatus::Queued) return std::optional<AutomationRun>();
      current->status = RunStatus::Cancelled;
      current->finished_at = proto::UtcTime{now};
      auto written = host->runs().update_run_if(*current, RunStatus::Queued);
      if (!written) return fail(std::move(written.error()));
      if (!*written) return std::optional<AutomationRun>();
      host->publish_view();
      return std::optional(std::move(*current));
    };
    auto cancelled = co_await rt::run_blocking(std::move(cancel));
    if (!cancelled) co_return fail(std::move(cancelled.error()));
    if (*cancelled) co_return std::move(**cancelled);
    guard.unlock();
    auto again = [&] { return load_existing(*host, run_id); };
    auto moved = co_await rt::run_blocking(std::move(again));
    if (!moved) co_return moved;
    run = std::move(*moved);
  }
  if (run.status == RunStatus::Running || run.status == RunStatus::AwaitingInput) {
    if (run.chat_id) co_await host->ops().interrupt(*run.chat_id);
    co_await settle_run(host, run.id, RunStatus::Cancelled, std::nullopt);
    auto again = [&] { return host->runs().load_run(run_id); };
    auto reloaded = co_await rt::run_blocking(std::move(again));
    if (!reloaded) co_return fail(std::move(reloaded.error()));
    if (*reloaded) co_return std::move((*reloaded)->first);
    co_return run;
  }
  co_return fail("The run already finished");
}

rt::Awaitable<Result<AutomationRun>> report_result(std::shared_ptr<AutomationHost> host, api::ReportParams params) {
  if (params.status == RunOutcome::Unknown) co_return fail("status must be done, blocked, failed or no_action");
  const Timestamp now = host->now();
  auto find = [&]() -> Result<std::optional<AutomationRun>> {
    auto live = active_run_of_chat(*host, params.chat_id);
    if (!live) return live;
    if (*live) return live;
    auto newest = host->runs().chat_runs(params.chat_id, 1);
    if (!newest || newest->empty()) return std::optional<AutomationRun>();
    const AutomationRun& last = newest->front();
    if (last.finished_at && now - last.finished_at->at < late_report) return std::optional(last);
    return std::optional<AutomationRun>();
  };
  auto found = co_await rt::run_blocking(std::move(find));
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return fail("report_result is only for automation runs");

  std::string summary(text::trim(params.summary));
  if (summary.size() > summary_limit) summary = cut_text(summary, summary_limit);
  auto guard = co_await host->run_lock().lock();
  auto record = [&]() -> Result<std::pair<AutomationRun, RunPayload>> {
    auto loaded = host->runs().load_run((*found)->id);
    if (!loaded) return fail(std::move(loaded.error()));
    if (!*loaded) return fail("Run not found");
    auto [run, payload] = std::move(**loaded);
    run.outcome = params.status;
    if (summary.empty()) run.summary.reset();
    else run.summary = summary;
    if (auto written = host->runs().update_run(run); !written) return fail(std::move(written.error()));
    return std::pair{std::move(run), std::move(payload)};
  };
  auto recorded = co_await rt::run_blocking(std::move(record));
  if (!recorded) co_return fail(std::move(recorded.error()));
  AutomationRun run = std::move(recorded->first);
  if (run.status == RunStatus::Settled) {
    if (std::optional<api::Automation> automation = host->store().find(run.automation_id)) {
      co_await deliver_result(host, std::move(*automation), run, std::move(recorded->second));
      auto write = [&] { return host->runs().update_run(run); };
      auto written = co_await rt::run_blocking(std::move(write));
      if (!written) co_return fail(std::move(written.error()));
    }
  }
  guard.unlock();
  auto publish = [&] { host->publish_view(); };
  (void)co_await rt::run_blocking(std::move(publish));
  co_return run;
}

rt::Awaitable<Result<AutomationRun>> mark_run(std::shared_ptr<AutomationHost> host, std::string run_id,
                                              std::optional<bool> read, std::optional<bool> archived) {
  auto guard = co_await host->run_lock().lock();
  auto mark = [&] {
    auto marked = change_flags(*host, run_id, [&](AutomationRun& run) {
      if (read) run.read = *read;
      if (archived) {
        run.archived = *archived;
        if (*archived) run.read = true;
      }
    });
    if (marked) host->publish_view();
    return marked;
  };
  co_return co_await rt::run_blocking(std::move(mark));
}

rt::Awaitable<Result<void>> mark_all_read(std::shared_ptr<AutomationHost> host) {
  auto guard = co_await host->run_lock().lock();
  auto mark = [&]() -> Result<void> {
    auto runs = host->runs().runs_since(host->now() - std::chrono::days{30}, 5000);
    if (!runs) return fail(std::move(runs.error()));
    for (const AutomationRun& run : *runs) {
      auto marked = change_flags(*host, run.id, [](AutomationRun& r) { r.read = true; });
      if (!marked && marked.error().message() != "Run not found") return fail(std::move(marked.error()));
    }
    host->publish_view();
    return {};
  };
  co_return co_await rt::run_blocking(std::move(mark));
}

rt::Awaitable<api::PreflightTestResult> test_preflight(std::shared_ptr<AutomationHost> host,
                                                       api::Automation automation) {
  api::PreflightTestResult out;
  if (!automation.preflight) {
    out.run = true;
    out.reason = "No preflight: every event starts a run";
    co_return out;
  }
  const std::optional<ProjectInfo> project = host->ops().project(automation.project_id);
  if (!project) {
    out.error = "The project is missing on this device";
    co_return out;
  }
  const std::string id = automation.id.empty() ? "draft" : automation.id;
  json::Object event;
  event.set("kind", json::Value("manual"));
  event.set("test", json::Value(true));
  auto history = [&] { return host->runs().latest_runs(id, 50).value_or(std::vector<AutomationRun>{}); };
  auto recent = co_await rt::run_blocking(std::move(history));
  auto folder = host->automation_folder(id);
  PreflightInputs inputs{.automation_folder = folder ? std::optional(*folder) : std::nullopt,
                         .recent_runs = recent ? std::move(*recent) : std::vector<AutomationRun>{},
                         .github_repo = project->github_repo,
                         .event = json::Value(std::move(event)),
                         .project_folder = project->path,
                         .seen_shas = host->store().state_of(id).seen_shas,
                         .check = *automation.preflight,
                         .clock = host->timers(),
                         .env = host->env()};
  PreflightOutcome outcome = co_await run_preflight(std::move(inputs));
  if (std::holds_alternative<preflight::Run>(outcome)) {
    out.run = true;
  } else if (auto* listed = std::get_if<preflight::Items>(&outcome)) {
    out.run = true;
    out.reason = std::to_string(listed->items.size()) + " item(s)";
    for (PreflightItem& item : listed->items)
      out.items.push_back({std::move(item.id), std::move(item.version), json::Value(std::move(item.vars))});
  } else if (auto* skipped = std::get_if<preflight::Skip>(&outcome)) {
    out.reason = skipped->reason;
  } else {
    out.error = std::get<preflight::Failed>(outcome).message;
  }
  co_return out;
}

Result<AutomationRun> reschedule_from_chat(AutomationHost& host, std::string_view chat_id, Timestamp at) {
  const Timestamp now = host.now();
  auto live = active_run_of_chat(host, chat_id);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return fail("Only a running automation can move its next run");
  AutomationRun run = std::move(**live);
  const std::optional<api::Automation> automation = host.store().find(run.automation_id);
  if (!automation) return fail("Automation not found");
  if (!automation->allow_self_reschedule) return fail("This automation doesn't allow runs to reschedule it");
  if (at <= now || at > now + reschedule_horizon) return fail("Pick a time within the next 31 days");
  if (auto set = host.store().set_next_run_override(automation->id, at); !set) return fail(std::move(set.error()));
  const std::string note =
      "Moved the next run to " + date::format("%Y-%m-%d %H:%M UTC", date::floor<std::chrono::minutes>(at));
  auto moved = change_flags(host, run.id, [&](AutomationRun& r) { r.notes.push_back(note); });
  if (!moved) return moved;
  host.publish_view();
  host.wake();
  return moved;
}

Result<void> set_memory(AutomationHost& host, std::string_view automation_id, std::string_view content) {
  const std::optional<api::Automation> automation = host.store().find(automation_id);
  if (!automation) return fail("Automation not found");
  if (!automation->memory) return fail("Memory is off for this automation");
  if (content.size() > memory_limit) return fail("Memory holds at most 16 KiB; summarize older notes");
  auto folder = host.automation_folder(automation_id);
  if (!folder) return fail(std::move(folder.error()));
  const std::filesystem::path path = *folder / "MEMORY.md";
  if (text::trim(content).empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail("removing " + path.string() + ": " + ec.message());
    return {};
  }
  return write_store_file(path, content);
}

Result<std::string> get_memory(AutomationHost& host, std::string_view automation_id) {
  if (!host.store().find(automation_id)) return fail("Automation not found");
  auto folder = host.automation_folder(automation_id);
  if (!folder) return fail(std::move(folder.error()));
  return read_automation_memory(*folder);
}

Result<std::vector<RunToolServer>> run_tools(AutomationHost& host, std::string_view chat_id, std::string_view key) {
  constexpr std::string_view not_running = "This chat is not a running automation";
  if (!is_automation_chat(chat_id)) return fail(std::string(not_running));
  // The chat id alone proves nothing: only the run's own bridge knows its key.
  if (host.chat_of_key(key) != std::optional<std::string>(chat_id)) return fail(std::string(not_running));
  auto live = active_run_of_chat(host, chat_id);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return fail(std::string(not_running));
  const std::optional<api::Automation> automation = host.store().find((*live)->automation_id);
  if (!automation) return std::vector<RunToolServer>{};
  const SecretEntries secrets = host.store().secrets_of(automation->id);
  std::vector<RunToolServer> out;
  for (const api::AutomationTool& tool : automation->tools) {
    std::map<std::string, std::string> env = tool.env;
    if (auto stored = secrets.find(tool.name); stored != secrets.end())
      for (const auto& [k, v] : stored->second) env[k] = v;
    std::erase_if(env, [](const auto& entry) { return entry.second.empty(); });
    out.push_back({tool.name, tool.command, tool.args, std::move(env)});
  }
  return out;
}

}  // namespace tessarin::engine::automations
