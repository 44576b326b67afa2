/*
 * Copies the registry's sidebar and preference rows into one reply value, section by section,
 * keeping each list in the order the registry gives it. The document is only read; `revision` and
 * `synced` pass straight through from the caller.
 */
#include "api/replies/sidebar_preferences.hpp"

#include "doc/registry/preferences.hpp"
#include "doc/registry/sidebar.hpp"

namespace tessarin::api {

SidebarPreferences sidebar_preferences_value(const registry::RegistryDoc& doc, std::uint64_t revision, bool synced) {
  SidebarPreferences out;
  out.revision = revision;
  out.synced = synced;
  out.initialized = registry::sidebar_pins_initialized(doc);
  // With no layout to read, pins and sections stay empty lists; `initialized` above comes from its
  // own registry call, so it does not depend on this branch.
  if (auto layout = registry::read_sidebar(doc)) {
    out.pinned_session_ids = std::move(layout->pinned);
    for (auto& section : layout->sections)
      out.sections.push_back({.id = std::move(section.id),
                              .name = std::move(section.name),
                              .session_ids = std::move(section.session_ids),
                              .collapsed = section.collapsed});
  }
  for (auto& snooze : registry::chat_snoozes(doc))
    out.snoozes.push_back({.session_id = std::move(snooze.session_id), .until_ms = snooze.until_ms});
  // The registry's `chat_id` goes out as the session id here.
  for (auto& link : registry::preference_rows(doc))
    out.pull_requests.push_back({.session_id = std::move(link.chat_id),
                                 .url = std::move(link.url),
                                 .source = link.source,
                                 .linked_at_ms = link.linked_at,
                                 .summary = std::move(link.summary)});
  // `on_merge` exists both overall and per session, while `idle_days` has only the overall value.
  auto settle = registry::settle_prefs(doc);
  out.settle.on_merge = settle.on_merge;
  out.settle.idle_days = settle.idle_days;
  for (auto& s : settle.sessions) out.settle.sessions.push_back({.session_id = std::move(s.session_id), .on_merge = s.on_merge});
  auto limit = registry::limit_resume_prefs(doc);
  out.limit_resume.on = limit.on;
  for (auto& s : limit.sessions) out.limit_resume.sessions.push_back({.session_id = std::move(s.session_id), .on = s.on});
  return out;
}

}  // namespace tessarin::api
