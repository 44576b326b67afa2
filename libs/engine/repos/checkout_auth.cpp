#include "engine/repos/checkout_auth.hpp"

#include <algorithm>
#include <system_error>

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
  auto listed = co_await list_worktree_folders(repo_path, options);
  std::vector<std::filesystem::path> linked;
  for (std::size_t i = 1; i < listed.size(); ++i) linked.emplace_back(listed[i]);
  auto is_linked = [worktree_path, linked = std::move(linked)] {
    return match_checkout(worktree_path, linked).has_value();
  };
  if (!(co_await rt::run_blocking(std::move(is_linked))).value_or(false))
    co_return fail(std::string(not_a_linked_worktree));

  std::string branch;
  if (auto current = co_await current_branch(worktree_path, options)) branch = std::move(*current);
  auto removed =
      co_await git::git(repo_path, git::git_args("worktree", "remove", "--force", "--", worktree_path.string()), options);
  if (!removed) {
    auto remove_folder = [worktree_path] {
      std::error_code ec;
      std::filesystem::remove_all(worktree_path, ec);
    };
    (void)co_await rt::run_blocking(std::move(remove_folder));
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
