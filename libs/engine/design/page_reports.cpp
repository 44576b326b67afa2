/*
 * Keeps a small record per chat of what the window reports and answers reads from it. A report is
 * checked and its console line fully built before the lock is taken, then stored in the chat's
 * entry, which is made on demand. Reads look the chat up without making an entry. Both count as
 * use, and the least recently used chat gives way when the table is full.
 */
#include "engine/design/page_reports.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/reads/read_forms.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "engine/design/design_paths.hpp"

namespace tessarin::engine::design {

namespace {

// Case does not matter: "Warning" gives "warn" and "trace" gives "debug". A missing or unknown
// level becomes "log".
std::string level_of(const std::optional<std::string>& level) {
  if (!level) return "log";
  const auto l = text::ascii_lower(*level);
  if (l == "error") return "error";
  if (l == "warn" || l == "warning") return "warn";
  if (l == "info") return "info";
  if (l == "debug" || l == "trace") return "debug";
  return "log";
}

json::Value object_of(json::OrderedMap<json::Value> details) {
  json::Object o;
  for (auto& [k, v] : details.entries) o.entries.push_back(json::Member{std::move(k), std::move(v)});
  return json::Value(std::move(o));
}

}  // namespace

// The caller must hold the lock, and the pointer is good only while it does. The counter moves on
// even for an unknown chat, which gives entry() a fresh, higher value for the chat it adds.
DesignPages::ChatState* DesignPages::find(std::string_view chat_id) {
  ++counter_;
  auto it = chats_.find(std::string(chat_id));
  if (it == chats_.end()) return nullptr;
  it->second.last_used = counter_;
  return &it->second;
}

DesignPages::ChatState& DesignPages::entry(const std::string& chat_id) {
  if (auto* found = find(chat_id)) return *found;
  if (chats_.size() >= max_chats) {
    // A linear search over at most 64 chats. The wanted chat is not among them, since find() has
    // just missed it.
    auto oldest = std::ranges::min_element(chats_, {}, [](const auto& kv) { return kv.second.last_used; });
    chats_.erase(oldest);
  }
  auto& state = chats_[chat_id];
  state.last_used = counter_;
  return state;
}

DesignResult<void> DesignPages::report(api::design::Report r) {
  const bool console_kind = r.kind == "console" || r.kind == "error";
  if (r.kind != "loaded" && !console_kind && r.kind != "selection")
    return invalid(fmt::format("unknown design report kind: {}", r.kind));
  std::optional<DesignConsoleEntry> line;
  if (console_kind) {
    auto body = api::read_console_report(object_of(r.details));
    if (!body) return invalid(fmt::format("bad {} report: {}", r.kind, body.error().message()));
    // An "error" report gets the level "error" whatever level its body carries.
    const bool uncaught = r.kind == "error";
    const auto at = std::max<std::int64_t>(0, clock_.wall_ms());
    line = DesignConsoleEntry{.level = uncaught ? "error" : level_of(body->level),
                              .message = truncate_chars(body->message, 2000),
                              .source = std::move(body->source),
                              .line = body->line,
                              .stack = body->stack ? std::optional(truncate_chars(*body->stack, 4000)) : std::nullopt,
                              .uncaught = uncaught,
                              .at = at};
  }
  std::lock_guard lock(mutex_);
  // Nothing past this point refuses the report, so a bad one neither makes an entry nor pushes
  // another chat out.
  auto& chat = entry(r.chat_id);
  if (r.kind == "loaded") {
    chat.console.clear();
    chat.page = object_of(std::move(r.details));
  } else if (line) {
    while (chat.console.size() >= max_entries) chat.console.pop_front();
    // A full console has just dropped its oldest line, so this one brings it to 200 at most.
    chat.console.push_back(std::move(*line));
  } else {
    std::optional<json::Value> picked;
    // The pick comes under a "selection" key or as the whole details object. A null "selection"
    // and empty details both clear the earlier pick.
    if (const auto* s = r.details.find("selection")) picked = *s;
    else if (!r.details.empty()) picked = object_of(std::move(r.details));
    if (picked && picked->is_null()) picked.reset();
    chat.selection = std::move(picked);
  }
  return {};
}

DesignConsoleLog DesignPages::console(std::string_view chat_id, bool clear) {
  std::lock_guard lock(mutex_);
  auto* chat = find(chat_id);
  if (!chat) return {};
  DesignConsoleLog log;
  log.entries.assign(chat->console.begin(), chat->console.end());
  // Cleared after the copy and under the same lock, so no line can arrive in between and be lost.
  if (clear) chat->console.clear();
  log.page = chat->page;
  return log;
}

std::optional<json::Value> DesignPages::selection(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  auto* chat = find(chat_id);
  if (!chat) return std::nullopt;
  return chat->selection;
}

std::optional<std::string> DesignPages::open_page_path(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  auto* chat = find(chat_id);
  if (!chat || !chat->page) return std::nullopt;
  const auto* path = chat->page->find("path");
  if (!path || !path->is_string()) return std::nullopt;
  // Lower case serves only the test; "Home.HTML" is returned as it was written.
  const auto lower = text::ascii_lower(path->as_string());
  if (lower.ends_with(".html") || lower.ends_with(".htm")) return path->as_string();
  return std::nullopt;
}

void DesignPages::drop(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  chats_.erase(std::string(chat_id));
}

std::size_t DesignPages::chat_count() const {
  std::lock_guard lock(mutex_);
  return chats_.size();
}

}  // namespace tessarin::engine::design
