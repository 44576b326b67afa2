// Names from a git remote URL as git prints it for "remote get-url": host,
// owner and repository name of any ssh, http(s) or scp-like remote, and
// owner and repository name of a remote on GitHub's public host.
//
// Pure functions; they touch neither the network nor the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::engine::repos {

// GitHub's public web host.
inline constexpr std::string_view github_host = "github.com";

struct GitRemote {
  std::string host;   // ASCII lower case
  std::string owner;  // as written
  std::string name;   // as written, without one trailing ".git"
  friend bool operator==(const GitRemote&, const GitRemote&) = default;
};

struct GithubRemote {
  std::string owner;
  std::string name;
  friend bool operator==(const GithubRemote&, const GithubRemote&) = default;
};

// ssh://, http:// and https:// URLs and scp-like "host:owner/name"
// addresses whose path is exactly owner and name; none otherwise (other
// schemes, local paths, deeper paths, white space inside).
std::optional<GitRemote> parse_git_remote(std::string_view url);

// The four prefixes of GitHub's https, http, ssh and scp-like addresses
// (letter case matters), then owner/name of GitHub's allowed characters.
std::optional<GithubRemote> parse_github_remote(std::string_view url);

// The host of a URL's authority or of the part of an scp-like address before
// its ":": without a user ("...@") and a port; none when empty.
std::optional<std::string> remote_host(std::string_view authority);

}  // namespace tessarin::engine::repos
