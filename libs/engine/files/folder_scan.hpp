// One folder level as a listing reads it: the names straight from the
// folder's descriptor (getdents64 into a large buffer, every name kept in
// one arena), then each entry's metadata (fstatat on that descriptor, no
// link followed) and, inside a repository, git's verdict on it, spread over
// a few threads of the blocking pool when the folder is large.
//
// Blocking. A FolderScan belongs to one listing; `look` runs its helpers
// and returns only when they are done with it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/fan_out.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

class IgnoreRules;

// One name read; what `look` learns about it sits at the same index of
// FolderScan's `metas()` and `lowered()`.
struct ScannedEntry {
  std::uint32_t name_at = 0;  // into the scan's arena
  std::uint32_t name_size = 0;
  bool ascii = true;
  bool utf8 = true;
  bool ignored = false;
  int error = 0;  // errno of the metadata read; 0 when the metadata holds
};

class FolderScan {
public:
  // `dir_fd` stays owned by the caller and open while the scan is used.
  explicit FolderScan(int dir_fd);

  // Reads up to `limit` more names, passing over ".", "..", git folders and
  // the temporaries of atomic saves. Returns the errno of a failed read (0
  // when none); `at_end()` once the folder has no further names.
  int read(std::size_t limit);
  bool at_end() const noexcept { return at_end_; }

  // Fills metadata, sort keys and (with `rules`, `git_prefix` being the
  // folder's path in the work tree) ignore verdicts of entries [from, size).
  // `folder` is the folder's absolute path, for the helpers' own rules.
  void look(std::size_t from, const IgnoreRules* rules, const std::filesystem::path& folder,
            const std::string& git_prefix, const FanOut& fan_out, const CancelFlag& cancel);

  std::string_view name(const ScannedEntry& e) const noexcept { return {arena_.data() + e.name_at, e.name_size}; }
  const std::vector<ScannedEntry>& entries() const noexcept { return entries_; }
  const std::vector<struct stat>& metas() const noexcept { return metas_; }
  // The full lower-case form of each name that is not ASCII (else empty).
  const std::vector<std::string>& lowered() const noexcept { return lowered_; }

private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t buffer_at_ = 0;
  std::size_t buffer_size_ = 0;
  bool at_end_ = false;
  std::string arena_;
  std::vector<ScannedEntry> entries_;
  std::vector<struct stat> metas_;
  std::vector<std::string> lowered_;
};

}  // namespace tessarin::engine::files
