// The account's small settings kept as rows of the registry table
// "preferences": limit resume, settling, snoozes, the agent mesh, linked
// pull requests, and who made a row. Readers only; a malformed value gives
// the default or leaves its row out, never an error.
//
// Every reader runs with the replica's lock held by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/registry/doc.hpp"
#include "doc/registry/pull_requests.hpp"

namespace tessarin::registry {

// One chat's limit-resume setting ("limitResume:" rows). Not to be confused
// with the limit-resumes.json entries of the session runtime.
struct ChatLimitResumePref {
  std::string session_id;
  bool on = false;
  friend bool operator==(const ChatLimitResumePref&, const ChatLimitResumePref&) = default;
};

struct LimitResumePreferences {
  bool on = true;
  std::vector<ChatLimitResumePref> sessions;
  friend bool operator==(const LimitResumePreferences&, const LimitResumePreferences&) = default;
};

struct SessionSettle {
  std::string session_id;
  bool on_merge = false;
  friend bool operator==(const SessionSettle&, const SessionSettle&) = default;
};

struct SettlePreferences {
  bool on_merge = true;
  std::uint32_t idle_days = 3;
  std::vector<SessionSettle> sessions;
  friend bool operator==(const SettlePreferences&, const SettlePreferences&) = default;
};

struct SidebarSnooze {
  std::string session_id;
  std::int64_t until_ms = 0;
  friend bool operator==(const SidebarSnooze&, const SidebarSnooze&) = default;
};

struct MeshSettings {
  bool agents = true;
  std::vector<std::string> refusing;
  friend bool operator==(const MeshSettings&, const MeshSettings&) = default;
};

LimitResumePreferences limit_resume_prefs(const RegistryDoc& doc);
SettlePreferences settle_prefs(const RegistryDoc& doc);
// Snoozes whose time has passed are listed too.
std::vector<SidebarSnooze> chat_snoozes(const RegistryDoc& doc);
MeshSettings mesh_settings(const RegistryDoc& doc);
// Links of live chats, by chat id, then link time, then URL.
std::vector<SessionPullRequest> preference_rows(const RegistryDoc& doc);
std::optional<PreferenceSource> preference_source(const RegistryDoc& doc, std::string_view row_id);

}  // namespace tessarin::registry
