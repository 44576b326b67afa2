// The directory walker behind every search index: a walk of a folder on
// several threads that never follows a symbolic link (a link is reported as
// an entry, never entered), never enters a ".git" folder nor the engine's
// data folder (when given its fence), skips the temporary files of atomic
// saves, and by default leaves out what git's ignore rules leave out
// (`IgnoreRules`).
//
// `walk_tree` blocks until every walker thread has ended; none outlives the
// call. The sink is called with one batch at a time, from the walker
// threads, never concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/files/data_folder_fence.hpp"

namespace tessarin::engine::search {

enum class EntryKind : std::uint8_t { File, Directory, Symlink };

struct WalkEntry {
  std::string path;  // below the root, "/" between names
  EntryKind kind = EntryKind::File;
};

struct WalkOptions {
  bool git_ignore = true;    // honour the ignore rules of the repositories met
  // Also the rules of a repository that holds the root (its ignore files
  // above the root); false: only repositories at or below the root.
  bool rules_from_above = true;
  bool skip_hidden = false;  // leave out names that begin with "."
  unsigned threads = 0;      // 0: the processors, at most 8
  // A folder for which this answers true is neither reported nor entered;
  // `depth` is 1 for the root's own entries.
  std::function<bool(std::string_view name, unsigned depth)> prune;
  // The engine's data folder is neither reported nor entered.
  const files::DataFolderFence* fence = nullptr;
  const std::atomic<bool>* stop = nullptr;  // set: the walk ends soon
};

// Gets each batch of entries; answering false ends the walk.
using WalkSink = std::function<bool(std::vector<WalkEntry>& batch)>;

// Walks every entry below `root` (an absolute folder path, canonical). Fails
// only when the root itself cannot be read; unreadable folders below it are
// passed over.
Result<void> walk_tree(const std::string& root, const WalkOptions& options, const WalkSink& sink);

}  // namespace tessarin::engine::search
