/*
 * Cuts git remote addresses into host, owner and repository name by plain string work.
 * parse_git_remote takes URL and scp-like forms and gets the host through remote_host, while
 * parse_github_remote first matches a fixed prefix and then checks the characters. Both rely on
 * two_parts, so a path that is not exactly owner/name gives nothing. The helpers pass views into
 * the caller's text; owner and name are copied out when the result is built.
 */
#include "engine/repos/remote_url.hpp"

#include <array>

#include "base/text/unicode.hpp"

namespace tessarin::engine::repos {

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Exactly two non-empty parts split at "/".
std::optional<std::pair<std::string_view, std::string_view>> two_parts(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto first = path.substr(0, slash);
  auto second = path.substr(slash + 1);
  // Since the first slash splits, a deeper path shows as a slash left in `second`: "a/b/c" gives
  // "a" and "b/c" and is refused.
  if (first.empty() || second.empty() || second.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{first, second};
}

std::string_view without_git_suffix(std::string_view name) {
  if (name.ends_with(".git")) name.remove_suffix(4);
  return name;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_of(std::string_view text, std::string_view extra) {
  for (char c : text)
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

std::optional<std::string> remote_host(std::string_view authority) {
  if (auto at = authority.find('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

std::optional<GitRemote> parse_git_remote(std::string_view url) {
  auto text = text::trim(url);
  if (text::find_white_space(text) != std::string_view::npos) return std::nullopt;
  std::optional<std::string> host;
  std::string_view path;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    auto scheme = text::ascii_lower(text.substr(0, sep));
    // The scheme was lowered above, so "HTTPS" passes here, unlike in parse_github_remote.
    if (scheme != "ssh" && scheme != "http" && scheme != "https") return std::nullopt;
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    host = remote_host(rest.substr(0, slash));
    path = rest.substr(slash + 1);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto before = text.substr(0, colon);
    path = text.substr(colon + 1);
    // Keeps local paths from passing as scp-like: "./a:b" has a slash before the colon, "C:/work"
    // one right after it.
    if (before.find('/') != std::string_view::npos || path.starts_with('/')) return std::nullopt;
    host = remote_host(before);
  }
  if (!host) return std::nullopt;
  // Slashes must go before the suffix: "team/app.git/" ends in ".git" only once the last "/" is
  // cut.
  auto parts = two_parts(without_trailing_slashes(path));
  if (!parts) return std::nullopt;
  auto name = without_git_suffix(parts->second);
  // A second part of just ".git" is non-empty for two_parts but empty without its suffix.
  if (name.empty()) return std::nullopt;
  return GitRemote{text::ascii_lower(*host), std::string(parts->first), std::string(name)};
}

std::optional<GithubRemote> parse_github_remote(std::string_view url) {
  auto text = text::trim(url);
  const std::string host(github_host);
  // Each prefix ends in "/" or ":", so a longer host name that merely starts the same does not
  // match.
  const std::array<std::string, 4> prefixes = {"https://" + host + "/", "http://" + host + "/",
                                               "ssh://git@" + host + "/", "git@" + host + ":"};
  bool matched = false;
  for (const auto& prefix : prefixes) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  auto parts = two_parts(without_git_suffix(without_trailing_slashes(text)));
  if (!parts) return std::nullopt;
  // all_of is true for empty text, which two_parts has already ruled out.
  if (!all_of(parts->first, "_-") || !all_of(parts->second, "-._")) return std::nullopt;
  return GithubRemote{std::string(parts->first), std::string(parts->second)};
}

}  // namespace tessarin::engine::repos
