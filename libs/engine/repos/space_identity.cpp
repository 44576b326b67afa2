/*
 * Works out a folder's git identity by running git, then reconciles it with the registry.
 * stamp_space_git_identity drives it: look_into gathers a Found without touching the registry, the
 * space's row is read, cloud rows are regrouped if the identity allows it, and the row is written
 * only if something differs. repository_identity tries the root commit first, then a remote URL,
 * then a digest of the local git folder. Root commits are cached in the RepoContext, shared
 * between runs.
 */
#include "engine/repos/space_identity.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "doc/registry/tables.hpp"
#include "engine/repos/remote_url.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::string_view log_target = "tessarin_engine::spaces";
constexpr std::string_view commit_form = "commit:";


// The root commit of HEAD's first-parent chain, from the cache or git.
rt::Awaitable<Result<std::optional<std::string>>> root_commit(const RepoContext& context,
                                                              const std::filesystem::path& folder,
                                                              const std::string& head, const git::GitOptions& options) {
  // A commit id fixes its ancestry, so an entry stays right when HEAD moves: the new HEAD is
  // simply another key. The caller has already ruled out shallow clones, whose answer would change
  // once more history is fetched.
  if (auto cached = context.root_commits.find(head)) co_return cached;
  auto listed = co_await git::git(folder, git::git_args("rev-list", "--first-parent", "--max-parents=0", head), options);
  if (!listed) co_return fail(std::move(listed.error()));
  // When git lists no commit, nothing is cached and the caller falls back to a remote URL.
  auto root = first_nonempty_line(*listed);
  if (root) context.root_commits.insert(head, *root);
  co_return root;
}

// The URL of origin, else of the first remote git lists; none when there
// is none or git cannot tell.
rt::Awaitable<std::optional<std::string>> any_remote_url(const std::filesystem::path& folder,
                                                         const git::GitOptions& options) {
  if (auto origin = co_await git::git(folder, git::git_args("remote", "get-url", "origin"), options)) co_return std::move(*origin);
  auto names = co_await git::git(folder, git::git_args("remote"), options);
  if (!names) co_return std::nullopt;
  // With a single remote there may be no newline; find then gives npos and substr takes the whole
  // text.
  auto first = names->substr(0, names->find('\n'));
  auto name = std::string(text::trim(first));
  if (name.empty() || !git::check_outside_ref(name)) co_return std::nullopt;
  // The "--" keeps a remote name that begins with a dash from being read as an option.
  auto url = co_await git::git(folder, git::git_args("remote", "get-url", "--", name), options);
  if (!url) co_return std::nullopt;
  co_return std::move(*url);
}

// What one run found in the folder.
struct Found {
  bool git_detected = false;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  // Tells "no identity" from "could not find out". It stays true for a folder outside git, so a
  // stored identity is cleared there; only a failed repository_identity sets it to false, which
  // keeps the stored one.
  bool repository_id_known = true;
  std::optional<std::string> github_repo;
};

rt::Awaitable<Found> look_into(const RepoContext& context, const std::string& space_id,
                               const std::filesystem::path& folder) {
  Found found;
  auto options = git::query_options(context.clock, context.env);
  found.git_detected = co_await is_inside_work_tree(folder, options);
  if (!found.git_detected) co_return found;

  // A failure here leaves checkout_id empty and the run goes on; unlike the repository identity,
  // the row's earlier value is not kept.
  if (auto checkout = co_await git_root(context, folder))
    found.checkout_id = std::move(checkout->checkout_id);
  else
    LOG_DEBUG(log_target, "spaces: checkout identity failed", {"space", space_id},
              {"error", checkout.error().chain_text()});

  if (auto identity = co_await repository_identity(context, folder)) {
    found.repository_id = std::move(*identity);
  } else {
    LOG_DEBUG(log_target, "spaces: repository identity failed", {"space", space_id},
              {"error", identity.error().chain_text()});
    found.repository_id_known = false;
  }

  if (auto origin = co_await git::git(folder, git::git_args("remote", "get-url", "origin"), options)) {
    if (auto github = parse_github_remote(*origin)) found.github_repo = github->owner + "/" + github->name;
  }
  co_return found;
}

// Whether the identity names a root commit and no folder below the top.
bool is_top_level_commit_identity(const std::optional<std::string>& id) {
  // The search starts after the form's own colon. "commit:ab12" passes; "commit:ab12:libs/app" has
  // a second colon and does not, because a subfolder's identity must not be given to projects that
  // stand for the whole repository.
  return id && id->starts_with(commit_form) && id->find(':', commit_form.size()) == std::string::npos;
}

// Points the cloud projects of the same GitHub repository that carry no
// commit identity yet at this clone's identity.
rt::Awaitable<void> group_cloud_projects(SpaceRegistry& registry, const std::string& space_id,
                                         const std::string& github_repo, const std::string& repository_id,
                                         registry::RegistryTime now) {
  std::size_t moved = 0;
  // Captures locals by reference, which holds because with_doc is awaited before this coroutine
  // goes on.
  auto regroup = [&](registry::RegistryDoc& doc) {
    for (const auto& row : registry::space_rows(doc)) {
      if (!row.device_id.starts_with("cloud-") || !row.github_repo || !text::equals_ignoring_ascii_case(*row.github_repo, github_repo))
        continue;
      // A row that already has a commit identity, even a different one, is left alone. Rows with
      // no identity or a remote-URL one are moved, and a second run finds nothing more to move.
      if (row.repository_id && (*row.repository_id == repository_id || row.repository_id->starts_with(commit_form)))
        continue;
      // Only the repository identity changes: the other fields are passed back as the row had
      // them, and the check time becomes now only if the row had none.
      registry::stamp_space_git_fields(doc, row.id, row.git_detected, row.checkout_id, repository_id,
                                       row.github_repo, row.git_checked_at.value_or(now));
      ++moved;
    }
  };
  auto wrote = co_await registry.with_doc(regroup);
  if (!wrote)
    LOG_WARN(log_target, "spaces: cloud project grouping failed", {"space", space_id},
             {"error", wrote.error().chain_text()});
  else if (moved > 0)
    LOG_INFO(log_target, "cloud projects grouped with this clone", {"space", space_id}, {"moved", moved});
}

}  // namespace

std::optional<std::string> first_nonempty_line(std::string_view text) {
  // For "\n  abc \ndef" the first pass drops the empty line and the second returns "abc". A last
  // line without a newline is still looked at before the loop ends.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text::trim(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

rt::Awaitable<Result<std::optional<std::string>>> head_commit(std::filesystem::path folder, git::GitOptions options) {
  auto ran = co_await git::run_git(std::move(folder), git::git_args("rev-parse", "--verify", "--quiet", "HEAD^{commit}"),
                                   std::move(options));
  if (!ran) {
    // An error that carries a system code is reported as a failed start of git; one without a code
    // is passed on as it is.
    if (auto code = ran.error().code())
      co_return fail(fmt::format("git spawn failed: {}", Error::os(code.value()).message()));
    co_return fail(std::move(ran.error()));
  }
  if (ran->success()) co_return git::git_text(ran->out);
  auto err = git::git_text(ran->err);
  // With --verify --quiet, git reports a HEAD without a commit by exit status 1 and no message.
  // Both are required, so that a real failure is not taken for an empty repository. WIFEXITED
  // comes first because the exit status means nothing for a process ended by a signal.
  if (WIFEXITED(ran->raw_status) && WEXITSTATUS(ran->raw_status) == 1 && err.empty()) co_return std::nullopt;
  co_return fail(fmt::format("git rev-parse failed ({}): {}", git::git_exit_status_text(ran->raw_status), err));
}

rt::Awaitable<Result<std::optional<std::string>>> repository_identity(const RepoContext& context,
                                                                      std::filesystem::path folder) {
  auto options = git::query_options(context.clock, context.env);
  std::optional<std::string> base;

  auto shallow = co_await git::git(folder, git::git_args("rev-parse", "--is-shallow-repository"), options);
  if (!shallow) co_return fail(std::move(shallow.error()));
  // A shallow clone's oldest commit is not the real root.
  if (*shallow != "true") {
    auto head = co_await head_commit(folder, options);
    if (!head) co_return fail(std::move(head.error()));
    if (*head) {
      auto root = co_await root_commit(context, folder, **head, options);
      if (!root) co_return fail(std::move(root.error()));
      if (*root) base = std::string(commit_form) + **root;
    }
  }
  if (!base) {
    // Lowercasing makes clones whose URLs differ only in case agree: host example.org, owner Team
    // and name App give "example.org/team/app". A URL that does not parse leaves base empty for
    // the next step.
    if (auto url = co_await any_remote_url(folder, options)) {
      if (auto remote = parse_git_remote(*url))
        base = text::ascii_lower(remote->host + "/" + remote->owner + "/" + remote->name);
    }
  }
  // Last resort, for example a repository with no commit and no remote. Linked worktrees share the
  // common git folder, so they get the same digest; the device id goes into it too.
  if (!base) {
    auto common = co_await git::git(folder, git::git_args("rev-parse", "--path-format=absolute", "--git-common-dir"), options);
    if (!common) co_return fail(std::move(common.error()));
    base = "local:" + git::device_path_digest(context.device_id, git::canonical_or_same(*common));
  }
  auto prefix = co_await git::git(folder, git::git_args("rev-parse", "--show-prefix"), options);
  if (!prefix) co_return fail(std::move(prefix.error()));
  std::string_view inside = *prefix;
  while (!inside.empty() && inside.back() == '/') inside.remove_suffix(1);
  // At the top of the tree the prefix is empty and nothing is added; in a subfolder "libs/app/"
  // becomes ":libs/app".
  if (!inside.empty()) *base += ":" + std::string(inside);
  co_return base;
}

rt::Awaitable<void> stamp_space_git_identity(const RepoContext& context, SpaceRegistry& registry,
                                             std::string space_id, std::filesystem::path folder) {
  auto found = co_await look_into(context, space_id, folder);

  std::optional<registry::Space> row;
  auto read_row = [&](registry::RegistryDoc& doc) { row = registry::space_row(doc, space_id); };
  auto read = co_await registry.with_doc(read_row);
  if (!read) {
    LOG_WARN(log_target, "spaces: row read failed", {"space", space_id}, {"error", read.error().chain_text()});
    co_return;
  }
  // The space has no row, so there is nothing to stamp and no grouping is done.
  if (!row) co_return;

  auto repository_id = found.repository_id_known ? found.repository_id : row->repository_id;
  auto now = registry::registry_time(context.clock.wall_ms());
  // Done before the comparison below, so that cloud projects added since the last run are grouped
  // even when this space's own row is unchanged.
  if (found.github_repo && is_top_level_commit_identity(repository_id))
    co_await group_cloud_projects(registry, space_id, *found.github_repo, *repository_id, now);

  // A newer check time alone is no reason to write, so an unchanged folder causes no registry
  // write for this row.
  if (found.git_detected == row->git_detected && found.checkout_id == row->checkout_id &&
      repository_id == row->repository_id && found.github_repo == row->github_repo)
    co_return;

  // The owner is checked and the row written in one hold of the lock, so a
  // space that moves to another device in between is not stamped.
  std::optional<std::string> other_owner;
  bool written = false;
  auto device_id = registry.device_id();
  auto stamp = [&](registry::RegistryDoc& doc) {
    auto current = registry::space_row(doc, space_id);
    // The row may have gone since it was read above; written then stays false and nothing is
    // logged.
    if (!current) return;
    if (current->device_id != device_id) {
      other_owner = current->device_id;
      return;
    }
    written = registry::stamp_space_git_fields(doc, space_id, found.git_detected, found.checkout_id, repository_id,
                                               found.github_repo, now);
  };
  auto wrote = co_await registry.with_doc(stamp);
  if (!wrote) {
    LOG_WARN(log_target, "spaces: git stamp failed", {"space", space_id}, {"error", wrote.error().chain_text()});
  } else if (other_owner) {
    LOG_WARN(log_target, "refusing git stamp on space owned by another device", {"space", space_id},
             {"owner", *other_owner});
  } else if (written) {
    LOG_INFO(log_target, "space git presence updated", {"space", space_id}, {"git", found.git_detected});
  }
}

}  // namespace tessarin::engine::repos
