// One folder level as a listing reads it: the names straight from the
// folder's descriptor (getdents64, names copied into fixed blocks), and for
// each name its metadata (fstatat on that descriptor, no link followed),
// its lower-case sort form and, inside a repository, git's verdict on it.
// In a large folder, helpers from the blocking pool look at the names
// already read while the calling thread reads the rest.
//
// Blocking. A FolderScan belongs to one listing and one thread; each round
// runs its helpers and returns only when they are done with it. Entries of
// earlier rounds stay where they are.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/fan_out.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

class IgnoreRules;

struct ScannedEntry {
  const char* name = nullptr;  // terminated, in the scan's name blocks
  std::uint32_t name_size = 0;
  bool ascii = true;
  bool utf8 = true;
  bool ignored = false;
  std::uint8_t lowered_slot = 0;  // which worker's text holds the lower-case form
  std::uint32_t lowered_at = 0;
  std::uint32_t lowered_size = 0;
  int error = 0;  // errno of the metadata read; 0 when the metadata holds
  std::string_view name_view() const noexcept { return {name, name_size}; }
};

// The names one round read, and what was learnt about them.
struct ScanRound {
  std::vector<ScannedEntry> entries;
  std::unique_ptr<struct stat[]> metas;  // one per entry
  std::vector<std::string> lowered;      // per worker: lower-case forms of names that are not ASCII
  int read_error = 0;                    // errno of a failed read; the round holds what came before

  // The full lower-case form of the name (only for names that are not ASCII).
  std::string_view lowered_of(const ScannedEntry& e) const noexcept {
    return std::string_view(lowered[e.lowered_slot]).substr(e.lowered_at, e.lowered_size);
  }
};

class FolderScan {
public:
  // `dir_fd` stays owned by the caller and open while the scan is used.
  // With `rules` (the folder's, `git_prefix` being its path in the work
  // tree), entries get git's verdict; `folder` is its absolute path.
  FolderScan(int dir_fd, const IgnoreRules* rules, std::filesystem::path folder, std::string git_prefix,
             FanOut fan_out, CancelFlag cancel);
  ~FolderScan();

  // Reads and looks at up to `limit` more names, passing over ".", "..",
  // git folders and the temporaries of atomic saves.
  const ScanRound& next_round(std::size_t limit);
  bool at_end() const noexcept { return at_end_; }

private:
  class Feed;
  void read_names(ScanRound& round, std::size_t limit, Feed& feed);
  char* name_space(std::size_t size);

  int fd_;
  const IgnoreRules* rules_;
  std::filesystem::path folder_;
  std::string git_prefix_;
  FanOut fan_out_;
  CancelFlag cancel_;
  std::vector<char> buffer_;
  std::size_t buffer_at_ = 0;
  std::size_t buffer_size_ = 0;
  bool at_end_ = false;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
  std::vector<std::unique_ptr<ScanRound>> rounds_;
};

}  // namespace tessarin::engine::files
