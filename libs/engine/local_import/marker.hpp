// The local-import marker: `local-import.json` in the data folder, one entry
// per account (organisation id and user id) that brought the local
// profile's work into its own. The status request reads it, the import
// rewrites it, and the import's open step looks at it once to keep the
// imported uploads folder readable.
//
// Blocking file calls. The process-wide marker lock serialises every read
// that may move a corrupt file aside and every rewrite; `read_marker` and
// `record_import` expect the caller to hold it, `imported_before` takes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::local_import {

inline constexpr std::string_view marker_file = "local-import.json";

struct MarkerEntry {
  std::string org_id;
  std::string user_id;
  std::int64_t imported_at_ms = 0;
  std::uint64_t imported_chats = 0;
  std::uint64_t imported_spaces = 0;
  friend bool operator==(const MarkerEntry&, const MarkerEntry&) = default;
};
TESSARIN_JSON_RECORD(MarkerEntry, "MarkerEntry",
  (org_id, "orgId", required),
  (user_id, "userId", required),
  (imported_at_ms, "importedAtMs", required),
  (imported_chats, "importedChats", required),
  (imported_spaces, "importedSpaces", required));

struct Marker {
  std::vector<MarkerEntry> imports;
  friend bool operator==(const Marker&, const Marker&) = default;
};
TESSARIN_JSON_RECORD(Marker, "Marker", (imports, "imports", defaulted));

std::mutex& marker_lock();

// The marker's entries. A missing or unreadable file (bytes that are not
// UTF-8 included) is an empty marker and stays where it is; a file that does
// not parse is logged, moved aside to `local-import.json.corrupt` and read
// as empty.
Marker read_marker(const std::filesystem::path& data_dir);

// Replaces the account's entry (or adds it) with these counts and the time
// now, keeping the other entries in order, through `local-import.json.tmp`
// renamed over the marker. Fails with "marker serialize: ..." or "marker
// write: " and the system's text; the old marker is then untouched.
Result<void> record_import(const std::filesystem::path& data_dir, std::string_view org_id, std::string_view user_id,
                           std::uint64_t imported_chats, std::uint64_t imported_spaces);

// Whether the account has an entry; takes the marker lock.
bool imported_before(const std::filesystem::path& data_dir, std::string_view org_id, std::string_view user_id);

// For the import's open step: the local profile's uploads folder when the
// marker lists the account and the folder is a directory (not a link).
// Reads without the lock and never moves a file; any failure is no folder.
std::optional<std::filesystem::path> imported_uploads_root(const std::filesystem::path& data_dir,
                                                           std::string_view org_id, std::string_view user_id);

}  // namespace tessarin::engine::local_import
