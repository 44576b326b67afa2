// The items of the `ImportLocalWorkspace` stream: one "start", one "chat"
// per chat brought in, and the closing "summary". Plain records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

namespace local_import {

struct Start {
  std::uint64_t chats = 0;
  std::uint64_t spaces = 0;
  friend bool operator==(const Start&, const Start&) = default;
};
TESSARIN_JSON_RECORD(Start, "Start", (chats, "chats", required), (spaces, "spaces", required));

struct Chat {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string chat_id;
  std::optional<std::string> title;
  friend bool operator==(const Chat&, const Chat&) = default;
};
TESSARIN_JSON_RECORD(Chat, "Chat",
  (index, "index", required),
  (total, "total", required),
  (chat_id, "chatId", required),
  (title, "title", optional, write_null));

struct Summary {
  std::uint64_t imported_chats = 0;
  std::uint64_t imported_spaces = 0;
  std::uint64_t skipped_chats = 0;
  std::uint64_t skipped_spaces = 0;
  std::uint64_t journals_copied = 0;
  std::uint64_t ledger_rows_merged = 0;
  std::vector<std::string> errors;
  friend bool operator==(const Summary&, const Summary&) = default;
};
TESSARIN_JSON_RECORD(Summary, "Summary",
  (imported_chats, "importedChats", required),
  (imported_spaces, "importedSpaces", required),
  (skipped_chats, "skippedChats", required),
  (skipped_spaces, "skippedSpaces", required),
  (journals_copied, "journalsCopied", required),
  (ledger_rows_merged, "ledgerRowsMerged", required),
  (errors, "errors", required));

}  // namespace local_import

struct LocalImportProgress : std::variant<local_import::Start, local_import::Chat, local_import::Summary> {
  using variant::variant;
};
TESSARIN_JSON_UNION(LocalImportProgress, "LocalImportProgress", "kind",
  (local_import::Start, "start"), (local_import::Chat, "chat"), (local_import::Summary, "summary"));

}  // namespace tessarin::api
