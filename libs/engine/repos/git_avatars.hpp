// ResolveGitAvatars: the pictures of the authors of a page of a
// repository's history. The repository is found on GitHub through its
// "origin" remote; the matching page of GitHub's commit list is read once
// per engine run, each author's avatar image is downloaded once into
// cache/git-avatars in the data folder (at most 2 MiB, at most 8 at a
// time), and the answer maps each author's e-mail (trimmed, lower case) to
// the image as base64.
//
// The avatar index and the set of fetched pages live as long as the service
// and are shared by all requests, each behind its own lock, held only for
// one insert, remove or lookup pass, never across a network call (the
// engine's HTTP client) or file work (which runs on blocking threads).
// Nothing here fails a request: a failure only gives fewer pictures, and a
// failed page is retried later.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "api/methods/door_findings.hpp"
#include "api/repos/repo_params.hpp"
#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos {

inline constexpr std::size_t avatar_max_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t avatar_authors_limit = 200;
inline constexpr std::size_t avatar_downloads_at_once = 8;

struct GitAvatarsOptions {
  // GitHub's REST API.
  std::string api_base = "https://api.github.com";
  // Avatar addresses are downloaded only when they begin with this.
  std::string image_prefix = "https://";
  // The token sent to the API: GITHUB_TOKEN, else GH_TOKEN (each only when
  // not empty), read at each page fetch; none sends no authorisation.
  std::function<std::optional<std::string>()> token;
  std::chrono::milliseconds timeout{20'000};
};

// The sized address of an avatar: "&s=40" after a query, else "?s=40".
std::string sized_avatar_url(std::string_view url);

class GitAvatars {
public:
  // Avatar files go to `cache_dir` (cache/git-avatars in the data folder);
  // pages and pictures come through `http` (none answers without network);
  // without a token source of its own the token is read from `env`.
  GitAvatars(std::filesystem::path cache_dir, std::shared_ptr<http::Client> http, env::Environment env,
             GitAvatarsOptions options = {});

  // E-mail (trimmed, lower case) to the avatar file of every author whose
  // picture is known once this request's page is in. The origin is read in
  // the checkout `cwd` names as the bound check read it (`found`), or as
  // read now, with git pinned to it.
  rt::Awaitable<std::map<std::string, std::string>> resolve(const RepoContext& context,
                                                            api::ResolveGitAvatarsParams params,
                                                            api::DoorFindings found = {});

  // resolve, then each file read and written as standard base64; a file
  // that cannot be read is left out.
  rt::Awaitable<json::Value> reply(const RepoContext& context, api::ResolveGitAvatarsParams params,
                                   api::DoorFindings found = {});

  // The avatar file of a sized address.
  std::filesystem::path avatar_file(std::string_view sized_url) const;

private:
  rt::Awaitable<void> fetch_page(const std::string& owner, const std::string& name, std::uint64_t page,
                                 std::uint64_t per_page, const std::string& repo_key, const std::string& page_key);

  std::filesystem::path cache_dir_;
  std::shared_ptr<http::Client> http_;
  GitAvatarsOptions options_;
  std::mutex index_mutex_;
  std::unordered_map<std::string, std::string> index_;  // "<repo>|sha|<sha>" / "<repo>|email|<email>" -> file
  std::mutex pages_mutex_;
  std::unordered_set<std::string> pages_;  // "<repo>|<page>|<per page>"
};

}  // namespace tessarin::engine::repos
