// The sidebar preferences as a reader of WatchSidebarPreferences items sees
// them (the MCP bridge's pull-request tools). The engine writes every key
// (replies/sidebar_preferences.hpp); this reading form requires only
// `synced` and `initialized` and gives every other key its default, so a
// newer or older engine's item still reads. Unknown keys are skipped.
//
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "doc/registry/pull_requests.hpp"

namespace tessarin::api {

// `session_ids` must keep the snake-case key the engine writes. Since the key is defaulted and
// unknown keys are skipped, a camel-case spelling here would raise no error: sections would just
// read as empty.
struct SidebarSection {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;
};
TESSARIN_JSON_RECORD(SidebarSection, "SidebarSection",
  (id, "id", required),
  (name, "name", required),
  (session_ids, "session_ids", defaulted),
  (collapsed, "collapsed", defaulted));

// The list of snoozes may be missing from an item, but an entry that is present needs both keys;
// the 0 does not stand in for a missing `untilMs`.
struct SidebarSnooze {
  std::string session_id;
  std::int64_t until_ms = 0;
};
TESSARIN_JSON_RECORD(SidebarSnooze, "SidebarSnooze", (session_id, "sessionId", required), (until_ms, "untilMs", required));

// `source` is required, so the Manual initializer is not a fallback for a link sent without one.
struct SessionPullRequest {
  std::string session_id;
  std::string url;
  registry::PreferenceSource source = registry::PreferenceSource::Manual;
  std::int64_t linked_at_ms = 0;
  std::optional<registry::ChangeRequestSummary> summary;  // null or absent: none
};
TESSARIN_JSON_RECORD(SessionPullRequest, "SessionPullRequest",
  (session_id, "sessionId", required),
  (url, "url", required),
  (source, "source", required),
  (linked_at_ms, "linkedAtMs", required),
  (summary, "summary", default_absent));

struct SessionSettle {
  std::string session_id;
  bool on_merge = false;
};
TESSARIN_JSON_RECORD(SessionSettle, "SessionSettle", (session_id, "sessionId", required), (on_merge, "onMerge", required));

// The initializers are what a reader sees for missing keys: {"idleDays": 7} gives 7 days with
// `on_merge` still true and no sessions. They match those of SettleView on the writing side.
struct SettlePreferences {
  bool on_merge = true;
  std::uint32_t idle_days = 3;
  std::vector<SessionSettle> sessions;
};
TESSARIN_JSON_RECORD(SettlePreferences, "SettlePreferences",
  (on_merge, "onMerge", defaulted),
  (idle_days, "idleDays", defaulted),
  (sessions, "sessions", defaulted));

struct SessionLimitResume {
  std::string session_id;
  bool on = false;
};
TESSARIN_JSON_RECORD(SessionLimitResume, "SessionLimitResume", (session_id, "sessionId", required), (on, "on", required));

// Absent `on` reads as true here, whereas a per-session entry must state its own `on`.
struct LimitResumePreferences {
  bool on = true;
  std::vector<SessionLimitResume> sessions;
};
TESSARIN_JSON_RECORD(LimitResumePreferences, "LimitResumePreferences",
  (on, "on", defaulted),
  (sessions, "sessions", defaulted));

// The smallest readable item is {"synced": true, "initialized": false}: revision 0, empty lists,
// and the nested settings at their own defaults. A reader therefore can't tell a missing list from
// an empty one, or a missing revision from 0.
struct SidebarPreferencesState {
  std::uint64_t revision = 0;
  bool synced = false;
  bool initialized = false;
  std::vector<std::string> pinned_session_ids;
  std::vector<SidebarSection> sections;
  std::vector<SidebarSnooze> snoozes;
  std::vector<SessionPullRequest> pull_requests;
  SettlePreferences settle;
  LimitResumePreferences limit_resume;
};
TESSARIN_JSON_RECORD(SidebarPreferencesState, "SidebarPreferencesState",
  (revision, "revision", defaulted),
  (synced, "synced", required),
  (initialized, "initialized", required),
  (pinned_session_ids, "pinnedSessionIds", defaulted),
  (sections, "sections", defaulted),
  (snoozes, "snoozes", defaulted),
  (pull_requests, "pullRequests", defaulted),
  (settle, "settle", defaulted),
  (limit_resume, "limitResume", defaulted));

}  // namespace tessarin::api
