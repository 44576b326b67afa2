/*
 * Keeps a JSON record of the accounts that have imported the local profile. read_marker turns
 * every read or parse failure into an empty marker, so its callers have no error to handle.
 * record_import reads, changes and rewrites the whole file, so the lock must be held across the
 * call or a concurrent entry could be lost. imported_before takes that same non-recursive lock and
 * must not be called with it held.
 */
#include "engine/local_import/marker.hpp"

#include <algorithm>
#include <optional>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"

namespace tessarin::engine::local_import {

namespace {

constexpr std::string_view log_target = "tessarin_engine::local_import";

std::filesystem::path marker_path(const std::filesystem::path& data_dir) { return data_dir / marker_file; }

// The marker's text, or none when it cannot be read as UTF-8 text.
std::optional<std::string> read_marker_text(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Both ids must match, so one user in two organisations has two entries. The time and counts are
// left out, unlike in operator==.
bool same_account(const MarkerEntry& e, std::string_view org_id, std::string_view user_id) {
  return e.org_id == org_id && e.user_id == user_id;
}

// The temporary name is fixed and reused (a killed rewrite's file is
// truncated), which the marker lock makes safe.
Result<void> replace_marker(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0600 lets only the owner read and write the file. The new text goes to
  // "local-import.json.tmp" first, so a failed write leaves the old marker in place.
  auto written = fs::replace_file(path, bytes,
                                  {.mode = 0600,
                                   .umask_applies = false,
                                   .temp_name = path.filename().string() + ".tmp",
                                   .reuse_temp = true,
                                   .flush_folder = false});
  if (!written) return fail("marker write: " + written.error().error.message());
  return {};
}

}  // namespace

std::mutex& marker_lock() {
  static std::mutex lock;
  return lock;
}

Marker read_marker(const std::filesystem::path& data_dir) {
  const auto path = marker_path(data_dir);
  auto text = read_marker_text(path);
  if (!text) return {};
  auto marker = json::read<Marker>(std::string_view(*text));
  if (marker) return std::move(*marker);
  // Only a marker whose text is not a marker is set aside; one that cannot
  // be read at all stays where it is.
  auto aside = path;
  aside += ".corrupt";
  LOG_WARN(log_target, "local-import marker is corrupt; moving it aside", {"error", marker.error().message()},
           {"aside", aside.string()});
  // A failed move is only logged. The result is empty either way, and the next record_import then
  // replaces the file.
  if (auto moved = fs::set_aside(path, ".corrupt"); !moved)
    LOG_WARN(log_target, "corrupt marker aside failed", {"error", moved.error().code().message()});
  return {};
}

Result<void> record_import(const std::filesystem::path& data_dir, std::string_view org_id, std::string_view user_id,
                           std::uint64_t imported_chats, std::uint64_t imported_spaces) {
  auto marker = read_marker(data_dir);
  // Removing and then appending moves the account to the end: entries A, B become B, A after a new
  // import for A. The counts are replaced, not added up, so a repeat that finds nothing new
  // records 0 chats and 0 spaces.
  std::erase_if(marker.imports, [&](const MarkerEntry& e) { return same_account(e, org_id, user_id); });
  marker.imports.push_back(MarkerEntry{.org_id = std::string(org_id),
                                       .user_id = std::string(user_id),
                                       .imported_at_ms = now_ms(),
                                       .imported_chats = imported_chats,
                                       .imported_spaces = imported_spaces});
  // Done before the file is touched, so a marker that cannot be serialised leaves the old one as
  // it was.
  auto value = json::to_value_checked(marker);
  if (!value) return fail("marker serialize: " + value.error().message());
  return replace_marker(marker_path(data_dir), json::write(*value, json::Format::Pretty));
}

bool imported_before(const std::filesystem::path& data_dir, std::string_view org_id, std::string_view user_id) {
  Marker marker;
  {
    // Held for the read, which may rename a corrupt file; the search below works on a private copy
    // and needs no lock.
    std::lock_guard lock(marker_lock());
    marker = read_marker(data_dir);
  }
  return std::ranges::any_of(marker.imports, [&](const MarkerEntry& e) { return same_account(e, org_id, user_id); });
}

std::optional<std::filesystem::path> imported_uploads_root(const std::filesystem::path& data_dir,
                                                           std::string_view org_id, std::string_view user_id) {
  // Does not use read_marker, which may move the file and needs the lock. A rewrite replaces the
  // file by rename, so this read sees the old or the new text, not a mixture.
  auto text = read_marker_text(marker_path(data_dir));
  if (!text) return std::nullopt;
  auto marker = json::read<Marker>(std::string_view(*text));
  if (!marker ||
      !std::ranges::any_of(marker->imports, [&](const MarkerEntry& e) { return same_account(e, org_id, user_id); }))
    return std::nullopt;
  // Must name the same folder as local_profile_dir plus "uploads" in the import, or the root added
  // after a restart would differ from the one added by the import.
  auto folder = data_dir / "profiles" / "local" / "uploads";
  // With an error code a missing folder does not throw; its status is simply not a directory, so
  // no root is returned.
  std::error_code ec;
  // A link there could lead attachments anywhere; only the folder itself.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return std::nullopt;
  return folder;
}

}  // namespace tessarin::engine::local_import
