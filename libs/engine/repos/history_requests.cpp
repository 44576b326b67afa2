/*
 * Answers two requests about a checkout's history: a page of the commit graph, and a page of
 * search matches. Both pin the checkout first, then read HEAD, then the ref labels, then the log,
 * since the log's arguments depend on whether HEAD resolved and its commits take their labels from
 * the map. Paging is done by git for the plain list, but in memory for a search, which needs the
 * whole log. A failed label or log read fails the request, while a failed count or comparison just
 * leaves its value out.
 */
#include "engine/repos/history_requests.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text/unicode.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/git_history.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

// An optional "+", then decimal digits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // `from_chars` takes no plus sign itself. "+7" gives 7, while "+", "-1", "7x" and a number too
  // large for 64 bits give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The graph's refs, with HEAD first when it resolved.
std::vector<std::string> graph_refs(bool head, bool tags) {
  std::vector<std::string> refs;
  // Git fails the whole command when it is given a HEAD that has no commit. When HEAD is detached,
  // naming it brings in commits that no branch reaches.
  if (head) refs.emplace_back("HEAD");
  refs.emplace_back("--branches");
  refs.emplace_back("--remotes");
  if (tags) refs.emplace_back("--tags");
  return refs;
}

// "log" with the record format, then `middle`, then the graph's refs.
std::vector<std::string> log_command(std::string_view walk, std::vector<std::string> middle, bool head, bool tags) {
  // The switches override the user's git configuration: colours, decorations, signature checks or
  // patches would put text between the fields that `commit_entries` counts.
  std::vector<std::string> args = {"log", std::string(walk), "--no-color", "--no-decorate", "--no-show-signature",
                                   "--no-patch", std::string(log_format)};
  args.insert(args.end(), std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
  auto refs = graph_refs(head, tags);
  args.insert(args.end(), refs.begin(), refs.end());
  return args;
}

std::vector<std::string> page_log(std::uint64_t cursor, std::uint64_t page_size, bool head) {
  // Asks for one commit more than the page holds, which tells whether another page follows without
  // a second call. Cursor 100 and size 50 skip 100 and read up to 51.
  return log_command("--topo-order",
                     {"--skip=" + std::to_string(cursor), "--max-count=" + std::to_string(page_size + 1)}, head,
                     true);
}

std::vector<std::string> total_count_args(bool head) {
  std::vector<std::string> args = {"rev-list", "--count"};
  // The same refs as `page_log` uses, tags included, so that the total counts the commits the
  // pages run through.
  auto refs = graph_refs(head, true);
  args.insert(args.end(), refs.begin(), refs.end());
  return args;
}

// HEAD's commit, or nothing when it does not resolve (no commit yet).
rt::Awaitable<std::optional<std::string>> head_sha(const std::filesystem::path& cwd, git::GitOptions options) {
  // Any failure of the call reads as no HEAD, not just a branch without commits; callers then go
  // on with the other refs.
  auto out = co_await git::git(cwd, git::git_args("rev-parse", "--verify", "HEAD^{commit}"), options);
  if (!out || out->empty()) co_return std::nullopt;
  co_return std::move(*out);
}

rt::Awaitable<Result<RefLabelMap>> read_labels(const std::filesystem::path& cwd, git::GitOptions options) {
  auto out = co_await git::git(cwd, git::git_args("for-each-ref", ref_listing_format, "refs/heads", "refs/remotes", "refs/tags"),
                               options);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return ref_labels(*out);
}

rt::Awaitable<std::optional<std::uint64_t>> count(const std::filesystem::path& cwd, std::vector<std::string> args,
                                                  git::GitOptions options) {
  auto out = co_await git::git(cwd, std::move(args), options);
  if (!out) co_return std::nullopt;
  // A failed call and unreadable output both give nothing, which is kept apart from a count of 0.
  co_return parse_count(*out);
}

constexpr std::array<std::string_view, 2> remote_names = {"upstream", "origin"};
constexpr std::array<std::string_view, 4> fixed_bases = {"upstream/main", "origin/main", "upstream/master",
                                                         "origin/master"};

// The candidates a current branch is compared with, in order, without
// repeats.
rt::Awaitable<std::vector<std::string>> comparison_candidates(const std::filesystem::path& cwd, git::GitOptions options) {
  std::vector<std::string> candidates;
  for (std::string_view remote : remote_names) {
    // The remote's own default branch, where its HEAD is recorded locally; it goes ahead of the
    // fixed names because the first usable candidate wins.
    auto args = git::git_args("symbolic-ref", "--quiet", "--short", "refs/remotes/" + std::string(remote) + "/HEAD");
    auto out = co_await git::git(cwd, std::move(args), options);
    if (out && !out->empty()) candidates.push_back(std::move(*out));
  }
  for (std::string_view fixed : fixed_bases) candidates.emplace_back(fixed);
  auto upstream = co_await git::git(cwd, git::git_args("rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"),
                                    options);
  if (upstream && !upstream->empty()) candidates.push_back(std::move(*upstream));
  std::vector<std::string> unique;
  // Keeps the first place of a repeated name. If origin's HEAD leads to "origin/main", that name
  // stays ahead of "upstream/main" and its later copy is dropped.
  for (auto& c : candidates)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  co_return unique;
}

rt::Awaitable<std::optional<api::BranchComparison>> compare_with_base(const std::filesystem::path& cwd,
                                                                      git::GitOptions options) {
  // A detached HEAD is on no branch, so there is nothing to compare.
  if (!co_await git::git(cwd, git::git_args("symbolic-ref", "--quiet", "--short", "HEAD"), options)) co_return std::nullopt;
  auto candidates = co_await comparison_candidates(cwd, options);
  for (auto& candidate : candidates) {
    // A name from the checkout's configuration that git would read as an
    // option is no candidate.
    if (!git::check_outside_ref(candidate)) continue;
    // The fixed names are guesses, so a candidate that names no commit here is passed over and the
    // next one tried.
    if (!co_await git::git(cwd, git::git_args("rev-parse", "--verify", "--quiet", candidate + "^{commit}"), options)) continue;
    // With three dots, git counts the commits on one side only: left those of HEAD, right those of
    // the candidate. "3 5" means 3 ahead and 5 behind.
    auto out = co_await git::git(cwd, git::git_args("rev-list", "--left-right", "--count", "HEAD..." + candidate), options);
    if (!out) continue;
    auto pieces = text::split_white_space(*out);
    if (pieces.size() < 2) continue;
    auto ahead = parse_count(pieces[0]);
    auto behind = parse_count(pieces[1]);
    if (ahead && behind) co_return api::BranchComparison{candidate, *ahead, *behind};
  }
  co_return std::nullopt;
}

// The checkout `cwd` names, pinned (pinned_checkout); one inside the data
// folder's fenced part shows nothing of itself.
rt::Awaitable<Result<PinnedCheckout>> history_checkout(const RepoContext& context, const std::string& cwd,
                                                       const api::DoorFindings& found) {
  auto checkout = co_await pinned_checkout(context, cwd, found);
  if (!checkout) co_return fail(std::move(checkout.error()));
  // Checked on the pinned root rather than on the `cwd` text the caller sent.
  if (context.data_folder.fences(checkout->checkout.root)) co_return fail(std::string(data_folder_refusal));
  co_return std::move(*checkout);
}

}  // namespace

// A limit of 0 becomes 1 and 500 becomes 200, so a page always has room to move the cursor
// forward.
std::uint64_t history_page_size(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 200); }

rt::Awaitable<Result<api::GitHistoryPage>> list_git_history(const RepoContext& context,
                                                            api::ListGitHistoryParams params, api::DoorFindings found) {
  auto checkout = co_await history_checkout(context, params.cwd, found);
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  // History reads refs, HEAD and commits only: through the judged common folder.
  const auto& options = checkout->refs.options;
  const auto& cwd = checkout->checkout.root;
  const auto page_size = history_page_size(params.limit);
  api::GitHistoryPage page;
  page.head_sha = co_await head_sha(cwd, options);
  const bool head = page.head_sha.has_value();
  auto labels = co_await read_labels(cwd, options);
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  // Both must be missing: a detached HEAD can have commits without any ref, and refs can exist
  // while HEAD's branch has no commit.
  if (!head && labels->empty()) {
    page.total_count = 0;
    page.head_commit_count = 0;
    co_return page;
  }

  auto page_args = page_log(params.cursor, page_size, head);
  auto log = co_await git::git(cwd, std::move(page_args), options);
  if (!log) co_return std::unexpected(std::move(log.error()));
  page.commits = commit_entries(*log, *labels);
  // The extra commit is dropped and starts the next page. With cursor 100 and size 50, 51 commits
  // read leave 50 and a next cursor of 150.
  if (page.commits.size() > page_size) {
    page.commits.resize(page_size);
    page.next_cursor = params.cursor + page_size;
  }
  // Tips, counts and the comparison are sent with the first page alone; later pages save those git
  // calls.
  if (params.cursor != 0) co_return page;

  // `--no-walk` gives the commits the refs point at and none of their ancestors. Tags are left out
  // here, though the page log includes them.
  auto tips_args = log_command("--no-walk=sorted", {}, head, false);
  auto tips = co_await git::git(cwd, std::move(tips_args), options);
  if (!tips) co_return std::unexpected(std::move(tips.error()));
  page.branch_tips = commit_entries(*tips, *labels);
  auto total_args = total_count_args(head);
  page.total_count = co_await count(cwd, std::move(total_args), options);
  if (head) {
    page.head_commit_count = co_await count(cwd, git::git_args("rev-list", "--count", "HEAD"), options);
    page.comparison = co_await compare_with_base(cwd, options);
  }
  co_return page;
}

rt::Awaitable<Result<api::GitHistoryPage>> search_git_history(const RepoContext& context,
                                                              api::SearchGitHistoryParams params,
                                                              api::DoorFindings found) {
  api::GitHistoryPage page;
  const auto query = text::trim(params.query);
  // Answered before the checkout is looked at, so a blank query succeeds even for a folder that
  // would be refused.
  if (query.empty()) {
    page.total_count = 0;
    co_return page;
  }
  auto checkout = co_await history_checkout(context, params.cwd, found);
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  // History reads refs, HEAD and commits only: through the judged common folder.
  const auto& options = checkout->refs.options;
  const auto& cwd = checkout->checkout.root;
  const auto page_size = history_page_size(params.limit);
  page.head_sha = co_await head_sha(cwd, options);
  const bool head = page.head_sha.has_value();
  auto labels = co_await read_labels(cwd, options);
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  if (!head && labels->empty()) {
    page.head_sha.reset();
    page.total_count = 0;
    co_return page;
  }
  // No skip or count limit: the parents of a match are rewritten through commits that do not
  // match, so the filter needs them all.
  auto search_args = log_command("--topo-order", {}, head, true);
  auto log = co_await git::git(cwd, std::move(search_args), options);
  if (!log) co_return std::unexpected(std::move(log.error()));
  auto matches = filter_history(commit_entries(*log, *labels), HistoryQuery(query));
  const auto total = static_cast<std::uint64_t>(matches.size());
  // A cursor past the last match is pulled back to the total and gives an empty page instead of an
  // iterator out of range.
  const auto start = std::min(params.cursor, total);
  const auto end = std::min(total, start + page_size);
  page.commits.assign(std::make_move_iterator(matches.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(matches.begin() + static_cast<std::ptrdiff_t>(end)));
  // With 120 matches and size 50, cursor 50 ends at 100 and hands on 100; cursor 100 ends at 120
  // and hands on nothing. The strict comparison avoids a last empty page when the matches end
  // exactly with this one.
  if (start + page_size < total) page.next_cursor = end;
  page.total_count = total;
  co_return page;
}

}  // namespace tessarin::engine::repos
