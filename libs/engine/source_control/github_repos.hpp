// The GitHub repositories that the user's GitHub connection reaches, for
// picking one to clone: read page by page (100 a page, at most 10 pages)
// from the installation endpoint of GitHub's REST API with the grant's
// token, then deduplicated and filtered by full name, newest push first.
//
// The grant comes from a `GithubGrantSource` (the credentials service of an
// engine that holds the vault's grants, through `GithubListing`); an engine
// without one asks the Cloud instead. A free coroutine;
// the pages are read one after another, nothing is retried.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/replies/lists.hpp"
#include "base/http/client.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::source_control {

struct GithubGrant {
  std::string access_token;
  // Whom git's credential store names for it.
  std::string username = "x-access-token";
  std::string host = "github.com";
};

enum class GrantFailureKind : std::uint8_t { NotConnected, VaultUnreachable };
struct GrantFailure {
  GrantFailureKind kind = GrantFailureKind::NotConnected;
  std::string text;  // the vault's error text (VaultUnreachable)
};

// Where the GitHub grant comes from. Calls may run concurrently.
class GithubGrantSource {
public:
  virtual ~GithubGrantSource() = default;
  virtual rt::Awaitable<std::expected<GithubGrant, GrantFailure>> fetch_github_grant() = 0;
  // Writes git's GitHub credentials from the grant; failures are the
  // source's own concern.
  virtual rt::Awaitable<void> write_git_credentials(const GithubGrant& grant) = 0;
  // Forgets the cached grant, so that the next fetch asks the vault again.
  virtual void drop_github_grant() = 0;
  // GitHub's REST API base address (a setting: https, or plain http to a
  // loopback host only, which the HTTP client enforces).
  virtual std::string github_api_base() const = 0;
};

// An engine's own listing: the grant source and the HTTP client its GitHub
// reads go through. The credentials service provides it; without it the
// listing is the Cloud's.
struct GithubListing {
  std::shared_ptr<GithubGrantSource> grants;
  std::shared_ptr<http::Client> http;
};

// The most pages read, and their size.
inline constexpr int github_repo_pages = 10;
inline constexpr std::size_t github_repo_page_size = 100;

// One element of GitHub's "repositories" array as a listed repository;
// none without a text "full_name".
std::optional<api::GithubRepo> github_repo_from_json(const json::Value& element);

// Deduplicated by full name in lower case (the first read stays), kept when
// that name holds the trimmed, lower-cased query, newest push first, then
// by full name; never pushed last.
std::vector<api::GithubRepo> filter_and_sort_repos(std::vector<api::GithubRepo> repos,
                                                   const std::optional<std::string>& query);

// The repositories, or the failure text the caller answers with.
rt::Awaitable<std::expected<std::vector<api::GithubRepo>, std::string>> list_github_repos(
    GithubGrantSource& grants, http::Client& client, std::optional<std::string> query);

}  // namespace tessarin::engine::source_control
