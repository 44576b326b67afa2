// The sidebar preferences object: the item of WatchSidebarPreferences and
// the `sidebarPreferences` member of the Mutate replies that carry it,
// written from the registry's sidebar and preference rows.
//
// sidebar_preferences_value runs with the replica's lock held by the caller
// and never waits; the records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "doc/registry/doc.hpp"
#include "doc/registry/pull_requests.hpp"

namespace tessarin::api {

struct SidebarSectionView {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;
  friend bool operator==(const SidebarSectionView&, const SidebarSectionView&) = default;
};
// "session_ids" in snake case, unlike every other member of the object.
TESSARIN_JSON_RECORD(SidebarSectionView, "SidebarSectionView",
  (id, "id", required),
  (name, "name", required),
  (session_ids, "session_ids", required),
  (collapsed, "collapsed", required));

struct SnoozeView {
  std::string session_id;
  std::int64_t until_ms = 0;
  friend bool operator==(const SnoozeView&, const SnoozeView&) = default;
};
TESSARIN_JSON_RECORD(SnoozeView, "SnoozeView", (session_id, "sessionId", required), (until_ms, "untilMs", required));

struct PullRequestLinkView {
  std::string session_id;
  std::string url;
  registry::PreferenceSource source = registry::PreferenceSource::Manual;
  std::int64_t linked_at_ms = 0;
  std::optional<registry::ChangeRequestSummary> summary;
  friend bool operator==(const PullRequestLinkView&, const PullRequestLinkView&) = default;
};
TESSARIN_JSON_RECORD(PullRequestLinkView, "PullRequestLinkView",
  (session_id, "sessionId", required),
  (url, "url", required),
  (source, "source", required),
  (linked_at_ms, "linkedAtMs", required),
  (summary, "summary", default_absent));

struct SessionSettleView {
  std::string session_id;
  bool on_merge = false;
  friend bool operator==(const SessionSettleView&, const SessionSettleView&) = default;
};
TESSARIN_JSON_RECORD(SessionSettleView, "SessionSettleView",
  (session_id, "sessionId", required), (on_merge, "onMerge", required));

struct SettleView {
  bool on_merge = true;
  std::uint32_t idle_days = 3;
  std::vector<SessionSettleView> sessions;
  friend bool operator==(const SettleView&, const SettleView&) = default;
};
TESSARIN_JSON_RECORD(SettleView, "SettleView",
  (on_merge, "onMerge", required), (idle_days, "idleDays", required), (sessions, "sessions", required));

struct SessionLimitResumeView {
  std::string session_id;
  bool on = false;
  friend bool operator==(const SessionLimitResumeView&, const SessionLimitResumeView&) = default;
};
TESSARIN_JSON_RECORD(SessionLimitResumeView, "SessionLimitResumeView",
  (session_id, "sessionId", required), (on, "on", required));

struct LimitResumeView {
  bool on = true;
  std::vector<SessionLimitResumeView> sessions;
  friend bool operator==(const LimitResumeView&, const LimitResumeView&) = default;
};
TESSARIN_JSON_RECORD(LimitResumeView, "LimitResumeView", (on, "on", required), (sessions, "sessions", required));

struct SidebarPreferences {
  std::uint64_t revision = 0;
  bool synced = false;
  bool initialized = false;
  std::vector<std::string> pinned_session_ids;  // in pin order
  std::vector<SidebarSectionView> sections;
  std::vector<SnoozeView> snoozes;
  std::vector<PullRequestLinkView> pull_requests;
  SettleView settle;
  LimitResumeView limit_resume;
  friend bool operator==(const SidebarPreferences&, const SidebarPreferences&) = default;
};
TESSARIN_JSON_RECORD(SidebarPreferences, "SidebarPreferences",
  (revision, "revision", required),
  (synced, "synced", required),
  (initialized, "initialized", required),
  (pinned_session_ids, "pinnedSessionIds", required),
  (sections, "sections", required),
  (snoozes, "snoozes", required),
  (pull_requests, "pullRequests", required),
  (settle, "settle", required),
  (limit_resume, "limitResume", required));

// The object as the replica shows it now; `revision` and `synced` are the
// workspace host's.
SidebarPreferences sidebar_preferences_value(const registry::RegistryDoc& doc, std::uint64_t revision, bool synced);

}  // namespace tessarin::api
