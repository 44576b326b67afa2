// Small facts about files that reads, writes, moves and listings share: the
// content hash, the comparison of two metadata snapshots, line endings, the
// modification time as a reply carries it, and the entry revision that
// moves and deletes check against.
//
// Pure functions; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/files/workspace_file_replies.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::engine::files {

// SHA-256 of the bytes, 64 lowercase hex digits.
std::string content_hash(std::string_view bytes);

// Same device, inode, size and modification time (to the nanosecond).
bool same_file_state(const struct stat& a, const struct stat& b);

// "none" for empty text; "crlf" when every line break is CR LF, "lf" when
// every one is a lone LF, "mixed" otherwise (a lone CR is always mixed).
api::LineEnding classify_line_endings(std::string_view text);

std::optional<proto::UtcTime> modified_at(const struct stat& meta);

// The opaque revision of an entry: SHA-256 over its type, times, size,
// read-only flag, device, inode and status-change time. Any change of
// content, size, times, permissions or identity changes it.
std::string entry_revision(const struct stat& meta);

api::EntryKind entry_kind(const struct stat& meta);

// A fresh name for a save's temporary file beside its target:
// ".tessarin-save-", a random UUID, ".tmp" (listings and watches hide it).
std::string temp_save_name();
// The passing name of a letter-case rename's entry: ".tessarin-rename-", a
// random UUID, ".tmp". Unlike a save's temporary it is the user's entry
// itself, so it is neither hidden nor swept: a rename cut between its two
// steps leaves it where the user sees it.
std::string temp_rename_name();

}  // namespace tessarin::engine::files
