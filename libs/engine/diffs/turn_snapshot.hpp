// Turn snapshots: what a chat's working tree looked like when a turn began,
// as a git tree written through a private index into a private object
// folder under "turn-snapshots" in the data folder. The checkout's index,
// objects, refs and stash are never touched: its object folder is only read,
// as an alternate. Untracked material that is too large (more than 10,000
// files or 256 MiB in one group, files over 8 MiB) is left out, so a huge
// untracked folder never stalls a turn.
//
// A store is removed when its last holder lets go (on the blocking pool when
// it has an executor). Snapshots are coroutines; the file checks run on the
// blocking pool. Any number may run at once, each in its own store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/diffs/git_capped.hpp"
#include "engine/files/untracked_budget.hpp"
#include "engine/repos/data_folder.hpp"

namespace tessarin::engine::diffs {

inline constexpr rt::Duration snapshot_time_limit = std::chrono::seconds(120);
inline constexpr std::size_t untracked_listing_cap = 8 * 1024 * 1024;
using files::largest_untracked_file;
using files::untracked_byte_budget;
using files::untracked_file_budget;

class SnapshotStore {
public:
  SnapshotStore(std::filesystem::path folder, std::string alternates, rt::Executor executor);
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  std::filesystem::path objects() const { return folder_ / "objects"; }
  std::filesystem::path index() const { return folder_ / "index"; }
  const std::string& alternates() const noexcept { return alternates_; }
  // The environment that lets git read (and write) this store.
  GitEnv object_env() const;

private:
  std::filesystem::path folder_;
  std::string alternates_;
  rt::Executor executor_;
};

struct TurnSnapshot {
  std::filesystem::path root;  // the checkout's top-level folder
  std::string tree;            // the tree id
  std::shared_ptr<SnapshotStore> store;
  // Untracked paths left out, as git printed them (folders end with "/").
  std::shared_ptr<const std::vector<std::string>> left_out;
};

struct SnapshotPlace {
  std::filesystem::path data_dir;
  std::reference_wrapper<const rt::Clock> clock;
  rt::Executor executor;  // where released stores are removed; none: at once
  // The environment git starts from.
  env::Environment env;
  // Left out of every snapshot and turn diff of a checkout that holds it;
  // must outlive the snapshot's work.
  const repos::DataFolder* data_folder = nullptr;
};

// "turn-snapshots" in the data folder, and this run's folder name in it:
// the process id, "-", and the time of its first use in microseconds.
std::filesystem::path turn_snapshots_dir(const std::filesystem::path& data_dir);
const std::string& run_folder_name();

// Removes every entry of the turn-snapshot folder but this run's. Blocking.
void prune_turn_snapshots(const std::filesystem::path& dir);

// A snapshot of the working tree at `root`, started from `base` when given
// (whose objects the new store reads as an alternate).
rt::Awaitable<Result<TurnSnapshot>> take_turn_snapshot(SnapshotPlace place, std::filesystem::path root,
                                                       std::optional<TurnSnapshot> base = std::nullopt);

// The same, abandoned after 120 s: "turn snapshot timed out after 120s".
rt::Awaitable<Result<TurnSnapshot>> take_turn_snapshot_in_time(SnapshotPlace place, std::filesystem::path root,
                                                               std::optional<TurnSnapshot> base = std::nullopt);

// An object folder as the alternates list writes it: quoted (backslashes
// doubled, quotes escaped) when it holds ":" or begins with a double quote.
std::string quote_alternate(const std::filesystem::path& folder);

// Git in `root`, starting from `env`, with the store's private index and
// object folder; the whole outcome whatever git's exit.
rt::Awaitable<Result<GitProcessOutput>> run_snapshot_git(const SnapshotStore& store, const rt::Clock& clock,
                                                         const env::Environment& env,
                                                         std::filesystem::path root, std::vector<std::string> args,
                                                         std::optional<std::string> input = std::nullopt);

}  // namespace tessarin::engine::diffs
