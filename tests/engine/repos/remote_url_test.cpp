/*
 * Checks how the text of a git remote becomes a host, an owner and a repository name. Each row of
 * the table goes through both parse_git_remote and parse_github_remote, so it shows side by side
 * where the two agree and where GitHub's narrower rules refuse what the general parser takes. A
 * second test covers remote_host, which gets only the part with user, host and port.
 */
#include "engine/repos/remote_url.hpp"

#include <gtest/gtest.h>

namespace tessarin::engine::repos {
namespace {

// No value means the parser refuses the URL. Where a row has a GitHub result, the general one
// names the same owner and repository; the reverse need not hold.
struct RemoteCase {
  const char* url;
  std::optional<GitRemote> any;
  std::optional<GithubRemote> github;
};

TEST(RemoteUrl, ParsesRemotesOfAnyHostAndOfGithub) {
  // The path must have two non-empty parts. One trailing ".git" is cut, not more: "widget.git.git"
  // gives "widget.git", while ".git" alone leaves no name and is refused.
  const RemoteCase cases[] = {
      {"https://github.com/acme/widget.git", GitRemote{"github.com", "acme", "widget"}, GithubRemote{"acme", "widget"}},
      {"git@github.com:Acme/Widget.git", GitRemote{"github.com", "Acme", "Widget"}, GithubRemote{"Acme", "Widget"}},
      {"ssh://git@github.com/acme/widget", GitRemote{"github.com", "acme", "widget"}, GithubRemote{"acme", "widget"}},
      {"http://github.com/acme/widget/", GitRemote{"github.com", "acme", "widget"}, GithubRemote{"acme", "widget"}},
      // Around white space is trimmed; inside it refuses.
      {"  https://github.com/acme/widget  \n", GitRemote{"github.com", "acme", "widget"},
       GithubRemote{"acme", "widget"}},
      {"https://github.com/acme/wid get", std::nullopt, std::nullopt},
      // A group, a subgroup and a repository.
      {"https://gitlab.com/group/sub/repo.git", std::nullopt, std::nullopt},
      // User and port dropped, host lowered; GitHub's prefixes are case-sensitive.
      {"SSH://git@GitHub.COM:22/acme/widget.git", GitRemote{"github.com", "acme", "widget"}, std::nullopt},
      {"ssh://deploy@git.example.org:2222/team/tool.git", GitRemote{"git.example.org", "team", "tool"},
       std::nullopt},
      {"git://github.com/acme/widget.git", std::nullopt, std::nullopt},
      {"file:///srv/acme/widget.git", std::nullopt, std::nullopt},
      {"://github.com/acme/widget", std::nullopt, std::nullopt},
      {"/srv/repos/widget", std::nullopt, std::nullopt},
      {"C:\\repos\\widget", std::nullopt, std::nullopt},
      {"git@example.com:/acme/widget.git", std::nullopt, std::nullopt},
      {"host/x:acme/widget", std::nullopt, std::nullopt},
      {"https://github.com/acme/widget.git.git", GitRemote{"github.com", "acme", "widget.git"},
       GithubRemote{"acme", "widget.git"}},
      {"https://github.com/acme/.git", std::nullopt, std::nullopt},
      {"https://github.com//widget", std::nullopt, std::nullopt},
      {"https://github.com", std::nullopt, std::nullopt},
      {"https://@/acme/widget", std::nullopt, std::nullopt},
      // An owner with "." is fine for any host, not for GitHub.
      {"https://github.com/ac.me/widget", GitRemote{"github.com", "ac.me", "widget"}, std::nullopt},
      {"git@github.com:acme/wid+get.git", GitRemote{"github.com", "acme", "wid+get"}, std::nullopt},
      {"git@github.com:acme_1/w-i.d_get", GitRemote{"github.com", "acme_1", "w-i.d_get"},
       GithubRemote{"acme_1", "w-i.d_get"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_git_remote(c.url), c.any) << c.url;
    EXPECT_EQ(parse_github_remote(c.url), c.github) << c.url;
  }
}

TEST(RemoteUrl, HostDropsUserAndPortAndKeepsCase) {
  // The case stays as given here, while parse_git_remote answers "github.com" for "GitHub.COM:22".
  EXPECT_EQ(remote_host("git@Example.com:22"), "Example.com");
  EXPECT_EQ(remote_host("example.com"), "example.com");
  // A user or a port with no host beside it gives no value, not an empty string.
  EXPECT_EQ(remote_host("user@"), std::nullopt);
  EXPECT_EQ(remote_host(":22"), std::nullopt);
}

}  // namespace
}  // namespace tessarin::engine::repos
