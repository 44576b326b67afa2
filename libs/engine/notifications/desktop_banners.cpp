/*
 * Compares each new state of the chats' runs, the connection and the agent updates with what the
 * task remembers, and makes a banner only out of a change. `run_desktop_banners` first fills that
 * memory, then waits on four watches and a timer and hands each wake to the matching decision. The
 * memory is updated before the preferences are read, so a banner they hold back is dropped and
 * does not come up later. Run banners pass one more filter on the blocking pool before they are
 * shown.
 */
#include "engine/notifications/desktop_banners.hpp"

#include <algorithm>

#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/select.hpp"
#include "engine/workspace/deadline.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::notifications {

namespace {

using namespace std::chrono_literals;
using proto::SessionStatus;

constexpr std::string_view log_target = "tessarin_engine::notifications";
constexpr auto focus_lifetime = 45s;
// Compared with a row's age as a plain millisecond count. A turn whose row is older than this is
// recorded without a banner.
constexpr std::int64_t finished_within_ms = 45'000;
// Update changes that arrive within this time share one scan, and so one banner.
constexpr auto update_settle = 1s;
constexpr auto connectivity_grace = 5s;

// Gathers what `status_at` needs to work out the status at a given moment: the stored status with
// its time and, if there is one, the terminal's last report with its own time.
proto::activity::SessionState session_state(const registry::Session& row) {
  proto::activity::SessionState state;
  state.status = static_cast<SessionStatus>(row.status);
  state.updated_at = row.updated_at.at;
  if (row.terminal_activity)
    state.terminal_activity = proto::activity::TerminalReport{
        static_cast<proto::TerminalProgramState>(row.terminal_activity->report.state),
        row.terminal_activity->updated_at.at};
  return state;
}

// A null chat, from a session whose chat is not in the list, gets no banner; neither does a chat
// with a parent.
bool may_banner(const registry::Chat* chat) {
  return chat && !chat->parent_chat_id && !chat->id.starts_with("voice-orchestrator-");
}

// The run banners to show of those collected: none of a chat an automation
// started, and none while the preferences hold banners back. Both read a
// store (the automation runs, the settings file), and a run's every end
// brings a candidate: on the blocking pool, not the runtime's thread.
rt::Awaitable<std::vector<Banner>> banners_to_show(std::vector<Banner> banners, std::filesystem::path data_dir,
                                                   bool focused, StartedByAutomation started_by_automation) {
  // The closure owns all that it uses, because it runs on another thread. Focus comes in as a bool
  // the caller has already sampled, so the probe itself is not called from the pool.
  auto pick = [banners = std::move(banners), data_dir = std::move(data_dir), focused,
               started = std::move(started_by_automation)]() mutable {
    // A run banner's tag is its chat's id. With this filter first, the settings file is not read
    // when no banner is left.
    if (started) std::erase_if(banners, [&](const Banner& banner) { return banner.tag && started(*banner.tag); });
    if (!banners.empty() && !load_notification_prefs(data_dir, [focused] { return focused; })) banners.clear();
    return banners;
  };
  // If the blocking call fails, the banners of this pass are dropped and the task goes on.
  auto picked = co_await rt::run_blocking(std::move(pick));
  co_return picked ? std::move(*picked) : std::vector<Banner>{};
}

}  // namespace

// A row first replaces its chat's entry in `runs` and only then can be skipped, so each change is
// judged once. For example, with turn A remembered, a row with turn B aged 10,000 ms gives "Run
// finished"; aged 50,000 ms it gives nothing, and B is remembered all the same.
std::vector<Banner> collect_run_banners(RunsMap& runs, const std::vector<registry::Session>& sessions,
                                        const workspace::RecordList<registry::Chat>& chats, Timestamp now,
                                        const StartedByAutomation& started_by_automation) {
  std::vector<Banner> banners;
  for (const auto& row : sessions) {
    const auto status = proto::activity::status_at(session_state(row), now);
    const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - row.updated_at.at).count();
    RunEntry next{status, row.last_completed_turn};
    std::optional<RunEntry> previous;
    if (auto it = runs.find(row.chat_id); it != runs.end()) {
      previous = std::move(it->second);
      it->second = std::move(next);
    } else {
      runs.emplace(row.chat_id, std::move(next));
    }
    // The first sight of a chat only sets the baseline, so runs that ended before the task started
    // are not announced.
    if (!previous) continue;
    // The list is in id order: a session finds its chat without a walk.
    const registry::Chat* chat = workspace::find_chat(chats, row.chat_id);
    if (!may_banner(chat)) continue;
    std::optional<std::string> body;
    // At most one banner per row, tested in this order. Waiting and failing count only on the step
    // into that status, so a row rewritten with the same status does not repeat them.
    if (status == SessionStatus::AwaitingInput && previous->status != SessionStatus::AwaitingInput) {
      body = "Waiting on your input";
    } else if (status == SessionStatus::Errored && previous->status != SessionStatus::Errored) {
      body = "Run failed";
    } else if (row.last_completed_turn && age_ms <= finished_within_ms &&
               previous->last_completed_turn != row.last_completed_turn) {
      body = "Run finished";
    }
    // Asked last, when a banner is otherwise certain. The banner task passes no test here and asks
    // it in `banners_to_show` instead, since the answer may read a store.
    if (!body || (started_by_automation && started_by_automation(row.chat_id))) continue;
    banners.push_back({chat->title.value_or("New session"), std::move(*body), row.chat_id});
  }
  return banners;
}

std::uint8_t connectivity_state(const api::Connectivity& connectivity) {
  return static_cast<std::uint8_t>(connectivity.state);
}

// Remembers the state even while it gives no banner. Offline at 0 s is inside the grace time;
// reconnecting at 6 s gives none either, because the connection was already lost; connected at 8 s
// and offline at 9 s gives "Your device is offline". A move between states 1 and 2 is one loss,
// not two.
std::optional<Banner> ConnectivityBanner::note(std::uint8_t state, rt::Instant now) {
  if (!first_) first_ = now;
  auto previous = std::exchange(last_, state);
  if (!armed_) {
    if (now - *first_ < connectivity_grace) return std::nullopt;
    armed_ = true;
  }
  auto lost = [](std::uint8_t s) { return s == 1 || s == 2; };
  if (!previous || !lost(state) || lost(*previous)) return std::nullopt;
  return Banner{"Connection unavailable", state == 1 ? "Your device is offline" : "Tessarin is trying to reconnect",
                std::nullopt};
}

std::vector<AgentUpdateEntry> update_entries(const std::vector<api::HarnessUpdate>& states) {
  std::vector<AgentUpdateEntry> entries;
  entries.reserve(states.size());
  for (const auto& state : states) {
    // A phase not named below stays `Other`, which `UpdateBanner::scan` neither announces nor
    // forgets.
    auto phase = UpdatePhase::Other;
    if (state.phase == api::HarnessUpdatePhase::Available) phase = UpdatePhase::Available;
    else if (state.phase == api::HarnessUpdatePhase::Updated) phase = UpdatePhase::Updated;
    else if (state.phase == api::HarnessUpdatePhase::Current) phase = UpdatePhase::Current;
    entries.push_back({std::string(proto::harness_display_name(state.harness)), state.latest_version, phase});
  }
  return entries;
}

// With the prefix "p", kind "Codex" and version "1.2" the key is "p:Codex:1.2"; without a version
// it ends in "versionless".
std::string UpdateBanner::key(const AgentUpdateEntry& entry, bool versionless) const {
  return prefix_ + ":" + entry.kind + ":" + (versionless || !entry.version ? "versionless" : *entry.version);
}

std::optional<Banner> UpdateBanner::scan(const std::vector<AgentUpdateEntry>& entries) {
  // An update without a version has the same key each time, so it is forgotten once the agent is
  // up to date; otherwise the next one would stay silent. Keys with a version are kept, so one
  // version is announced once.
  for (const auto& entry : entries)
    if (entry.phase == UpdatePhase::Updated || entry.phase == UpdatePhase::Current) notified_.erase(key(entry, true));
  // Counts the keys that were not in the set before. Two new ones make a single banner, "2 agent
  // updates available".
  std::size_t fresh = 0;
  for (const auto& entry : entries)
    if (entry.phase == UpdatePhase::Available && notified_.insert(key(entry, false)).second) ++fresh;
  if (fresh == 0) return std::nullopt;
  return Banner{std::to_string(fresh) + " agent update" + (fresh == 1 ? "" : "s") + " available",
                fresh == 1 ? "A coding agent update is ready" : "Coding agent updates are ready",
                "__tessarin_agent_updates__"};
}

// The limit itself is outside: a report 44 s old counts, one 45 s old does not.
bool viewport_focused_recently(const std::map<std::string, rt::Instant>& focused, rt::Instant now) {
  return std::ranges::any_of(focused, [&](const auto& entry) { return now - entry.second < focus_lifetime; });
}

// A missing or unparsable file, an absent key or a value that is not a boolean leaves the default,
// which is true for all three flags. With no file at all, banners are thus shown unless a viewport
// has focus. An empty probe counts as no focus.
std::optional<NotificationPrefs> load_notification_prefs(const std::filesystem::path& data_dir,
                                                         const FocusProbe& focused_recently) {
  bool enabled = true;
  bool background_only = true;
  NotificationPrefs prefs;
  if (auto text = fs::read_file(data_dir / "ui-settings.json")) {
    if (auto value = json::parse(*text); value && value->is_object()) {
      auto flag = [&](std::string_view key, bool fallback) {
        const auto* v = value->find(key);
        return v && v->is_bool() ? v->as_bool() : fallback;
      };
      enabled = flag("notificationsEnabled", true);
      background_only = flag("notificationsBackgroundOnly", true);
      prefs.agent_updates = flag("agentUpdateNotifications", true);
    }
  }
  if (!enabled) return std::nullopt;
  if (background_only && focused_recently && focused_recently()) return std::nullopt;
  return prefs;
}

// The coroutine keeps `clock` as a reference, so the clock must outlive the task; the other
// arguments are its own.
rt::Awaitable<void> run_desktop_banners(BannerWatches w, FocusProbe focus, Notifier notifier,
                                        std::filesystem::path data_dir, std::string key_prefix,
                                        const rt::Clock& clock, StartedByAutomation started_by_automation) {
  RunsMap runs;
  ConnectivityBanner connectivity;
  UpdateBanner updates(std::move(key_prefix));
  auto now_utc = [&] { return Timestamp(std::chrono::milliseconds(clock.wall_ms())); };
  auto show = [&](const Banner& banner) {
    LOG_INFO(log_target, "desktop banner", {"chat_id", banner.tag.value_or("")}, {"body", banner.body});
    notifier(banner);
  };
  auto show_connectivity = [&](const api::Connectivity& now) {
    if (auto banner = connectivity.note(connectivity_state(now), clock.now()))
      if (load_notification_prefs(data_dir, focus)) show(*banner);
  };
  auto sessions_now = [&] { return w.sessions.get(); };
  auto chats_now = [&] { return w.chats.get(); };
  auto collect = [&] {
    auto sessions = sessions_now();
    auto chats = chats_now();
    // A null list counts as empty. The statics give the reference something to bind to, without a
    // copy of the real lists.
    static const std::vector<registry::Session> no_sessions;
    static const workspace::RecordList<registry::Chat> no_chats;
    return collect_run_banners(runs, sessions ? *sessions : no_sessions, chats ? *chats : no_chats, now_utc());
  };

  (void)collect();
  // The first report starts the grace time, so it gives no banner itself.
  show_connectivity(w.connectivity.get());
  workspace::Deadline scan(clock);
  // Updates already on offer at the start are scanned after the settle time, even if their watch
  // does not change.
  scan.set(clock.now() + update_settle);
  rt::Select select;
  for (;;) {
    // The result is the position of the argument that is ready; the timer is the fifth and falls
    // to `default` below.
    auto which = co_await select.ready(w.sessions, w.chats, w.connectivity, w.updates, scan);
    if ((which == 0 && w.sessions.is_closed()) || (which == 1 && w.chats.is_closed()) ||
        (which == 2 && w.connectivity.is_closed()) || (which == 3 && w.updates.is_closed()))
      co_return;
    switch (which) {
      case 0:
      case 1: {
        auto banners = collect();
        if (banners.empty()) break;
        banners = co_await banners_to_show(std::move(banners), data_dir, focus && focus(), started_by_automation);
        for (const auto& banner : banners) show(banner);
        break;
      }
      case 2:
        show_connectivity(w.connectivity.get());
        break;
      case 3:
        (void)w.updates.get();
        // A running timer is not pushed back, so a steady flow of changes cannot delay the scan
        // for good: changes at 0 s and 0.6 s are both scanned at 1 s.
        if (!scan.is_set()) scan.set(clock.now() + update_settle);
        break;
      default: {
        // Unless it is cleared, the deadline would still count as set and the next update change
        // would start no new wait.
        scan.clear();
        if (auto banner = updates.scan(update_entries(w.updates.get()))) {
          auto prefs = load_notification_prefs(data_dir, focus);
          if (prefs && prefs->agent_updates) show(*banner);
        }
        break;
      }
    }
  }
}

}  // namespace tessarin::engine::notifications
