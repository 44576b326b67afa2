/*
 * Answers small questions about a repository by running git and reading its output.
 * pinned_checkout settles which checkout a folder means and makes the options that tie later gits
 * to it; callers then pass those options to queries such as list_branches. That one merges local
 * and remote branch names and uses default_branch, and through it current_branch, to pick the
 * first.
 */
#include "engine/repos/repo_queries.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::repos {

namespace {

// "a\nb" split at every "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    // With no further newline the count is npos, which takes the rest of the text. Empty text
    // gives one empty line, and "a\n" gives "a" and an empty line, so callers must expect empties.
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The branch that origin's HEAD names, else the current branch unless
// detached; none when neither answers.
rt::Awaitable<std::optional<std::string>> default_branch(const std::filesystem::path& folder,
                                                         const git::GitOptions& options) {
  auto remote_head = co_await git::git(folder, git::git_args("symbolic-ref", "--short", "refs/remotes/origin/HEAD"), options);
  if (remote_head) {
    // The short name starts with the remote, so only the first slash counts: "origin/feature/x"
    // gives "feature/x".
    if (auto slash = remote_head->find('/'); slash != std::string::npos) co_return remote_head->substr(slash + 1);
  }
  auto current = co_await current_branch(folder, options);
  if (current && *current != "HEAD") co_return std::move(*current);
  co_return std::nullopt;
}

}  // namespace

rt::Awaitable<Result<std::string>> current_branch(std::filesystem::path folder, git::GitOptions options) {
  auto branch = co_await git::git(std::move(folder), git::git_args("branch", "--show-current"), std::move(options));
  if (!branch) co_return fail(std::move(branch.error()));
  if (branch->empty()) co_return std::string("HEAD");
  co_return std::move(*branch);
}

rt::Awaitable<bool> ref_exists(std::filesystem::path folder, std::string branch, git::GitOptions options) {
  // Refuses such a name before any git is started.
  if (!git::check_outside_ref(branch)) co_return false;
  // The full ref name with --verify asks for that exact ref, so a tag or remote branch of the same
  // name does not count.
  auto found = co_await git::git(std::move(folder), git::git_args("show-ref", "--verify", "--quiet", "refs/heads/" + branch),
                                 std::move(options));
  co_return found.has_value();
}

rt::Awaitable<bool> is_inside_work_tree(std::filesystem::path folder, git::GitOptions options) {
  auto inside = co_await git::git(std::move(folder), git::git_args("rev-parse", "--is-inside-work-tree"), std::move(options));
  // Success alone is not enough: inside a repository's git folder the command succeeds but prints
  // "false".
  co_return inside && *inside == "true";
}

rt::Awaitable<Result<git::GitCheckout>> git_root(const RepoContext& context, std::filesystem::path folder) {
  auto read = git::checkout_place(folder, context.clock, context.env);
  auto place = co_await std::move(read);
  co_return git::checkout_at(context.device_id, folder, place);
}

rt::Awaitable<Result<PinnedCheckout>> pinned_checkout(const RepoContext& context, std::string folder,
                                                      const api::DoorFindings& found) {
  // Only a starting value; both branches below replace it before it is read.
  Result<git::GitCheckout> checkout = fail("");
  if (const auto* place = found.place_of(folder)) {
    checkout = git::checkout_at(context.device_id, folder, *place);
  } else {
    // Named, not a temporary in the awaited call (GCC 12 destroys those twice).
    auto read = git_root(context, folder);
    checkout = co_await std::move(read);
  }
  if (!checkout) co_return fail(std::move(checkout.error()));
  // Made after the checkout is known, because the environment is pinned to its root, git folder
  // and common folder. ref_reads then builds on these options.
  auto options = git::query_options(context.clock,
                                    git::pinned_env(context.env, checkout->root, checkout->git_dir, checkout->common_dir));
  auto refs = co_await git::ref_reads(*checkout, options);
  if (!refs) co_return fail(std::move(refs.error()));
  co_return PinnedCheckout{std::move(*checkout), std::move(options), std::move(*refs)};
}

rt::Awaitable<Result<std::vector<std::string>>> list_branches(std::filesystem::path folder, git::GitOptions options) {
  // Full ref names keep local and remote branches apart by prefix. The line git prints for a
  // detached HEAD has neither prefix and so drops out below.
  auto listing = co_await git::git(folder, git::git_args("branch", "-a", "--format=%(refname)"), options);
  if (!listing) co_return fail(std::move(listing.error()));
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  auto add = [&](std::string_view name) {
    // Drops the "HEAD" that is left of "refs/remotes/origin/HEAD".
    if (name.empty() || name == "HEAD") return;
    if (taken.emplace(name).second) names.emplace_back(name);
  };
  auto lines = split_lines(*listing);
  constexpr std::string_view heads = "refs/heads/";
  constexpr std::string_view remotes = "refs/remotes/";
  // Local branches get a pass of their own, so a remote branch of the same name finds it taken and
  // cannot change the order.
  for (auto line : lines) {
    line = text::trim(line);
    if (line.starts_with(heads)) add(line.substr(heads.size()));
  }
  for (auto line : lines) {
    line = text::trim(line);
    if (line.size() < 13 || !line.starts_with(remotes)) continue;
    auto rest = line.substr(remotes.size());
    // Cuts the remote's name: "origin/feature/x" becomes "feature/x", and the same branch on two
    // remotes is listed once.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) add(rest.substr(slash + 1));
  }
  if (auto preferred = co_await default_branch(folder, options)) {
    // Moves the default branch to the front and keeps the rest in order: a, b, main becomes main,
    // a, b. A default that is not in the list, such as the current branch before its first commit,
    // changes nothing.
    if (auto it = std::find(names.begin(), names.end(), *preferred); it != names.end())
      std::rotate(names.begin(), it, it + 1);
  }
  co_return names;
}

}  // namespace tessarin::engine::repos
