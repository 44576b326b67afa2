/*
 * Finds leftover save temporaries in a checkout by name, drops those git tracks and unlinks the
 * rest once they are old enough. checkout_used starts one background task for a checkout id; it
 * walks on the blocking pool while holding a lock shared by all sweeps, then gives the lock up and
 * sleeps until the young finds have aged. The second look revisits only those finds and does not
 * walk again. Both looks pass through untracked_among and then look_at, where the removal happens.
 * The tasks share the lock and the stop flag by shared pointer, while the clock is a plain pointer
 * and must outlive them.
 */
#include "engine/files/temp_save_sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>

#include <algorithm>
#include <memory>

#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/files/beneath.hpp"
#include "engine/files/folder_walk.hpp"
#include "engine/files/workspace_path.hpp"
#include "engine/git/git_files.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::string_view log_target = "tessarin_engine::workspace_files";

std::int64_t ms_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Compares to the nanosecond; going through ms_of would miss a rewrite within the same
// millisecond.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Gone also stands for entries that must be left alone: no longer a regular file, changed since
// the first look, or impossible to unlink. Callers forget these and do not retry.
enum class Look { Removed, Young, Gone };

// Removes `names` below the root when it is still a regular temporary that
// is old enough (and, with `seen`, unchanged since).
Look look_at(int root_fd, const std::vector<std::string>& names, std::int64_t now_ms, rt::Duration stale_after,
             const timespec* seen, timespec& modified) {
  // names must not be empty, which the first sweep ensures by collecting only non-empty lists.
  // {"src", "a", "x.tmp"} opens src/a and leaves "x.tmp" for the calls on that folder.
  std::vector<std::string> parent_names(names.begin(), names.end() - 1);
  auto parent = open_directory_at(root_fd, parent_names);
  if (!parent) return Look::Gone;
  auto meta = lstat_at(parent->get(), names.back());
  if (!meta || !S_ISREG(meta->st_mode)) return Look::Gone;
  // Set before the age test, so the caller has the time to remember when the answer is Young.
  modified = meta->st_mtim;
  if (seen && !same_time(*seen, modified)) return Look::Gone;
  const auto stale_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stale_after).count();
  // With five minutes, an age of 299,999 ms is still young and 300,000 ms is not. A time ahead of
  // the clock gives a negative age and so counts as young.
  if (now_ms - ms_of(modified) < stale_ms) return Look::Young;
  // Goes through the same parent descriptor as the lstat, so a folder swapped on the path
  // meanwhile cannot redirect the removal. Without AT_REMOVEDIR a directory is refused.
  if (::unlinkat(parent->get(), names.back().c_str(), 0) != 0) return Look::Gone;
  return Look::Removed;
}

std::vector<std::string> names_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.lexically_relative(root))
    if (!part.empty() && part != ".") names.push_back(part.native());
  return names;
}

// Whether a folder below the root is the top of a repository of its own (a
// nested clone, a submodule): what lies in it is that repository's.
bool is_nested_top(const std::filesystem::path& folder) {
  // Any kind of entry counts, since a submodule or a linked worktree has a .git file instead of a
  // folder.
  struct stat st{};
  return ::lstat((folder / ".git").c_str(), &st) == 0;
}

// Those of `names` (below the root) that git does not track in the root's
// repository; none at all when that repository's index cannot be read, so
// nothing is taken on a guess. Outside a repository nothing is tracked.
std::optional<std::vector<std::vector<std::string>>> untracked_among(const std::filesystem::path& root,
                                                                       std::vector<std::vector<std::string>> names) {
  // A function-local static, so the library is initialised once even when several threads arrive
  // together.
  [[maybe_unused]] static const int libgit2 = git_libgit2_init();
  git_repository* repo = nullptr;
  if (const int opened = git::open_repository(&repo, root); opened != 0)
    return opened == GIT_ENOTFOUND ? std::optional(std::move(names)) : std::nullopt;
  std::unique_ptr<git_repository, void (*)(git_repository*)> owned(repo, git_repository_free);
  const char* workdir = git_repository_workdir(repo);
  // A bare repository has no work tree to place the names in, so nothing is offered for removal.
  if (!workdir) return std::nullopt;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) != 0) return std::nullopt;
  std::unique_ptr<git_index, void (*)(git_index*)> index(raw_index, git_index_free);
  // Both as the file system resolves them, so a link on the way to the
  // checkout does not put its files outside the work tree.
  std::error_code ec;
  const auto top = std::filesystem::canonical(workdir, ec);
  if (ec) return std::nullopt;
  const auto base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // Index paths are relative to the work tree, not to the checkout root. With the work tree at
  // /w/repo and the root at /w/repo/sub, {"a", "x.tmp"} is looked up as "sub/a/x.tmp".
  std::erase_if(names, [&](const std::vector<std::string>& below) {
    auto path = base;
    for (const auto& name : below) path /= name;
    const auto rel = path.lexically_relative(top);
    // Outside the work tree git would name it otherwise: kept.
    if (rel.empty() || *rel.begin() == "..") return true;
    // Zero means the index has the path, so a tracked file is erased from the candidates.
    return git_index_find(nullptr, index.get(), rel.c_str()) == 0;
  });
  return names;
}

}  // namespace

TempSweepResult sweep_temp_saves(const std::filesystem::path& root, const std::optional<DataFolderFence>& fence,
                                 std::int64_t now_ms, rt::Duration stale_after, std::size_t walk_limit,
                                 const std::atomic<bool>& stop) {
  TempSweepResult result;
  std::vector<std::vector<std::string>> found;
  std::size_t seen = 0;
  result.cut = !walk_breadth_first(root, [&](const std::filesystem::path& path, bool is_folder) {
    // With a limit of 200,000 the walk ends at entry 200,001. What was found up to then is still
    // handled below.
    if (++seen > walk_limit || stop.load()) return WalkStep::Stop;
    if (is_folder) {
      if (is_git_name(path.filename().native()) || (fence && fence->is_data_folder(path.native())) ||
          is_nested_top(path))
        return WalkStep::Skip;
      return WalkStep::Enter;
    }
    if (fs::is_save_temp_name(path.filename().native()))
      if (auto names = names_below(root, path); !names.empty()) found.push_back(std::move(names));
    return WalkStep::Skip;
  });
  if (found.empty()) return result;
  // The repository is opened only when the walk found something, which spares a checkout without
  // leftovers the cost.
  auto untracked = untracked_among(root, std::move(found));
  if (!untracked || untracked->empty()) return result;
  auto root_fd = open_root(root);
  if (!root_fd) return result;
  for (auto& names : *untracked) {
    timespec modified{};
    switch (look_at(root_fd->get(), names, now_ms, stale_after, nullptr, modified)) {
      case Look::Removed: ++result.removed; break;
      case Look::Young: result.young.push_back({std::move(names), modified}); break;
      case Look::Gone: break;
    }
  }
  return result;
}

std::size_t sweep_young_temp_saves(const std::filesystem::path& root, const std::vector<YoungTempSave>& young,
                                   std::int64_t now_ms, rt::Duration stale_after) {
  // Tracked meanwhile (a user's `git add`): kept.
  std::vector<std::vector<std::string>> names;
  for (const auto& temp : young) names.push_back(temp.names);
  auto untracked = untracked_among(root, std::move(names));
  if (!untracked) return 0;
  auto root_fd = open_root(root);
  if (!root_fd) return 0;
  std::size_t removed = 0;
  for (const auto& temp : young) {
    // The filtered list carries no modification times, so the loop runs over young and uses the
    // list only as a membership test.
    if (std::find(untracked->begin(), untracked->end(), temp.names) == untracked->end()) continue;
    timespec modified{};
    if (look_at(root_fd->get(), temp.names, now_ms, stale_after, &temp.modified, modified) == Look::Removed)
      ++removed;
  }
  return removed;
}

TempSaveSweep::TempSaveSweep(rt::Executor executor, const rt::Clock& clock)
    : executor_(std::move(executor)), clock_(&clock) {}

TempSaveSweep::~TempSaveSweep() { stop(); }

void TempSaveSweep::checkout_used(const std::string& checkout_id, std::filesystem::path root,
                                  std::optional<DataFolderFence> fence) {
  if (!executor_ || stop_->load()) return;
  {
    std::lock_guard lock(seen_mu_);
    // Of several callers with the same id only the one whose insert succeeds starts a sweep. The
    // id stays in the set whatever comes of the sweep, so a failed one is not tried again in this
    // run.
    if (!seen_.insert(checkout_id).second) return;
  }
  (void)tasks_.spawn(executor_, sweep(one_at_a_time_, stop_, clock_, std::move(root), std::move(fence)));
}

void TempSaveSweep::stop() {
  // Aborting the tasks ends their waits but cannot interrupt a walk already running on a pool
  // thread; that one notices the flag at its next entry.
  stop_->store(true);
  tasks_.abort_all();
}

rt::Awaitable<void> TempSaveSweep::stopped() const { co_await tasks_.wait(); }

rt::Awaitable<void> TempSaveSweep::sweep(std::shared_ptr<rt::AsyncMutex> one_at_a_time,
                                         std::shared_ptr<std::atomic<bool>> stop, const rt::Clock* clock,
                                         std::filesystem::path root,
                                         std::optional<DataFolderFence> fence) {
  TempSweepResult found;
  std::int64_t walked_at = 0;
  {
    auto turn = co_await one_at_a_time->lock();
    // Read once the lock is held, so time spent queueing behind other checkouts does not distort
    // the ages. The wait below is computed from the same reading.
    walked_at = clock->wall_ms();
    auto walk = [root, fence = std::move(fence), now = walked_at, stop] {
      return sweep_temp_saves(root, fence, now, temp_save_stale_after, temp_save_walk_limit, *stop);
    };
    auto walked = co_await rt::run_blocking(std::move(walk));
    if (!walked) co_return;
    found = std::move(*walked);
  }
  if (found.removed > 0)
    LOG_INFO(log_target, "removed temporary files of saves cut short", {"checkout", root.string()},
             {"count", found.removed});
  if (found.cut && !stop->load())
    LOG_INFO(log_target, "temporary-file sweep stopped at its entry limit", {"checkout", root.string()},
             {"limit", temp_save_walk_limit});
  if (found.young.empty() || stop->load()) co_return;
  // Until the youngest is old enough; one dated ahead of the clock waits
  // no longer than twice the age.
  rt::Duration wait{};
  // A file two minutes old at the walk needs three more. Taking the longest wait lets a single
  // second look serve all the young finds.
  for (const auto& temp : found.young)
    wait = std::max<rt::Duration>(wait, temp_save_stale_after - std::chrono::milliseconds(walked_at - ms_of(temp.modified)));
  // A file dated 20 minutes ahead would ask for 25 minutes; the cap makes it 10. If it is still
  // too young then, it stays where it is.
  co_await rt::sleep(*clock, std::min<rt::Duration>(wait, 2 * temp_save_stale_after));
  auto again = [root, young = std::move(found.young), now = clock->wall_ms()] {
    return sweep_young_temp_saves(root, young, now, temp_save_stale_after);
  };
  auto removed = co_await rt::run_blocking(std::move(again));
  if (removed && *removed > 0)
    LOG_INFO(log_target, "removed temporary files of saves cut short", {"checkout", root.string()},
             {"count", *removed});
}

}  // namespace tessarin::engine::files
