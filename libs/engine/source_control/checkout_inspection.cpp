/*
 * Asks git, one command after another, what a folder has checked out and which remote repository
 * its branch belongs to. Only a missing root or branch fails the inspection; the upstream, remote,
 * URL and default branch are left empty if git gives no usable answer. The steps build on each
 * other: the upstream helps to choose the remote, the remote gives the URL, and the URL's owner
 * and the upstream's branch form the head candidates.
 */
#include "engine/source_control/checkout_inspection.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/remote_url.hpp"

namespace tessarin::engine::source_control {

namespace {

constexpr std::string_view remotes_prefix = "refs/remotes/";

std::string_view without_remotes_prefix(std::string_view upstream) {
  if (upstream.size() >= remotes_prefix.size() && upstream.starts_with(remotes_prefix))
    upstream.remove_prefix(remotes_prefix.size());
  return upstream;
}

// Keeps the first position of a repeated text, so the order of the candidates holds.
void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

CommandRequest git_command(std::filesystem::path folder, std::vector<std::string> args) {
  return CommandRequest{.program = "git",
                        .args = std::move(args),
                        .env = {},
                        .stdin_bytes = std::nullopt,
                        .cwd = std::move(folder),
                        .timeout = std::chrono::seconds(10),
                        .max_output_bytes = 65536};
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::unexpected<SourceControlError> unavailable() {
  return std::unexpected(SourceControlError{SourceControlErrorKind::RepositoryUnavailable});
}

}  // namespace

// Folds a failed start, a failing exit, cut-off output and invalid UTF-8 into nullopt. A
// successful run that prints nothing gives an empty string instead, so callers that need a value
// test for both. Only the ends are trimmed; inner line breaks stay.
rt::Awaitable<std::optional<std::string>> git_output(CommandRunner& runner, std::filesystem::path folder,
                                                     std::vector<std::string> arguments) {
  auto run = co_await runner.run(git_command(std::move(folder), std::move(arguments)));
  if (!run || !run->success || run->stdout_truncated || !text::is_valid_utf8(run->stdout_bytes))
    co_return std::nullopt;
  co_return std::string(text::trim(run->stdout_bytes));
}

std::optional<std::string> upstream_remote(std::string_view upstream) {
  upstream = without_remotes_prefix(upstream);
  auto slash = upstream.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(upstream.substr(0, slash));
}

// Knowing the remote matters if its name has a slash: "team/fork/fix" gives "fix" with remote
// "team/fork", but "fork/fix" without it, since the first slash then splits.
std::optional<std::string> upstream_branch(std::string_view upstream, const std::optional<std::string>& remote) {
  upstream = without_remotes_prefix(upstream);
  if (remote && upstream.starts_with(*remote + "/")) {
    auto rest = upstream.substr(remote->size() + 1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  auto slash = upstream.find('/');
  if (slash == std::string_view::npos || slash + 1 == upstream.size()) return std::nullopt;
  return std::string(upstream.substr(slash + 1));
}

rt::Awaitable<std::expected<CheckoutInspection, SourceControlError>> inspect_checkout(CommandRunner& runner,
                                                                                      std::filesystem::path folder) {
  CheckoutInspection out;
  auto root = co_await git_output(runner, folder, git::git_args("rev-parse", "--show-toplevel"));
  if (!root || root->empty()) co_return unavailable();
  out.root = std::move(*root);
  auto branch = co_await git_output(runner, folder, git::git_args("branch", "--show-current"));
  // On a detached HEAD git succeeds and prints nothing, so the empty text has to be refused as
  // well.
  if (!branch || branch->empty() || *branch == "HEAD") co_return unavailable();
  out.branch = std::move(*branch);
  auto upstream =
      co_await git_output(runner, folder, git::git_args("rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"));

  std::optional<std::string> remote =
      co_await git_output(runner, folder, git::git_args("config", "--get", "branch." + out.branch + ".remote"));
  // Git stores "." for a branch that tracks one in the same repository; it names no remote whose
  // URL could be asked.
  if (remote && *remote == ".") remote.reset();
  if (!remote && upstream) remote = upstream_remote(*upstream);
  if (!remote) remote = co_await git_output(runner, folder, git::git_args("config", "--get", "remote.pushDefault"));
  if (!remote) {
    if (auto names = co_await git_output(runner, folder, git::git_args("remote"))) {
      std::vector<std::string> list;
      // For "origin\nfork" the line end at 6 gives "origin", and the next start, 7, gives "fork".
      // Empty output adds nothing: the start moves from 0 to 1 and the loop ends.
      for (std::size_t start = 0; start <= names->size();) {
        auto end = names->find('\n', start);
        if (end == std::string::npos) end = names->size();
        if (end > start) list.emplace_back(names->substr(start, end - start));
        start = end + 1;
      }
      // With several remotes and no "origin" there is no sound choice, so the remote stays empty.
      if (std::find(list.begin(), list.end(), "origin") != list.end()) remote = "origin";
      else if (list.size() == 1) remote = list.front();
    }
  }

  std::optional<std::string> url;
  if (remote) {
    // "--" keeps a remote named like an option a name.
    url = co_await git_output(runner, folder, git::git_args("remote", "get-url", "--push", "--", *remote));
    // The push URL is preferred, as it tells where the branch's commits go. If it is missing or
    // does not parse as a git remote, the fetch URL takes its place.
    if (!url || !repos::parse_git_remote(*url))
      url = co_await git_output(runner, folder, git::git_args("remote", "get-url", "--", *remote));
  }

  out.upstream = non_empty(std::move(upstream));
  if (remote && !std::string(text::trim(*remote)).empty()) out.remote = std::string(text::trim(*remote));
  else if (out.upstream) out.remote = upstream_remote(*out.upstream);
  if (url && !std::string(text::trim(*url)).empty()) out.remote_url = std::string(text::trim(*url));
  if (out.remote_url) {
    if (auto parsed = repos::parse_git_remote(*out.remote_url)) {
      out.host = parsed->host;
      out.owner = parsed->owner;
      out.name = parsed->name;
    }
  }
  // The branch can have another name on the remote: local "fix" with upstream "origin/feature/fix"
  // gives the head branch "feature/fix". With owner "acme" the candidates are then
  // "acme:feature/fix" and "feature/fix", in this order.
  out.head_branch = out.branch;
  if (out.upstream)
    if (auto b = upstream_branch(*out.upstream, out.remote)) out.head_branch = *b;
  if (out.owner) push_unique(out.head_candidates, *out.owner + ":" + out.head_branch);
  push_unique(out.head_candidates, out.upstream ? out.head_branch : out.branch);

  if (out.remote) {
    // Reads the local record of the remote's HEAD without asking the server: "origin/main" gives
    // "main". If that ref does not exist the command fails and the default branch stays empty.
    auto head = co_await git_output(runner, folder,
                                    git::git_args("symbolic-ref", "--quiet", "--short", "refs/remotes/" + *out.remote + "/HEAD"));
    if (head) out.default_branch = upstream_branch(*head, out.remote);
  }
  co_return out;
}

}  // namespace tessarin::engine::source_control
