#include "engine/repos/chat_worktrees.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/worktree_creations.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::uint64_t seed_step = 2654435769u;
constexpr int name_attempts = 50;
constexpr std::size_t title_branch_limit = 48;

// The folder's last name: trailing separators and "." are skipped; ".." and
// the root have none.
std::optional<std::string> last_name(const std::filesystem::path& folder) {
  std::optional<std::filesystem::path> last;
  for (const auto& part : folder) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == folder.root_path() || *last == folder.root_directory()) return std::nullopt;
  return git::path_text(*last);
}

// `path` without ".", ".." and a trailing separator.
std::filesystem::path normal(const std::filesystem::path& path) {
  auto out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Whether `inner` is `outer` or lies below it, whole components compared
// (both normal).
bool at_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The nanoseconds within the current second of the wall clock; `fallback`
// before 1970.
std::uint64_t nanos_within_second(std::uint64_t fallback) {
  auto since_epoch = now_timestamp().time_since_epoch();
  if (since_epoch.count() < 0) return fallback;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<std::uint64_t>(ns % 1'000'000'000);
}

bool anything_at(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string worktree_name_for_seed(std::uint64_t seed) {
  return fmt::format("{}-{}", worktree_adjectives[seed % 16], worktree_nouns[(seed / 31) % 16]);
}

Result<void> require_inside(const std::filesystem::path& base, const std::filesystem::path& target) {
  std::error_code ec;
  auto lexical_base = normal(std::filesystem::absolute(base, ec));
  if (ec) return fail(Error::io(ec));
  auto lexical = normal(std::filesystem::absolute(target, ec));
  if (ec) return fail(Error::io(ec));
  // The parts that exist are resolved (a link may point anywhere); the rest
  // is judged as written, its ".." already folded above.
  auto resolved_base = normal(std::filesystem::weakly_canonical(lexical_base, ec));
  if (ec) return fail(Error::io(ec));
  auto resolved = normal(std::filesystem::weakly_canonical(lexical, ec));
  if (ec) return fail(Error::io(ec));
  bool inside = at_or_below(lexical, lexical_base) && lexical != lexical_base &&
                at_or_below(resolved, resolved_base) && resolved != resolved_base;
  if (!inside)
    return fail(fmt::format("refusing the folder {}: it does not lie inside {}", git::path_text(target), git::path_text(base)));
  return {};
}

rt::Awaitable<Result<CreatedWorktree>> add_git_worktree(const RepoContext& context, std::filesystem::path repo,
                                                        std::string base, api::DoorFindings found,
                                                        std::optional<std::string> for_chat) {
  if (auto ok = git::check_outside_ref(base); !ok) co_return fail(std::move(ok.error()));
  auto repo_name = last_name(repo).value_or("repo");
  auto worktrees_dir = worktree_settings::effective_dir(context.worktree_settings);
  auto root = worktrees_dir / repo_name;

  // Worktrees inside the repository would show up in its own checkout. A
  // worktrees folder that does not exist yet is judged by where it would be.
  {
    std::error_code repo_ec, dir_ec;
    auto canonical_repo = normal(std::filesystem::canonical(repo, repo_ec));
    auto canonical_dir = std::filesystem::weakly_canonical(std::filesystem::absolute(worktrees_dir), dir_ec);
    if (!repo_ec && !dir_ec && at_or_below(normal(canonical_dir / repo_name), canonical_repo))
      co_return fail(fmt::format(
          "Worktrees for {} would be created inside the repository at {}. Choose a different worktree location in "
          "Settings.",
          repo_name, git::path_text(repo)));
  }

  // One creation at a time in a repository: the name checked free below
  // stays free until its note is written, and what a failed one leaves is
  // its own. Creations an earlier run left cut go first.
  // Git reads the repository in the checkout the bound check read (or read
  // now), pinned to it: a `.git` swapped meanwhile moves nothing elsewhere.
  auto pinned = co_await pinned_checkout(context, git::path_text(repo), found);
  if (!pinned) co_return fail(std::move(pinned.error()));
  // The checks read refs through the judged common folder; `worktree add`
  // runs pinned to the checkout's own git folder.
  const auto& query = pinned->refs.options;
  const auto& through = pinned->checkout.root;
  auto read_key = co_await repository_key(through, query);
  RepositoryKey key;
  if (read_key) {
    key = std::move(*read_key);
  } else {
    key.repository = key.folder = git::path_text(repo);
  }
  auto& creations = context.worktree_creations;
  auto held = co_await creations.lock(key.repository);
  git::GitOptions cleanup{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit, .clock = context.clock, .base_env = context.env, .env = {}};
  co_await clean_up_cut_creations(creations, key, cleanup);

  std::unordered_set<std::string> taken;
  if (auto branches = co_await list_branches(through, query))
    taken.insert(branches->begin(), branches->end());

  std::optional<std::string> name;
  for (int k = 0; k < name_attempts && !name; ++k) {
    auto seed = static_cast<std::uint64_t>(k) * seed_step + nanos_within_second(static_cast<std::uint64_t>(k));
    auto candidate = worktree_name_for_seed(seed);
    if (anything_at(root / candidate)) continue;
    if (taken.contains(std::string(branch_prefix) + candidate)) continue;
    name = std::move(candidate);
  }
  if (!name) co_return fail("Could not allocate a worktree name");

  auto folder = root / *name;
  auto branch = std::string(branch_prefix) + *name;
  if (auto inside = require_inside(worktrees_dir, folder); !inside) co_return fail(std::move(inside.error()));

  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) co_return fail(Error::io(ec));

  // Noted before git starts: git makes the branch and registers the
  // worktree before it checks the files out, and a stop part-way leaves
  // both for the next start to remove. A base that names no commit leaves
  // the branch out of the note (git refuses such a base anyway).
  WorktreeCreation creation{key.folder, git::path_text(folder), branch, {}, key.repository, false, std::move(for_chat)};
  if (auto start = co_await git::git(through, git::git_args("rev-parse", "--verify", "--quiet", base + "^{commit}"), query))
    creation.start_commit = std::move(*start);
  // The branch is the creation's only when git says for sure that it is not
  // there yet (show-ref's exit status 1): a branch that was there before is
  // never deleted.
  if (auto shown = co_await git::run_git(through, git::git_args("show-ref", "--verify", "--quiet", "refs/heads/" + branch), query))
    creation.new_branch = WIFEXITED(shown->raw_status) && WEXITSTATUS(shown->raw_status) == 1;
  auto note = [&creations, creation] { return creations.begin(creation); };
  if (auto noted = co_await rt::run_blocking(std::move(note)); !noted) {
    // Said with the data folder and the system's cause: a full disk is
    // for the user to mend.
    const auto causes = noted.error().causes();
    Error error{fmt::format("Could not note the worktree creation in the data folder {}: {}", context.data_dir.string(),
                            causes.empty() ? noted.error().message() : causes.back())};
    co_return fail(std::move(error).caused_by(noted.error()));
  }
  const auto done = [&creations, creation] { creations.end(creation); };

  // Hooks and the fsmonitor stay off; the user's own content filters run, so that the new
  // checkout holds the files the repository means (Git LFS). The files are
  // checked out by a git of the engine's own (git's add would leave it to a
  // child of its own, which outlives a killed engine and goes on writing).
  // The new worktree's own checkout runs in it, unpinned: it is the engine's.
  git::GitOptions options{.trust = git::GitTrust::keep_filters, .time_limit = git::git_time_limit, .clock = context.clock, .base_env = context.env, .env = {}};
  auto add_options = options;
  add_options.base_env = pinned->options.base_env;
  std::vector<std::string> args = {"worktree", "add", "--no-checkout", "-b", branch, "--", git::path_text(folder), base};
  auto added = co_await git::git(through, std::move(args), std::move(add_options));
  if (added) added = co_await git::git(folder, git::git_args("reset", "--hard", "--no-recurse-submodules"), std::move(options));
  // What the creation made is given up, where it must be, as it was made:
  // through the checkout's own git folder.
  auto own_cleanup = cleanup;
  own_cleanup.base_env = pinned->options.base_env;
  if (!added) {
    // Cut at its time limit, or refused: what it made goes (a branch only
    // when it was not there before).
    co_await clean_up_creation(creations, creation, through, std::move(own_cleanup));
    co_return fail(std::move(added.error()));
  }

  auto checkout = co_await git_root(context, folder);
  if (creation.chat && !checkout) {
    // No chat's row will name it: it goes whole.
    co_await clean_up_creation(creations, creation, through, std::move(own_cleanup));
    co_return fail(std::move(checkout.error()));
  }
  // One made for a chat ends once the chat's row names it.
  if (!creation.chat) {
    auto finished = done;
    (void)co_await rt::run_blocking(std::move(finished));
  }
  if (!checkout) co_return fail(std::move(checkout.error()));
  co_return CreatedWorktree{git::path_text(repo), git::path_text(folder), std::move(branch), std::move(*name),
                            std::move(checkout->checkout_id)};
}

rt::Awaitable<void> worktree_named(const RepoContext& context, CreatedWorktree made) {
  auto end = [&creations = context.worktree_creations, folder = std::move(made.path)] {
    if (auto creation = creations.noted_at(folder)) creations.end(*creation);
  };
  (void)co_await rt::run_blocking(std::move(end));
}

rt::Awaitable<void> remove_unnamed_worktree(const RepoContext& context, CreatedWorktree made) {
  auto& creations = context.worktree_creations;
  auto creation = creations.noted_at(made.path);
  if (!creation) co_return;
  const auto repository = creation->repository.value_or(creation->repo_path);
  auto held = co_await creations.lock(repository);
  git::GitOptions cleanup{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit, .clock = context.clock, .base_env = context.env, .env = {}};
  LOG_INFO("tessarin_engine::repos", "removing a worktree no chat's row could name", {"worktree", made.path},
           {"branch", made.branch});
  std::filesystem::path through = creation->repo_path;
  co_await clean_up_creation(creations, std::move(*creation), std::move(through), std::move(cleanup));
}

std::string branch_for_title(std::string_view title) {
  auto trimmed = text::trim(title);
  std::string slug;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    auto cp = text::code_point_at(trimmed, pos);
    pos += cp.size;
    if (cp.value == '"' || cp.value == '\'' || cp.value == '`') continue;
    if (is_ascii_alnum(cp.value)) {
      slug.push_back(text::ascii_lower(static_cast<char>(cp.value)));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  if (slug.size() > title_branch_limit) slug.resize(title_branch_limit);
  auto start = slug.find_first_not_of('-');
  auto end = slug.find_last_not_of('-');
  slug = start == std::string::npos ? std::string() : slug.substr(start, end - start + 1);
  if (slug.empty()) slug = "update";
  return std::string(branch_prefix) + slug;
}

}  // namespace tessarin::engine::repos
