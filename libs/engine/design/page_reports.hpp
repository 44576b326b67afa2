// What the desktop window has told about each chat's design page: the
// console since the page last loaded (at most 200 entries), the facts of
// the loaded page, and the element the user picked. Kept for the 64 chats
// used most recently, in memory only.
//
// Safe for concurrent use: one lock, held for the whole of one report or
// read and never across a wait.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/design/design_params.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "engine/design/design_error.hpp"

namespace tessarin::engine::design {

struct DesignConsoleEntry {
  std::string level;
  std::string message;
  std::optional<std::string> source;
  std::optional<std::uint32_t> line;
  std::optional<std::string> stack;
  bool uncaught = false;
  std::int64_t at = 0;
};
TESSARIN_JSON_RECORD(DesignConsoleEntry, "DesignConsoleEntry", (level, "level", required),
                     (message, "message", required), (source, "source", optional), (line, "line", optional),
                     (stack, "stack", optional), (uncaught, "uncaught", defaulted, skip_default),
                     (at, "at", required));

// The `DesignConsole` reply: "page" only when the window reported one.
struct DesignConsoleLog {
  std::vector<DesignConsoleEntry> entries;
  std::optional<json::Value> page;
};
TESSARIN_JSON_RECORD(DesignConsoleLog, "DesignConsoleLog", (entries, "entries", required),
                     (page, "page", optional));

class DesignPages {
public:
  static constexpr std::size_t max_chats = 64;
  static constexpr std::size_t max_entries = 200;

  explicit DesignPages(const rt::Clock& clock) : clock_(clock) {}

  // "loaded", "console", "error" or "selection"; any other kind, or a
  // console body that does not read, is `Invalid` and changes nothing.
  DesignResult<void> report(api::design::Report r);
  // Entries oldest first and the page; `clear` empties the console.
  DesignConsoleLog console(std::string_view chat_id, bool clear);
  std::optional<json::Value> selection(std::string_view chat_id);
  // The loaded page's "path" when it names an .html or .htm file.
  std::optional<std::string> open_page_path(std::string_view chat_id);

  // Forgets a chat's page, console and selection (the chat was deleted).
  void drop(std::string_view chat_id);

  std::size_t chat_count() const;

private:
  struct ChatState {
    std::deque<DesignConsoleEntry> console;
    std::optional<json::Value> page;
    std::optional<json::Value> selection;
    std::uint64_t last_used = 0;
  };
  ChatState* find(std::string_view chat_id);
  ChatState& entry(const std::string& chat_id);

  const rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ChatState> chats_;
  std::uint64_t counter_ = 0;
};

}  // namespace tessarin::engine::design
