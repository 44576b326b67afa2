#include "engine/repos/checkout_auth.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <system_error>

#include "base/fs/regular_file.hpp"
#include "base/fs/remove_tree.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::string_view engine_branch_prefix = "tessarin/";

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The first candidate whose canonical path is the folder's.
std::optional<std::filesystem::path> match_checkout(const std::filesystem::path& folder,
                                                    const std::vector<std::filesystem::path>& candidates) {
  auto wanted = canonical_path(folder);
  if (!wanted) return std::nullopt;
  for (const auto& candidate : candidates) {
    auto c = canonical_path(candidate);
    if (c && same_path(*c, *wanted)) return wanted;
  }
  return std::nullopt;
}

// A linked worktree's folder as judged: its canonical path and the folder
// that path named then.
struct JudgedFolder {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// The folder at `path` with its identity, when it is one (links in the path
// followed, as git follows them).
std::optional<JudgedFolder> judge_folder(const std::filesystem::path& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::nullopt;
  struct stat st {};
  if (::lstat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return JudgedFolder{std::move(*canonical), st.st_dev, st.st_ino};
}

// Removes the judged folder with everything in it, through descriptors
// held from the folder that holds it, and only while its name there still
// is that very folder: nothing put in its place, nothing a link inside
// leads to.
void remove_judged_folder(const JudgedFolder& judged) {
  const auto name = judged.path.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  auto parent = fs::open_folder(judged.path.parent_path(), fs::FolderAccess::resolve_only);
  if (!parent) return;
  const int fd = ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  struct stat st {};
  bool emptied = ::fstat(fd, &st) == 0 && st.st_dev == judged.device && st.st_ino == judged.inode;
  std::vector<std::string> children;
  while (emptied) {
    const auto* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") children.emplace_back(n);
  }
  for (const auto& child : children)
    if (fs::remove_tree_at(fd, child) != 0) emptied = false;
  ::closedir(dir);
  // Only an empty folder goes by its name: one swapped in meanwhile stays.
  if (emptied) ::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR);
}

enum class Listed { absent, unknown };

// The folder judged when git lists `folder` as a linked worktree of the
// repository at `repo_path` (not its main folder); `absent` when git lists
// it not, `unknown` when git could not say.
rt::Awaitable<std::expected<JudgedFolder, Listed>> linked_worktree(std::filesystem::path repo_path,
                                                                  std::filesystem::path folder,
                                                                  git::GitOptions options) {
  auto listed = co_await list_worktree_folders(repo_path, options);
  // A list always begins with the main folder: an empty one is git failing.
  if (listed.empty()) co_return std::unexpected(Listed::unknown);
  std::vector<std::filesystem::path> linked;
  for (std::size_t i = 1; i < listed.size(); ++i) linked.emplace_back(listed[i]);
  auto judge = [folder = std::move(folder), linked = std::move(linked)]() -> std::optional<JudgedFolder> {
    if (!match_checkout(folder, linked)) return std::nullopt;
    return judge_folder(folder);
  };
  auto judged = co_await rt::run_blocking(std::move(judge));
  if (!judged) co_return std::unexpected(Listed::unknown);
  if (!*judged) co_return std::unexpected(Listed::absent);
  co_return std::move(**judged);
}

}  // namespace

std::vector<std::string> parse_worktree_list(std::string_view porcelain) {
  std::vector<std::string> out;
  constexpr std::string_view field = "worktree ";
  std::size_t start = 0;
  while (start <= porcelain.size()) {
    auto end = porcelain.find('\0', start);
    if (end == std::string_view::npos) end = porcelain.size();
    auto piece = porcelain.substr(start, end - start);
    if (piece.starts_with(field)) out.emplace_back(piece.substr(field.size()));
    start = end + 1;
  }
  return out;
}

rt::Awaitable<std::vector<std::string>> list_worktree_folders(std::filesystem::path repo_root, git::GitOptions options) {
  auto z = co_await git::run_git(repo_root, git::git_args("worktree", "list", "--porcelain", "-z"), options);
  if (z && z->success()) co_return parse_worktree_list(z->out);
  auto plain = co_await git::run_git(repo_root, git::git_args("worktree", "list", "--porcelain"), options);
  if (!plain || !plain->success()) co_return std::vector<std::string>{};
  std::replace(plain->out.begin(), plain->out.end(), '\n', '\0');
  co_return parse_worktree_list(plain->out);
}

rt::Awaitable<std::optional<std::filesystem::path>> authorize_checkout(std::filesystem::path repo_root,
                                                                       std::filesystem::path folder,
                                                                       git::GitOptions options) {
  // The root is always the first candidate: when it matches, git's list
  // cannot change the answer and is not asked.
  auto root_match = [folder, repo_root] { return match_checkout(folder, {repo_root}); };
  if (auto root = co_await rt::run_blocking(std::move(root_match)); root && *root) co_return std::move(**root);
  auto listed = co_await list_worktree_folders(repo_root, options);
  std::vector<std::filesystem::path> candidates{repo_root};
  for (auto& w : listed) candidates.emplace_back(std::move(w));
  auto match = [folder = std::move(folder), candidates = std::move(candidates)] {
    return match_checkout(folder, candidates);
  };
  auto found = co_await rt::run_blocking(std::move(match));
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

rt::Awaitable<Result<void>> remove_git_worktree(std::filesystem::path repo_path, std::filesystem::path worktree_path,
                                                git::GitOptions options) {
  auto exists = [worktree_path] {
    std::error_code ec;
    return std::filesystem::exists(worktree_path, ec);
  };
  if (!(co_await rt::run_blocking(exists)).value_or(false)) {
    // git may still list the folder someone deleted by hand: let it forget.
    (void)co_await git::run_git(repo_path, git::git_args("worktree", "prune"), options);
    co_return fail(std::string(worktree_not_found));
  }
  // Only a linked worktree of this repository is removed, and only its
  // branch deleted: another repository's checkout may sit on a branch of the
  // same name here, and the main folder is never a worktree to remove.
  auto listed = co_await linked_worktree(repo_path, worktree_path, options);
  if (!listed) co_return fail(std::string(not_a_linked_worktree));
  const auto judged = *listed;

  std::string branch;
  if (auto current = co_await current_branch(worktree_path, options)) branch = std::move(*current);
  auto removed =
      co_await git::git(repo_path, git::git_args("worktree", "remove", "--force", "--", worktree_path.string()), options);
  if (!removed) {
    // git refused (a lock the user set, a checkout it cannot vouch for): as
    // long as git knows the folder as this worktree, its word stands and
    // nothing is removed. Only a folder git forgot meanwhile, still the very
    // folder judged above, is removed here.
    auto still = co_await linked_worktree(repo_path, worktree_path, options);
    if (still || still.error() == Listed::unknown)
      co_return fail(std::string(worktree_not_removed) + ": " + removed.error().message());
    auto remove_forgotten = [judged] { return remove_judged_folder(judged); };
    (void)co_await rt::run_blocking(std::move(remove_forgotten));
  }
  const bool gone = !(co_await rt::run_blocking(exists)).value_or(true);
  (void)co_await git::run_git(repo_path, git::git_args("worktree", "prune"), options);
  if (!gone) {
    Error error{std::string(worktree_not_removed)};
    if (!removed) error = std::move(error).caused_by(removed.error());
    co_return fail(std::move(error));
  }
  if (branch.size() >= engine_branch_prefix.size() && branch.starts_with(engine_branch_prefix))
    (void)co_await git::run_git(repo_path, git::git_args("branch", "-D", "--", branch), options);
  co_return Result<void>{};
}

}  // namespace tessarin::engine::repos
