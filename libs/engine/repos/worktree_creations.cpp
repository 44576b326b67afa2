#include "engine/repos/worktree_creations.hpp"

#include <algorithm>
#include <system_error>

#include "base/bytes/sha256.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/repos/checkout_auth.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/state_file.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// Where the cut creation's folder stands.
struct FolderState {
  bool exists = false;
  bool listed = false;  // git lists it as a linked worktree of the repository
};

FolderState folder_state(const std::filesystem::path& folder, const std::vector<std::string>& worktrees) {
  FolderState state;
  std::error_code ec;
  state.exists = std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found && !ec;
  // The first one listed is the repository's own folder.
  for (std::size_t i = 1; i < worktrees.size() && !state.listed; ++i)
    state.listed = same_folder(worktrees[i], folder);
  return state;
}

bool has_branch_checked_out(std::string_view porcelain, std::string_view branch) {
  const std::string wanted = "branch refs/heads/" + std::string(branch);
  for (std::size_t start = 0; start < porcelain.size();) {
    auto end = porcelain.find('\n', start);
    if (end == std::string_view::npos) end = porcelain.size();
    if (porcelain.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

WorktreeCreations::WorktreeCreations(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (auto creation = read_state_file<WorktreeCreation>(it->path(), log_target, "worktree creation note"))
      cut_.push_back(std::move(*creation));
  }
  if (!cut_.empty())
    LOG_INFO(log_target, "worktree creations cut by the last stop, to be removed", {"count", cut_.size()});
  any_cut_.store(!cut_.empty(), std::memory_order_release);
}

std::filesystem::path WorktreeCreations::note_path(const WorktreeCreation& creation) const {
  return folder_ / (bytes::sha256_hex(creation.worktree_path) + ".json");
}

rt::Awaitable<rt::LockGuard> WorktreeCreations::lock(const std::string& repo_path) {
  std::shared_ptr<rt::AsyncMutex> mutex;
  {
    std::lock_guard held(mu_);
    auto& slot = locks_[repo_path];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    mutex = slot;
  }
  co_return co_await mutex->lock();
}

Result<void> WorktreeCreations::begin(const WorktreeCreation& creation) {
  if (auto made = fs::create_private_folders(folder_); !made) return made;
  if (auto written = fs::write_file_atomic(note_path(creation), json::write(creation)); !written) return written;
  // Git may list the folder by its resolved path.
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(creation.worktree_path, ec);
  std::lock_guard held(mu_);
  under_way_.insert(creation.worktree_path);
  if (!ec) under_way_.insert(path_text(resolved));
  return {};
}

void WorktreeCreations::end(const WorktreeCreation& creation) {
  std::error_code ec;
  std::filesystem::remove(note_path(creation), ec);
  if (ec)
    LOG_WARN(log_target, "worktree creation note not removed", {"worktree", creation.worktree_path},
             {"error", ec.message()});
  auto resolved = std::filesystem::weakly_canonical(creation.worktree_path, ec);
  std::lock_guard held(mu_);
  if (auto it = under_way_.find(creation.worktree_path); it != under_way_.end()) under_way_.erase(it);
  if (!ec)
    if (auto it = under_way_.find(path_text(resolved)); it != under_way_.end()) under_way_.erase(it);
}

bool WorktreeCreations::under_way(const std::string& worktree_path) const {
  std::lock_guard held(mu_);
  return under_way_.contains(worktree_path);
}

std::vector<WorktreeCreation> WorktreeCreations::take_cut(const std::string& repo_path) {
  std::lock_guard held(mu_);
  std::vector<WorktreeCreation> taken;
  std::erase_if(cut_, [&](WorktreeCreation& c) {
    if (c.repo_path != repo_path) return false;
    taken.push_back(std::move(c));
    return true;
  });
  any_cut_.store(!cut_.empty(), std::memory_order_release);
  return taken;
}

rt::Awaitable<void> clean_up_creation(WorktreeCreations& creations, WorktreeCreation creation, GitOptions options) {
  const std::filesystem::path repo = creation.repo_path;
  const std::filesystem::path folder = creation.worktree_path;
  auto worktrees = co_await list_worktree_folders(repo, options);
  auto look = [folder, worktrees = std::move(worktrees)] { return folder_state(folder, worktrees); };
  const auto state = (co_await rt::run_blocking(std::move(look))).value_or(FolderState{true, false});

  bool clean = true;
  if (state.listed) {
    // Twice forced: git's own lock of a creation under way stays on a cut one.
    auto removed = co_await git(repo, git_args("worktree", "remove", "--force", "--force", "--", creation.worktree_path),
                                options);
    if (!removed) {
      (void)co_await run_git(repo, git_args("worktree", "unlock", "--", creation.worktree_path), options);
      auto remove_all = [folder] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      };
      (void)co_await rt::run_blocking(std::move(remove_all));
    }
  } else if (state.exists) {
    // Made before git registered it: it can hold nothing of git's yet, and
    // anything else in it is not ours to delete.
    auto remove_empty = [folder] {
      std::error_code ec;
      std::filesystem::remove(folder, ec);
    };
    (void)co_await rt::run_blocking(std::move(remove_empty));
  }
  (void)co_await run_git(repo, git_args("worktree", "prune"), options);
  auto gone = [folder] {
    std::error_code ec;
    return std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found;
  };
  if (!(co_await rt::run_blocking(std::move(gone))).value_or(false)) clean = false;

  if (clean && !creation.start_commit.empty()) {
    auto listing = co_await git(repo, git_args("worktree", "list", "--porcelain"), options);
    if (!listing) {
      clean = false;
    } else if (has_branch_checked_out(*listing, creation.branch)) {
      LOG_INFO(log_target, "branch of a cut worktree creation kept: a worktree has it", {"branch", creation.branch});
    } else {
      // Deleted only while it is where it was made: a branch that moved on
      // holds someone's work. A branch the cut left unmade is no failure.
      (void)co_await run_git(
          repo, git_args("update-ref", "-d", "--", "refs/heads/" + creation.branch, creation.start_commit), options);
    }
  }
  if (!clean) {
    LOG_WARN(log_target, "cut worktree creation not removed; tried again at the next start",
             {"worktree", creation.worktree_path});
    co_return;
  }
  auto forget = [&creations, creation] { creations.end(creation); };
  (void)co_await rt::run_blocking(std::move(forget));
}

rt::Awaitable<void> clean_up_cut_creations(WorktreeCreations& creations, std::string repo_path, GitOptions options) {
  for (auto& creation : creations.take_cut(repo_path)) {
    LOG_INFO(log_target, "removing a worktree creation the last stop cut", {"worktree", creation.worktree_path},
             {"branch", creation.branch});
    co_await clean_up_creation(creations, std::move(creation), options);
  }
}

rt::Awaitable<void> clean_up_before_use(WorktreeCreations& creations, std::filesystem::path repo, GitOptions options) {
  if (!creations.any_cut()) co_return;
  auto canonical = co_await canonical_repo(std::move(repo));
  if (!canonical) co_return;
  auto held = co_await creations.lock(*canonical);
  co_await clean_up_cut_creations(creations, *canonical, std::move(options));
}

rt::Awaitable<std::optional<std::string>> canonical_repo(std::filesystem::path repo) {
  auto resolve = [repo = std::move(repo)]() -> std::optional<std::string> {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(repo, ec);
    if (ec) return std::nullopt;
    return path_text(canonical);
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

}  // namespace tessarin::engine::repos
