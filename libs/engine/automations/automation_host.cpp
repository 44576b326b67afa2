#include "engine/automations/automation_host.hpp"

#include <date/tz.h>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "engine/automations/automation_chats.hpp"
#include "engine/automations/schedules.hpp"
#include "engine/automations/validation.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr auto recent_window = std::chrono::seconds{2'592'000};  // 30 days
constexpr std::int64_t recent_limit = 5000;
constexpr std::size_t inbox_limit = 100;
constexpr int activity_days = 30;
constexpr std::string_view full_access_confirmation =
    "Full access needs a second confirmation: the agent can change anything on this computer.";

TimeZone device_zone() {
  try {
    return TimeZone{date::current_zone()};
  } catch (const std::exception&) {
    return utc_zone();
  }
}

// Compares every byte, so the time taken tells nothing of the key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// 32 random bytes as hexadecimal digits: never guessed, never shown.
std::string new_run_key() {
  static thread_local boost::uuids::random_generator generate;
  std::string out;
  for (int i = 0; i < 2; ++i)
    for (unsigned char byte : generate()) out += fmt::format("{:02x}", byte);
  return out;
}

std::string new_automation_id() {
  static thread_local boost::uuids::random_generator generate;
  std::string out = "aut_";
  for (unsigned char byte : generate()) out += fmt::format("{:02x}", byte);
  return out;
}

bool full_access(const api::Automation& a) { return a.action.sandbox == api::Sandbox::DangerFullAccess; }

bool needs_attention(const api::AutomationRun& run) {
  if (run.read || run.archived) return false;
  switch (run.status) {
    case RunStatus::AwaitingInput:
    case RunStatus::Failed:
    case RunStatus::TimedOut: return true;
    case RunStatus::Settled: return run.outcome != RunOutcome::NoAction;
    default: return false;
  }
}

void count_activity(api::ActivityBucket& day, const api::AutomationRun& run) {
  switch (run.status) {
    case RunStatus::Skipped: ++day.skipped; break;
    case RunStatus::Failed:
    case RunStatus::TimedOut:
      ++day.runs;
      ++day.failures;
      break;
    default:
      ++day.runs;
      if (run.outcome && *run.outcome != RunOutcome::NoAction) ++day.findings;
  }
}

date::local_days local_day(const TimeZone& zone, Timestamp t) { return date::floor<date::days>(to_local(zone, t)); }

}  // namespace

AutomationHost::AutomationHost(AutomationHostOptions options, std::unique_ptr<AutomationStore> store,
                               std::unique_ptr<RunStore> runs)
    : store_(std::move(store)),
      runs_(std::move(runs)),
      ops_(std::move(options.ops)),
      clock_(std::move(options.clock)),
      local_zone_(options.local_zone.value_or(device_zone())),
      opened_at_(clock_()),
      timers_(&options.timers.get()),
      env_(std::move(options.env)),
      run_key_sink_(std::move(options.run_keys)) {}

Result<std::shared_ptr<AutomationHost>> AutomationHost::open(AutomationHostOptions options) {
  auto store = AutomationStore::open(options.data_folder);
  if (!store) return fail(std::move(store.error()));
  auto runs = RunStore::open(options.data_folder / runs_file_name);
  if (!runs) return fail(std::move(runs.error()));
  std::shared_ptr<AutomationHost> host(new AutomationHost(std::move(options), std::move(*store), std::move(*runs)));
  const RunStatus live[] = {RunStatus::Running, RunStatus::AwaitingInput};
  auto left_running = host->runs_->runs_with_statuses(live);
  if (!left_running) return fail(std::move(left_running.error()));
  const rt::Instant opened = host->timers_->now();
  for (const api::AutomationRun& run : *left_running) {
    if (!run.chat_id) continue;
    set_automation_chat(*run.chat_id, true);
    // A start the wall clock puts ahead of now was stamped before the clock
    // went back: its time counts from the opening.
    const Timestamp began = run.started_at ? std::min(run.started_at->at, host->opened_at_) : host->opened_at_;
    host->run_watch_[*run.chat_id] =
        RunWatch{.run_id = run.id,
                 .since = host->opened_at_,
                 .watched_at = opened,
                 .counted_from = opened - std::chrono::duration_cast<rt::Duration>(host->opened_at_ - began),
                 .restored = true};
    host->restored_runs_.push_back(run.id);
    host->run_keys_[*run.chat_id] = new_run_key();
    if (host->run_key_sink_) host->run_key_sink_(*run.chat_id, host->run_keys_[*run.chat_id]);
  }
  host->publish_view();
  return host;
}

std::map<std::string, RunWatch> AutomationHost::watched_runs() const {
  std::lock_guard lock(watch_mutex_);
  return run_watch_;
}

std::string AutomationHost::watch_chat(std::string_view chat_id, std::string_view run_id, Timestamp since,
                                       rt::Instant began) {
  std::string key = new_run_key();
  {
    std::lock_guard lock(watch_mutex_);
    run_watch_[std::string(chat_id)] =
        RunWatch{.run_id = std::string(run_id), .since = since, .watched_at = began, .counted_from = began};
    run_keys_[std::string(chat_id)] = key;
  }
  if (run_key_sink_) run_key_sink_(chat_id, key);
  set_automation_chat(chat_id, true);
  return key;
}

void AutomationHost::set_watch_started(std::string_view chat_id) {
  std::lock_guard lock(watch_mutex_);
  if (auto it = run_watch_.find(std::string(chat_id)); it != run_watch_.end()) it->second.started = true;
}

void AutomationHost::set_run_watch_due(std::optional<rt::Instant> due) {
  std::lock_guard lock(watch_mutex_);
  run_watch_due_ = due;
}

std::optional<rt::Instant> AutomationHost::run_watch_due() const {
  std::lock_guard lock(watch_mutex_);
  return run_watch_due_;
}

std::string AutomationHost::run_key_of(std::string_view chat_id) const {
  std::lock_guard lock(watch_mutex_);
  auto it = run_keys_.find(std::string(chat_id));
  return it == run_keys_.end() ? std::string() : it->second;
}

std::vector<std::string> AutomationHost::take_restored_runs() {
  std::lock_guard lock(watch_mutex_);
  return std::exchange(restored_runs_, {});
}

std::optional<std::string> AutomationHost::chat_of_key(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(watch_mutex_);
  for (const auto& [chat, held] : run_keys_)
    if (same_key(held, key)) return chat;
  return std::nullopt;
}

void AutomationHost::unwatch_chat(std::string_view chat_id) {
  {
    std::lock_guard lock(watch_mutex_);
    run_watch_.erase(std::string(chat_id));
    run_keys_.erase(std::string(chat_id));
  }
  if (run_key_sink_) run_key_sink_(chat_id, std::nullopt);
  set_automation_chat(chat_id, false);
}

Result<std::filesystem::path> AutomationHost::automation_folder(std::string_view id) const {
  bool good = !id.empty();
  for (char c : id)
    good = good && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!good) return fail("invalid automation id");
  return store_->data_folder() / "automations" / std::string(id);
}

api::Automation AutomationHost::mark_tool_readiness(api::Automation automation) const {
  const SecretEntries secrets = store_->secrets_of(automation.id);
  for (api::AutomationTool& tool : automation.tools) {
    const auto stored = secrets.find(tool.name);
    bool ready = true;
    for (auto& [key, value] : tool.env) {
      const bool present = stored != secrets.end() && stored->second.contains(key) && !stored->second.at(key).empty();
      ready = ready && present;
      value.clear();
    }
    tool.ready = ready;
  }
  return automation;
}

api::AutomationList AutomationHost::build_view() {
  const Timestamp now = clock_();
  const DefsFile defs = store_->definitions();
  std::vector<api::AutomationRun> recent = runs_->runs_since(now - recent_window, recent_limit).value_or(
      std::vector<api::AutomationRun>{});
  const date::local_days today = local_day(local_zone_, now);

  api::AutomationList view;
  for (const api::Automation& automation : defs.automations) {
    api::AutomationListEntry entry;
    entry.activity.assign(activity_days, {});
    const api::AutomationRun* newest = nullptr;
    const api::AutomationRun* newest_run = nullptr;  // not skipped
    for (const api::AutomationRun& run : recent) {
      if (run.automation_id != automation.id) continue;
      if (!newest) newest = &run;
      if (!newest_run && run.status != RunStatus::Skipped) newest_run = &run;
      const auto age = (today - local_day(local_zone_, run.created_at.at)).count();
      if (age >= 0 && age < activity_days) count_activity(entry.activity[activity_days - 1 - age], run);
      if (run.status == RunStatus::Running || run.status == RunStatus::AwaitingInput) ++entry.running;
      if (run.status == RunStatus::Queued) ++entry.queued;
    }
    if (newest_run) entry.last_run = *newest_run;
    else if (newest) entry.last_run = *newest;
    else if (auto older = runs_->latest_runs(automation.id, 1); older && !older->empty()) entry.last_run = older->front();

    const auto state = defs.state.find(automation.id);
    if (state != defs.state.end()) {
      entry.error = state->second.paused_error;
      entry.consecutive_failures = state->second.consecutive_failures;
    }
    if (automation.enabled && !entry.error) {
      const AutomationState s = state != defs.state.end() ? state->second : AutomationState{};
      const auto last_check = s.last_check ? std::optional(s.last_check->at) : std::nullopt;
      const auto override_at = s.next_run_override ? std::optional(s.next_run_override->at) : std::nullopt;
      if (auto next = next_run(automation, last_check, override_at, now)) entry.next_run_at = proto::UtcTime{*next};
    }
    if (auto project = ops_->project(automation.project_id)) entry.project_name = project->name;
    entry.automation = mark_tool_readiness(automation);
    view.automations.push_back(std::move(entry));
  }
  for (const api::AutomationRun& run : recent)
    if (run.chat_id) view.chats.try_emplace(*run.chat_id, run.automation_id);
  for (const api::AutomationRun& run : recent) {
    if (view.inbox.size() == inbox_limit) break;
    if (needs_attention(run)) view.inbox.push_back(run);
  }
  for (const auto& [name, entry] : store_->secrets_of(integrations_key)) {
    const auto user = entry.find("user");
    view.integrations[name] = user == entry.end() ? std::string() : user->second;
  }
  view.sign_in = {"linear"};
  view.pending = defs.pending;
  view.max_concurrent_runs = defs.settings.max_concurrent_runs;
  return view;
}

void AutomationHost::publish_view() {
  std::lock_guard lock(view_build_mutex_);
  api::AutomationList view = build_view();
  if (view == view_.get()) return;
  view_.send(std::move(view));
}

Result<api::Automation> AutomationHost::save_automation(api::Automation automation, bool confirm_full_access) {
  const Timestamp now = clock_();
  std::optional<api::Automation> existing;
  if (!automation.id.empty()) {
    existing = store_->find(automation.id);
    if (!existing) return fail("Automation not found");
  }
  if (full_access(automation) && !confirm_full_access && !(existing && full_access(*existing)))
    return fail(std::string(full_access_confirmation));
  auto valid = validate_automation(*ops_, automation, now);
  if (!valid) return fail(std::move(valid.error()));

  if (existing) {
    automation.created_at = existing->created_at;
  } else {
    automation.id = new_automation_id();
    automation.created_at = proto::UtcTime{now};
  }
  automation.updated_at = proto::UtcTime{now};

  // Values leave the record; an empty field keeps the stored secret.
  const SecretEntries previous = store_->secrets_of(automation.id);
  SecretEntries secrets;
  for (api::AutomationTool& tool : automation.tools) {
    std::map<std::string, std::string> values;
    const auto before = previous.find(tool.name);
    for (auto& [key, value] : tool.env) {
      const std::string trimmed(text::trim(value));
      value.clear();
      if (!trimmed.empty()) {
        values[key] = trimmed;
      } else if (before != previous.end()) {
        const auto kept = before->second.find(key);
        if (kept != before->second.end() && !kept->second.empty()) values[key] = kept->second;
      }
    }
    tool.ready = false;
    if (!values.empty()) secrets[tool.name] = std::move(values);
  }

  const bool reenabled = existing && !existing->enabled && automation.enabled;
  auto saved = store_->save([&](DefsFile& defs) -> Result<void> {
    auto same = std::find_if(defs.automations.begin(), defs.automations.end(),
                             [&](const api::Automation& a) { return a.id == automation.id; });
    if (same != defs.automations.end()) *same = automation;
    else if (defs.automations.size() >= max_automations)
      return fail(fmt::format("A device can have at most {} automations", max_automations));
    else defs.automations.push_back(automation);
    AutomationState& state = state_entry(defs, automation.id);
    if (!state.last_check || reenabled) state.last_check = proto::UtcTime{now};
    // The user's save (or approval) is what a wide run may be told.
    state.saved_prompt = std::move(*valid);
    return {};
  });
  if (!saved) return fail(std::move(saved.error()));
  if (auto written = store_->set_secrets(automation.id, std::move(secrets)); !written) return fail(std::move(written.error()));
  publish_view();
  wake();
  return mark_tool_readiness(std::move(automation));
}

Result<api::Automation> AutomationHost::set_enabled(std::string_view id, bool enabled) {
  const Timestamp now = clock_();
  api::Automation changed;
  auto saved = store_->save([&](DefsFile& defs) -> Result<void> {
    auto it = std::find_if(defs.automations.begin(), defs.automations.end(),
                           [&](const api::Automation& a) { return a.id == id; });
    if (it == defs.automations.end()) return fail("Automation not found");
    it->enabled = enabled;
    it->updated_at = proto::UtcTime{now};
    if (enabled) {
      AutomationState& state = state_entry(defs, id);
      state.paused_error.reset();
      state.consecutive_failures = 0;
      state.last_check = proto::UtcTime{now};  // time spent off is not caught up
    }
    changed = *it;
    return {};
  });
  if (!saved) return fail(std::move(saved.error()));
  publish_view();
  wake();
  return changed;
}

Result<void> AutomationHost::delete_automation(std::string_view id) {
  auto removed = store_->save([&](DefsFile& defs) -> Result<void> {
    const auto before = defs.automations.size();
    std::erase_if(defs.automations, [&](const api::Automation& a) { return a.id == id; });
    if (defs.automations.size() == before) return fail("Automation not found");
    defs.state.erase(std::string(id));
    std::erase_if(defs.pending, [&](const PendingChange& c) { return c.automation_id == id; });
    return {};
  });
  if (!removed) return removed;
  if (auto runs = runs_->delete_automation(id); !runs) return runs;
  (void)store_->set_secrets(id, {});
  if (auto folder = automation_folder(id)) {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  }
  publish_view();
  wake();
  return {};
}

Result<void> AutomationHost::set_max_concurrent_runs(std::optional<std::uint32_t> value) {
  if (value) {
    if (*value < 1 || *value > 10) return fail("Run between 1 and 10 automations at once");
    auto saved = store_->save([&](DefsFile& defs) -> Result<void> {
      defs.settings.max_concurrent_runs = *value;
      return {};
    });
    if (!saved) return saved;
  }
  publish_view();
  wake();
  return {};
}

Result<std::vector<PromptFile>> AutomationHost::list_prompt_files(std::string_view project_id) const {
  const std::optional<ProjectInfo> project = ops_->project(project_id);
  if (!project) return fail("Project not found on this device");
  return automations::list_prompt_files(project->path);
}

Result<std::vector<api::AutomationRun>> AutomationHost::list_runs(const api::RunsParams& params) {
  const std::int64_t limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(params.limit.value_or(100), 1, 500));
  auto runs = params.id ? runs_->latest_runs(*params.id, 500)
                        : runs_->runs_since(clock_() - std::chrono::days{90}, 2000);
  if (!runs) return runs;
  std::vector<api::AutomationRun> out;
  for (auto& run : *runs) {
    if (static_cast<std::int64_t>(out.size()) == limit) break;
    if (params.status && run.status != *params.status) continue;
    out.push_back(std::move(run));
  }
  return out;
}

}  // namespace tessarin::engine::automations
