#include "engine/repos/ref_requests.hpp"

#include "base/text/unicode.hpp"
#include "engine/git/git_fetch.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/worktree_creations.hpp"

namespace tessarin::engine::repos {

std::map<std::string, std::string> worktree_branches(std::string_view porcelain) {
  std::map<std::string, std::string> table;
  std::size_t seen = 0;
  std::string pending;
  for (std::size_t start = 0; start <= porcelain.size();) {
    auto end = porcelain.find('\n', start);
    if (end == std::string_view::npos) end = porcelain.size();
    auto line = text::trim(porcelain.substr(start, end - start));
    start = end + 1;
    if (line.size() < 9) continue;
    if (line.starts_with("worktree ")) {
      ++seen;
      pending = seen == 1 ? std::string() : std::string(line.substr(9));
    } else if (line.size() >= 18 && line.starts_with("branch refs/heads/")) {
      if (pending.empty()) continue;
      table[std::string(line.substr(18))] = std::move(pending);
      pending.clear();
    }
  }
  return table;
}

rt::Awaitable<Result<std::vector<api::BranchEntry>>> list_refs(const RepoContext& context, std::string repo_path,
                                                              api::DoorFindings found) {
  auto pinned = co_await pinned_checkout(context, repo_path, found);
  if (!pinned) co_return fail(std::move(pinned.error()));
  // Every git here reads refs: through the judged common folder.
  const auto& options = pinned->refs.options;
  const std::filesystem::path folder = pinned->checkout.root;
  // A worktree a stop cut part-way is removed before anything is offered
  // (through the folders its note names, unpinned: they are the engine's).
  git::GitOptions cleanup{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit, .clock = context.clock, .base_env = context.env};
  co_await clean_up_before_use(context.worktree_creations, folder, std::move(cleanup));
  auto names = co_await list_branches(folder, options);
  if (!names) co_return std::unexpected(std::move(names.error()));
  auto current = co_await current_branch(folder, options);
  auto listing = co_await git::git(folder, git::git_args("worktree", "list", "--porcelain"), options);
  auto table = listing ? worktree_branches(*listing) : std::map<std::string, std::string>{};
  // A branch or worktree a note still names is not one to pick: its files
  // are being checked out, or a cut creation's leftovers wait for removal.
  std::optional<RepositoryKey> key;
  if (context.worktree_creations.any_noted()) key = co_await repository_key(folder, options);
  std::vector<api::BranchEntry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    api::BranchEntry entry{name, current && *current == name, std::nullopt};
    auto it = table.find(name);
    if (key && context.worktree_creations.noted(*key, it != table.end() ? it->second : std::string(), name)) continue;
    if (it != table.end()) entry.worktree_path = it->second;
    out.push_back(std::move(entry));
  }
  co_return out;
}

rt::Awaitable<Result<std::string>> switch_ref(const RepoContext& context, api::SwitchRefParams params,
                                              api::DoorFindings found) {
  if (auto checked = git::check_outside_ref(params.ref_name); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto pinned = co_await pinned_checkout(context, params.repo_path, found);
  if (!pinned) co_return fail(std::move(pinned.error()));
  // The checks read refs through the judged common folder; the checkout
  // writes the checkout's own git folder.
  const auto& query = pinned->refs.options;
  const std::filesystem::path folder = pinned->checkout.root;
  const auto& ref = params.ref_name;
  // The checkout keeps the content filters of the user's own configuration
  // (Git LFS): the files must come out as the repository means them. It goes
  // to its end even when the engine dies: cut, it would leave the index
  // locked and the tree half switched.
  git::GitOptions checkout_options{.trust = git::GitTrust::keep_filters, .time_limit = context.tree_write_limit, .clock = context.clock, .base_env = pinned->options.base_env};
  checkout_options.finishes_alone = true;
  checkout_options.alone_children = &context.alone_children;
  // No save into the checkout runs beside the switch: git checks each file
  // it will overwrite once, at its start, and would replace a save made
  // after that. The hold lasts as long as the call; a git that outlives it
  // holds the checkout by itself until it ends.
  std::optional<rt::WriteGuard> saves_held;
  if (auto hold = context.checkout_hold.get()) saves_held = co_await (*hold)(folder);
  if (auto refusal = context.left_git_refusal(co_await resolved_folder(folder)))
    co_return fail(std::move(*refusal));
  // git's own switch: it refuses where the user's rebase, merge,
  // cherry-pick, revert or sequence is under way, in its own words, and
  // leaves that operation as it was.
  Result<std::string> checkout = fail("");
  if (co_await git::git(folder, git::git_args("show-ref", "--verify", "--quiet", "refs/heads/" + ref), query)) {
    checkout = co_await git::git(folder, git::git_args("switch", ref, "--"), checkout_options);
  } else if (co_await git::git(folder, git::git_args("show-ref", "--verify", "--quiet", "refs/remotes/origin/" + ref), query)) {
    checkout = co_await git::git(folder, git::git_args("switch", "--track", "origin/" + ref, "--"), checkout_options);
  } else if (co_await git::git(folder, git::git_args("rev-parse", "--verify", "--quiet", ref + "^{commit}"), query)) {
    // A tag, a commit, another remote's branch named in full: detached.
    checkout = co_await git::git(folder, git::git_args("switch", "--detach", ref, "--"), checkout_options);
  } else {
    // A name of no ref: git's guess of a branch of one remote.
    checkout = co_await git::git(folder, git::git_args("switch", ref, "--"), checkout_options);
  }
  saves_held.reset();
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  // The name the HEAD the checkout wrote gives, which no ref resolves.
  auto branch = co_await git::git(folder, git::git_args("branch", "--show-current"), pinned->options);
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  co_return std::move(*branch);
}

rt::Awaitable<Result<void>> fetch_all(const RepoContext& context, std::string repo_path) {
  // Confined: the repository's hooks (reference-transaction) and transports
  // stay off.
  git::GitOptions options{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit, .clock = context.clock, .base_env = context.env};
  auto fetched = co_await git::fetch_every_remote(std::filesystem::path(repo_path), git::git_args("--quiet"), options);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto outcome = git::git_outcome("fetch", *fetched); !outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Result<void>{};
}

}  // namespace tessarin::engine::repos
