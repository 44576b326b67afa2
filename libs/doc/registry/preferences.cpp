/*
 * Turns the loosely typed rows of the "preferences" table into typed settings. Each reader takes
 * its account-wide row by a fixed id, its per-item rows by an id prefix, or both, and passes over
 * values of the wrong type, so a malformed row leaves the default or drops out. Lists are sorted
 * because table_rows gives no order.
 */
#include "doc/registry/preferences.hpp"

#include <algorithm>
#include <tuple>

namespace tessarin::registry {

namespace {

constexpr std::string_view table = "preferences";

// None for a missing field and for one of another type, so callers can tell "not set" from false.
std::optional<bool> bool_field(const RegistryRow& row, const char* name) {
  auto it = row.fields.find(name);
  if (it == row.fields.end() || !it->second.is_bool()) return std::nullopt;
  return it->second.as_bool();
}

// The rows of "preferences" whose id starts with `prefix`, with the rest of
// the id, whose `field` is a boolean and (for per-chat rows) whose chat lives.
template <class Entry>
std::vector<Entry> per_chat_booleans(const RegistryDoc& doc, const std::vector<RegistryRow>& rows,
                                     std::string_view prefix, const char* name) {
  std::vector<Entry> out;
  for (const auto& row : rows) {
    if (!row.id.starts_with(prefix)) continue;
    auto on = bool_field(row, name);
    if (!on) continue;
    std::string chat = row.id.substr(prefix.size());
    // A preference row can outlast its chat; the lookup also sees queued writes, so a chat whose
    // delete is still queued is left out already.
    if (!doc.row_exists("chats", chat)) continue;
    out.push_back(Entry{std::move(chat), *on});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.session_id < b.session_id; });
  return out;
}

}  // namespace

LimitResumePreferences limit_resume_prefs(const RegistryDoc& doc) {
  LimitResumePreferences prefs;
  if (auto row = doc.row_value(table, "limitResume"))
    if (auto on = bool_field(*row, "on")) prefs.on = *on;
  // The colon in the prefix keeps the account-wide row "limitResume" out of the per-chat list.
  prefs.sessions = per_chat_booleans<ChatLimitResumePref>(doc, doc.table_rows(table), "limitResume:", "on");
  return prefs;
}

SettlePreferences settle_prefs(const RegistryDoc& doc) {
  SettlePreferences prefs;
  if (auto row = doc.row_value(table, "settle")) {
    if (auto on = bool_field(*row, "onMerge")) prefs.on_merge = *on;
    // Only a non-negative integer is read; a negative number, a float or a string keeps the
    // default.
    if (auto it = row->fields.find("idleDays"); it != row->fields.end() && it->second.kind() == json::Kind::UInt) {
      const std::uint64_t days = it->second.as_uint();
      // Other counts, such as 5, are ignored and not rounded to a neighbour. The check also makes
      // the narrowing cast lossless.
      if (days == 0 || days == 1 || days == 3 || days == 7 || days == 14) prefs.idle_days = static_cast<std::uint32_t>(days);
    }
  }
  prefs.sessions = per_chat_booleans<SessionSettle>(doc, doc.table_rows(table), "settle:", "onMerge");
  return prefs;
}

std::vector<SidebarSnooze> chat_snoozes(const RegistryDoc& doc) {
  std::vector<SidebarSnooze> out;
  for (const auto& row : doc.table_rows(table)) {
    if (!row.id.starts_with("snooze:")) continue;
    auto it = row.fields.find("until");
    // A positive integer that fits a signed 64-bit integer.
    if (it == row.fields.end() || it->second.kind() != json::Kind::UInt) continue;
    const std::uint64_t until = it->second.as_uint();
    if (until == 0 || until > static_cast<std::uint64_t>(INT64_MAX)) continue;
    // 7 is the length of "snooze:". The time is not compared with the present, so a snooze that
    // has run out is still listed.
    std::string chat = row.id.substr(7);
    if (!doc.row_exists("chats", chat)) continue;
    out.push_back(SidebarSnooze{std::move(chat), static_cast<std::int64_t>(until)});
  }
  std::sort(out.begin(), out.end(),
            [](const SidebarSnooze& a, const SidebarSnooze& b) { return a.session_id < b.session_id; });
  return out;
}

MeshSettings mesh_settings(const RegistryDoc& doc) {
  MeshSettings mesh;
  if (auto row = doc.row_value(table, "mesh"))
    if (auto agents = bool_field(*row, "agents")) mesh.agents = *agents;
  for (const auto& row : doc.table_rows(table)) {
    if (!row.id.starts_with("mesh:")) continue;
    // Only an explicit false lists the id, here cut after the 5 characters of "mesh:"; a missing
    // or non-boolean field compares unequal. Unlike the per-chat lists, the id is not looked up
    // among the chats.
    if (bool_field(row, "takesWork") == std::optional(false)) mesh.refusing.push_back(row.id.substr(5));
  }
  std::sort(mesh.refusing.begin(), mesh.refusing.end());
  return mesh;
}

std::vector<SessionPullRequest> preference_rows(const RegistryDoc& doc) {
  auto links = preference_rows_for_live_chats(doc.table_rows(table), doc);
  // Links of one chat follow their link time, and the address breaks ties, so equal data gives the
  // same order on each read.
  std::sort(links.begin(), links.end(), [](const SessionPullRequest& a, const SessionPullRequest& b) {
    return std::tie(a.chat_id, a.linked_at, a.url) < std::tie(b.chat_id, b.linked_at, b.url);
  });
  return links;
}

// None when the row is missing or deleted, or when its source is not a string.
std::optional<PreferenceSource> preference_source(const RegistryDoc& doc, std::string_view row_id) {
  auto row = doc.row_value(table, row_id);
  if (!row) return std::nullopt;
  auto it = row->fields.find("source");
  if (it == row->fields.end() || !it->second.is_string()) return std::nullopt;
  return preference_source_from_str(it->second.as_string());
}

}  // namespace tessarin::registry
