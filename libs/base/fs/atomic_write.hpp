// Replacing a file so that a reader sees either the old content or the
// complete new content, never a half-written file.
//
// Blocking calls: async code runs them on a blocking thread. They keep no
// state and may run on any thread at once. Nothing is locked: two writers of
// one target never share a temporary file (its name carries the process id,
// a random UUID or random letters, and it is created exclusively; a reused
// name is for writers under one lock) and the last rename wins; callers that
// must order their writers hold their own lock around the call.
//
// Every failure leaves the target as it was (old content, or absent) and, as
// far as the removal succeeds, no temporary file behind. A process killed in
// the middle may leave its temporary file; the target is still whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {

// For the engine's own files. Creates the target's folder and its missing
// ancestors (0777 less the umask), writes a temporary file
// ".<name>.tmp-<pid>-<uuid>" beside the target ("file" stands for a name that
// is missing or not UTF-8), flushes it to the device and renames it over the
// target, then flushes the folder so the rename survives a power loss. The
// target ends with permissions 0600, whatever the umask or its old
// permissions. Errors carry the operating system's error text. A failure of
// the final folder flush is reported although the new content is already in
// place: it may not survive a power loss.
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes);
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A file that write_file_placed put in place and that still has to reach
// the disk: until flush() succeeded, a power loss may leave the target
// absent or empty (a process crash cannot: the content was complete before
// the rename). Move-only; flush() may run on any thread, once.
class PlacedFile {
public:
  PlacedFile(UniqueFd file, std::filesystem::path folder) : file_(std::move(file)), folder_(std::move(folder)) {}
  // Flushes the file, then its folder (the rename). Errors carry the
  // operating system's error text.
  Result<void> flush();
  // Whether `path` still names this file (not replaced, not removed since);
  // false once flushed.
  bool stands_at(const std::filesystem::path& path) const;

private:
  UniqueFd file_;
  std::filesystem::path folder_;
};

// As write_file_atomic, but the target is replaced before anything is
// flushed: readers in this and other processes see the complete new
// content at once, and the flushes that make it survive a power loss are
// left to the returned file. For markers a caller writes on a latency path
// and whose loss on a power cut is tolerated.
Result<PlacedFile> write_file_placed(const std::filesystem::path& path, std::string_view bytes);

// Removes from `folder` the temporary files ".<name>.tmp-<pid>-<uuid>" of
// the writers above whose process is gone: what a kill in the middle of a
// write left. Nothing else is touched, nor a live writer's file. For the
// start of a store whose folder a killed engine may have written. Returns
// how many went.
std::size_t remove_left_temporaries(const std::filesystem::path& folder);

// The name of a writer's temporary file in the target's folder, for files
// whose stored form fixes it. A bare file name: no "/", not empty, "." or
// "..". The caller makes it unique; an existing file of that name fails the
// write with the system's "File exists" and is left alone.
struct TempName {
  std::string name;
};

// As write_file_atomic, with the temporary file named `temp`.
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes,
                               const TempName& temp);
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const TempName& temp);

// Creates `path` with `bytes` unless a file of that name exists, and tells
// whether this call created it. The content is written to a temporary file
// ".<name>.tmp-<pid>-<uuid>" (permissions 0600 less the umask) and flushed
// before it is linked to the target, so readers never see a partial file and
// an existing target, including one another writer placed first, is kept
// unchanged. The folder must exist. Errors carry the operating system's error
// code; a failure leaves no temporary file behind as far as its removal
// succeeds.
Result<bool> create_file_if_absent(const std::filesystem::path& path, std::span<const std::byte> bytes);
Result<bool> create_file_if_absent(const std::filesystem::path& path, std::string_view bytes);

// For files the user sees in a checkout: the temporary file is
// ".tessarin-save-<uuid>.tmp", the target ends with permissions 0666 less the
// umask, and the folder must exist already (a missing folder fails with the
// system's not-found error). A path without a parent folder (empty, or the
// root) fails with "no parent folder".
Result<void> save_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes);
Result<void> save_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// For files whose stored form fixes their permissions or the name of the
// writer's temporary file (markers, scripts another program runs).
struct ReplaceOptions {
  // The new file's permissions.
  mode_t mode = 0600;
  // Whether the umask narrows `mode`, as it does a file that is simply
  // created; without, the file ends with exactly `mode`.
  bool umask_applies = false;
  // The temporary file's bare name in the target's folder. A name ending in
  // "XXXXXX" has those letters replaced at random (as mkstemp does; the file
  // then gets exactly `mode`).
  std::string temp_name;
  // A file of that name left by a killed writer is emptied and reused
  // instead of failing the write: only for targets whose writers hold one
  // lock around every write.
  bool reuse_temp = false;
  // Flush the folder after the rename, so that the rename survives a power
  // loss.
  bool flush_folder = true;
};

enum class ReplaceStep { create, mode, write, flush, rename, flush_folder };

// Where a replace failed, for callers that word each step themselves.
struct ReplaceError {
  ReplaceStep step = ReplaceStep::create;
  std::filesystem::path temp;  // the temporary file (random letters filled in)
  Error error{""};             // the system's error text and code
};

// Replaces `path` through a temporary file beside it: created, given its
// mode, filled, flushed to the device and closed, then renamed over the
// target. The folder must exist. A temporary name that is empty, "." or
// ".." or holds "/" fails at the create step with "invalid temporary file
// name".
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                               const ReplaceOptions& how);

// Whether the last component of `path_text` is a temporary file of
// save_file_atomically, which listings of the user's files leave out. A text
// without a last component gives false.
bool is_temp_save_file(std::string_view path_text);

// Whether `name` (a bare file name) is exactly one that save_file_atomically
// makes: ".tessarin-save-", a random UUID (version 4, lowercase, hyphenated)
// and ".tmp". What deletes the saves' temporaries takes only these; a file
// the user named alike is not one.
bool is_save_temp_name(std::string_view name);

}  // namespace tessarin::fs
