// The owner's record files in the clipboard state folder: the owner record
// while it serves, the failure record when its start-up gave up, their names,
// and the crash-safe way they are written, read back and removed.
//
// Blocking file-system calls, no state kept. Several owners may write into
// one folder at once: names differ by display and nonce, each record appears
// whole or not at all, and none is ever overwritten.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "selection-owner/state_dir.hpp"

namespace tessarin::selection_owner {

// Members in byte order of their keys: the launcher reads these files.
struct OwnerRecord {
  std::string display;  // sanitized, as in the file name
  std::string nonce;
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::uint32_t window = 0;
};
TESSARIN_JSON_RECORD(OwnerRecord, "OwnerRecord",
  (display, "display", required),
  (nonce, "nonce", required),
  (pid, "pid", required),
  (start_ticks, "start_ticks", required),
  (window, "window", required));

struct FailureRecord {
  std::string error;
  std::string nonce;
};
TESSARIN_JSON_RECORD(FailureRecord, "FailureRecord",
  (error, "error", required),
  (nonce, "nonce", required));

// A record read back may hold at most this many bytes.
inline constexpr std::size_t record_size_limit = 16'384;

// A trailing ".0" dropped once, then every character other than an ASCII
// letter, digit or "-" replaced by one "_": ":0.0" and ":0" give "_0".
std::string sanitize_display(std::string_view display);

// "owner-" + sanitized display + "-" + nonce + ".json"; fails with "the
// record nonce is not valid".
Result<std::string> record_file_name(std::string_view display, std::string_view nonce);

// Creates "." + name + ".tmp" exclusively (0600), writes and flushes it, then
// hard-links it to `name`, which must not exist yet; the temporary goes in
// every case. The first error is returned.
Result<void> write_record_atomically(const StateDir& dir, const std::string& name, std::string_view bytes);

Result<void> write_owner_record(const StateDir& dir, std::string_view display, std::string_view nonce, std::uint32_t pid,
                                std::uint64_t start_ticks, std::uint32_t window);

// Does nothing when the folder, the display or the nonce is not known, or
// when anything on the way fails.
void write_failure_record(const std::optional<StateDir>& dir, const std::optional<std::string>& display,
                          const std::optional<std::string>& nonce, std::string_view text);

// Reads `name` below the folder's descriptor: no link followed, a regular
// file of the folder's owner, at most record_size_limit bytes.
Result<OwnerRecord> read_owner_record(int dir_fd, const std::string& name, uid_t owner);

// Removes the record only when it holds `nonce`; every failure is silent.
void remove_own_record(const StateDir& dir, std::string_view display, std::string_view nonce);

}  // namespace tessarin::selection_owner
