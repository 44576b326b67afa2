/*
 * Finds the GitHub name behind a checkout by reading remote URLs with git and turning each into
 * owner/name. A URL whose host is not GitHub's is put to `ssh -G`, which may resolve it as an
 * alias. Confirming a requested name takes two passes: all remotes are compared directly first,
 * and only the names left over are looked up as possible renames, through the cache that source
 * control shares. Names are compared ignoring ASCII case, but returned in the spelling of the URL
 * or of GitHub's answer.
 */
#include "engine/source_control/checkout_repository.hpp"

#include <algorithm>
#include <vector>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/remote_url.hpp"
#include "engine/source_control/checkout_inspection.hpp"
#include "engine/source_control/github_names.hpp"
#include "engine/source_control/repository_lookup.hpp"
#include "engine/source_control/source_control.hpp"

namespace tessarin::engine::source_control {

namespace {

constexpr std::string_view repository_key_prefix = "repository:";

// Each line is copied, so the result does not depend on `text` staying alive. "a\n\nb\n" gives "a"
// and "b"; the final pass, where `start` equals the size, finds an empty line and adds nothing.
std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The host part of a URL that may name an SSH alias: scp-like addresses and
// ssh:// URLs; none for every other scheme.
std::optional<std::string> ssh_alias_host(std::string_view url) {
  url = text::trim(url);
  auto scheme_end = url.find("://");
  std::string_view authority;
  if (scheme_end == std::string_view::npos) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    authority = url.substr(0, colon);
  } else {
    if (!text::equals_ignoring_ascii_case(url.substr(0, scheme_end), "ssh")) return std::nullopt;
    auto rest = url.substr(scheme_end + 3);
    authority = rest.substr(0, rest.find('/'));
  }
  return repos::remote_host(authority);
}

// With -G, ssh prints the configuration it would use for `host` and exits without connecting. No
// "--" stands before the host, so callers must have passed it through `is_ssh_alias` first.
CommandRequest ssh_config_command(std::string host) {
  return CommandRequest{.program = "ssh",
                        .args = {"-G", std::move(host)},
                        .env = {},
                        .stdin_bytes = std::nullopt,
                        .cwd = std::nullopt,
                        .timeout = std::chrono::seconds(3),
                        .max_output_bytes = 65536};
}

// GitHub's current name of `lower` through the request cache, shared with
// every other caller of the same name.
rt::Awaitable<FetchResult> shared_lookup(SourceControl& source_control, std::string lower) {
  auto key = std::string(repository_key_prefix) + lower;
  // The fetch may outlive a caller that stopped waiting, so it owns what it uses: a runner handle
  // and a copy of the name, no references into the caller's frame.
  RequestCache::Fetch fetch = [runner = source_control.runner_handle(), lower]() {
    return lookup_repository_name(*runner, lower);
  };
  co_return co_await source_control.cache().fetch_shared(std::move(key), false, std::move(fetch));
}

}  // namespace

bool is_ssh_alias(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The whole first word is compared, so "hostnamefoo x" does not match, while "HostName github.com"
// gives "github.com". Lines without white space hold no value and are skipped.
std::optional<std::string> ssh_hostname(std::string_view config_dump) {
  auto text = text::decode_lossy(config_dump);
  for (const auto& raw : non_empty_lines(text)) {
    auto line = text::trim(raw);
    auto space = text::find_white_space(line);
    if (space == std::string_view::npos) continue;
    if (!text::equals_ignoring_ascii_case(line.substr(0, space), "hostname")) continue;
    return std::string(text::trim(line.substr(space)));
  }
  return std::nullopt;
}

rt::Awaitable<std::optional<std::string>> github_repository_of_url(CommandRunner& runner, std::string url) {
  auto parsed = repos::parse_git_remote(url);
  if (!parsed) co_return std::nullopt;
  auto full_name = parsed->owner + "/" + parsed->name;
  // The usual case ends here, without starting ssh.
  if (text::equals_ignoring_ascii_case(parsed->host, github_host)) co_return full_name;
  auto alias = ssh_alias_host(url);
  // Checked before ssh sees it: an alias must never read as an option.
  if (!alias || !is_ssh_alias(*alias)) co_return std::nullopt;
  auto run = co_await runner.run(ssh_config_command(*alias));
  // A dump cut at the size limit may lack its hostname line or hold only part of it, so it counts
  // as no answer.
  if (!run || !run->success || run->stdout_truncated) co_return std::nullopt;
  auto host = ssh_hostname(run->stdout_bytes);
  if (!host || !text::equals_ignoring_ascii_case(*host, github_host)) co_return std::nullopt;
  co_return full_name;
}

rt::Awaitable<std::optional<std::string>> repository_of_checkout(CommandRunner& runner, std::filesystem::path cwd) {
  auto inspection = co_await inspect_checkout(runner, cwd);
  if (inspection) {
    // "origin" is not tried here: a checkout on a named branch whose remote has no known URL gives
    // no answer. The fallback below serves only a failed inspection.
    if (!inspection->remote_url) co_return std::nullopt;
    co_return co_await github_repository_of_url(runner, *inspection->remote_url);
  }
  auto origin = co_await git_output(runner, cwd, git::git_args("remote", "get-url", "origin"));
  if (!origin) co_return std::nullopt;
  co_return co_await github_repository_of_url(runner, *origin);
}

rt::Awaitable<std::optional<std::string>> confirm_checkout_repository(SourceControl& source_control,
                                                                      std::filesystem::path cwd,
                                                                      std::string repository,
                                                                      std::optional<GitPin> pin) {
  if (!is_repository_name(repository)) co_return std::nullopt;
  // Lives in this coroutine's frame because the awaited git and ssh runs below refer to it.
  PinnedRunner runner(source_control.runner(), std::move(pin));
  auto remotes = co_await git_output(runner, cwd, git::git_args("remote"));
  if (!remotes) co_return std::nullopt;

  std::vector<std::string> candidates;
  for (const auto& remote : non_empty_lines(*remotes)) {
    // "--" keeps a remote named like an option a name.
    auto urls = co_await git_output(runner, cwd, git::git_args("remote", "get-url", "--all", "--", remote));
    // One unreadable remote does not end the search; the others may still match.
    if (!urls) continue;
    for (const auto& url : non_empty_lines(*urls)) {
      auto name = co_await github_repository_of_url(runner, url);
      if (!name) continue;
      // A direct match ends the search before any rename lookup, whichever remote it comes from.
      if (text::equals_ignoring_ascii_case(*name, repository)) co_return name;
      if (std::none_of(candidates.begin(), candidates.end(),
                       [&](const std::string& c) { return text::equals_ignoring_ascii_case(c, *name); }))
        candidates.push_back(std::move(*name));
    }
  }

  // Say the remote still names "old/app" and "new/app" was requested: "old/app" is looked up, and
  // an answer of "New/App" is returned in that spelling.
  for (const auto& candidate : candidates) {
    // Candidates come from URLs as written, so each is checked before it becomes a cache key and a
    // lookup.
    if (!is_repository_name(candidate)) continue;
    auto lookup = co_await rt::with_timeout(source_control.clock(), rename_lookup_limit,
                                            shared_lookup(source_control, text::ascii_lower(candidate)));
    // The three tests cover a wait that ran out, a lookup that failed and an answer that is not a
    // string; each moves on to the next candidate.
    if (!lookup || !*lookup || !(*lookup)->is_string()) continue;
    const auto& current = (*lookup)->as_string();
    if (!is_repository_name(current)) continue;
    if (text::equals_ignoring_ascii_case(current, repository)) co_return current;
  }
  co_return std::nullopt;
}

}  // namespace tessarin::engine::source_control
