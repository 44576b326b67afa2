// Which changes deserve a desktop banner: a chat's run finished, waits for
// the user or failed; agent updates became available; the device lost its
// connection. The decisions are plain functions over the task's own state;
// `run_desktop_banners` is the one task that follows the watches, applies
// the user's preferences (ui-settings.json, read at each banner) and hands
// banners to a `Notifier`.
//
// The state belongs to the one task; the focus reports are shared with the
// RPC side behind their own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/harness_replies.hpp"
#include "api/watch_items/status_items.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "doc/registry/tables.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/status_words.hpp"

namespace tessarin::engine::notifications {

struct Banner {
  std::string title;
  std::string body;
  std::optional<std::string> tag;
  friend bool operator==(const Banner&, const Banner&) = default;
};

// Shows a banner; the engine's posts title and body with notify-send.
using Notifier = std::function<void(const Banner&)>;

struct RunEntry {
  proto::SessionStatus status = proto::SessionStatus::Idle;
  std::optional<std::string> last_completed_turn;
};
using RunsMap = std::map<std::string, RunEntry, std::less<>>;

// Whether an automation started the chat (asked only of a chat about to get
// a banner).
using StartedByAutomation = std::function<bool(std::string_view chat_id)>;

// Updates `runs` from the session rows and gives the run banners, in the
// order of the rows. A chat seen for the first time gives none, nor does a
// chat an automation started (its notice tells the run's end).
std::vector<Banner> collect_run_banners(RunsMap& runs, const std::vector<registry::Session>& sessions,
                                        const workspace::RecordList<registry::Chat>& chats, Timestamp now,
                                        const StartedByAutomation& started_by_automation = {});

// Connectivity states: 1 offline, 2 reconnecting, anything else neither;
// the engine's connectivity view's state as its number (0 disabled, 1
// offline, 2 reconnecting, 3 connected).
std::uint8_t connectivity_state(const api::Connectivity& connectivity);

class ConnectivityBanner {
public:
  // The banner to show for the new state, if any (the first 5 s after the
  // first report give none).
  std::optional<Banner> note(std::uint8_t state, rt::Instant now);

private:
  std::optional<rt::Instant> first_;
  bool armed_ = false;
  std::optional<std::uint8_t> last_;
};

enum class UpdatePhase : std::uint8_t { Other, Available, Updated, Current };
struct AgentUpdateEntry {
  std::string kind;  // ClaudeCode, Codex, ...
  std::optional<std::string> version;
  UpdatePhase phase = UpdatePhase::Other;
};
// The entries of the engine's agent-update states: the kind's printed name
// ("ClaudeCode"), the version on offer and the phase.
std::vector<AgentUpdateEntry> update_entries(const std::vector<api::HarnessUpdate>& states);

class UpdateBanner {
public:
  explicit UpdateBanner(std::string prefix) : prefix_(std::move(prefix)) {}
  // The banner for the entries not announced yet, if any.
  std::optional<Banner> scan(const std::vector<AgentUpdateEntry>& entries);

private:
  std::string key(const AgentUpdateEntry& entry, bool versionless) const;
  std::string prefix_;
  std::set<std::string, std::less<>> notified_;
};

// Whether a viewport of the app reported focus less than 45 s ago, from the
// focus reports of SetViewportFocus (viewport id and when it reported).
bool viewport_focused_recently(const std::map<std::string, rt::Instant>& focused, rt::Instant now);
using FocusProbe = std::function<bool()>;

struct NotificationPrefs {
  bool agent_updates = true;
};
// The preferences, or none when banners must not be shown now.
std::optional<NotificationPrefs> load_notification_prefs(const std::filesystem::path& data_dir,
                                                         const FocusProbe& focused_recently);

// What the task follows: the registry's session and chat rows, the
// connectivity view (`WatchConnectivity`'s) and the agent-update states
// (`WatchHarnessUpdates`').
struct BannerWatches {
  rt::WatchReceiver<std::shared_ptr<const std::vector<registry::Session>>> sessions;
  rt::WatchReceiver<workspace::ChatList> chats;
  rt::WatchReceiver<api::Connectivity> connectivity;
  rt::WatchReceiver<std::vector<api::HarnessUpdate>> updates;
};

// Until one of the watches closes.
rt::Awaitable<void> run_desktop_banners(BannerWatches watches, FocusProbe focused_recently, Notifier notifier,
                                        std::filesystem::path data_dir, std::string key_prefix,
                                        const rt::Clock& clock, StartedByAutomation started_by_automation = {});

}  // namespace tessarin::engine::notifications
