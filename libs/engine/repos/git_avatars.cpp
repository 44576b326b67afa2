/*
 * Finds avatar pictures for commit authors of a repository whose origin is on GitHub. A request is
 * turned into one page of GitHub's commit list; that page is fetched, its pictures are downloaded
 * into a cache folder, and an index from commit and email to file is filled. The answer is then
 * read from the index, and the reply form sends the files' content as base64. Claimed pages and
 * the index are shared between calls, each under its own mutex, and a page must be claimed before
 * it is fetched. Failures shorten the answer rather than raise an error.
 */
#include "engine/repos/git_avatars.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"
#include "base/env/environment.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/remote_url.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

// One element of GitHub's commit list, as far as avatars need it.
struct GitHubAvatarUser {
  std::string avatar_url;
};
TESSARIN_JSON_RECORD(GitHubAvatarUser, "GitHubAvatarUser", (avatar_url, "avatar_url", required));

struct GitHubCommitAuthor {
  std::string email;
};
TESSARIN_JSON_RECORD(GitHubCommitAuthor, "GitHubCommitAuthor", (email, "email", defaulted));

struct GitHubCommitMetadata {
  std::optional<GitHubCommitAuthor> author;
};
TESSARIN_JSON_RECORD(GitHubCommitMetadata, "GitHubCommitMetadata", (author, "author", optional));

// GitHub gives two authors: the outer one is the account, null when no account matches the commit,
// and the one inside commit is what git recorded. The picture comes from the first, the email from
// the second.
struct GitHubCommitAvatar {
  std::string sha;
  std::optional<GitHubAvatarUser> author;
  GitHubCommitMetadata commit;
};
TESSARIN_JSON_RECORD(GitHubCommitAvatar, "GitHubCommitAvatar", (sha, "sha", required), (author, "author", optional),
                     (commit, "commit", required));

namespace {

// Index entries, lookups and answer keys all go through this form; a key built otherwise would
// miss its entry.
std::string email_key(std::string_view email) { return text::ascii_lower(text::trim(email)); }

std::optional<std::string> env_token(const env::Environment& env) {
  // GITHUB_TOKEN wins when both are set, and an empty variable counts as unset.
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"})
    if (auto v = env.raw(name); v && !v->empty()) return *v;
  return std::nullopt;
}

// An empty file counts as missing, so it is downloaded again rather than served as a picture.
bool nonempty_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// One avatar: the file when it is there, else downloaded into place.
rt::Awaitable<std::optional<std::string>> download_avatar(std::shared_ptr<http::Client> client, std::string url,
                                                          std::filesystem::path file,
                                                          std::chrono::milliseconds timeout) {
  // Whether the file is there; nullopt when its folder cannot be made.
  auto look = [file]() -> std::optional<bool> {
    if (nonempty_file(file)) return true;
    if (!fs::create_private_folders(file.parent_path())) return std::nullopt;
    return false;
  };
  auto present = co_await rt::run_blocking(std::move(look));
  // The outer check is for a job the pool did not complete, the inner one for a folder that could
  // not be made.
  if (!present || !*present) co_return std::nullopt;
  if (**present) co_return file.string();
  http::Request request;
  request.url = std::move(url);
  request.timeout = timeout;
  request.max_body = avatar_max_bytes;
  auto response = co_await client->request(std::move(request));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  if (response->body.empty() || response->body.size() > avatar_max_bytes) co_return std::nullopt;
  auto store = [file, body = std::move(response->body)] {
    if (fs::write_file_atomic(file, body)) return true;
    // Another download of the same address may have put it there.
    return nonempty_file(file);
  };
  auto stored = co_await rt::run_blocking(std::move(store));
  if (stored && *stored) co_return file.string();
  co_return std::nullopt;
}

}  // namespace

// The size parameter joins an existing query or starts one: an address ending in "?v=4" becomes
// "?v=4&s=40", one without a query ends in "?s=40".
std::string sized_avatar_url(std::string_view url) {
  return std::string(url) + (url.find('?') != std::string_view::npos ? "&s=40" : "?s=40");
}

GitAvatars::GitAvatars(std::filesystem::path cache_dir, std::shared_ptr<http::Client> http, env::Environment env,
                       GitAvatarsOptions options)
    : cache_dir_(std::move(cache_dir)), http_(std::move(http)), options_(std::move(options)) {
  // The environment moves into the callback, which is asked again for each page fetched. A token
  // source given in the options is left as it is.
  if (!options_.token) options_.token = [env = std::move(env)] { return env_token(env); };
}

std::filesystem::path GitAvatars::avatar_file(std::string_view sized_url) const {
  // The name depends on the sized address alone, so authors, pages and repositories that share a
  // picture share one file. Half of the 64 hex digits are kept.
  return cache_dir_ / (bytes::sha256_hex(sized_url).substr(0, 32) + ".img");
}

// The caller must have put page_key into pages_ already. Without a client, or when the list cannot
// be fetched or parsed, the claim is given back so that a later call tries again; once the list is
// read the claim stays. The string parameters are references, so they must outlive the awaited
// call.
rt::Awaitable<void> GitAvatars::fetch_page(const std::string& owner, const std::string& name, std::uint64_t page,
                                           std::uint64_t per_page, const std::string& repo_key,
                                           const std::string& page_key) {
  auto unclaim = [&] {
    std::lock_guard lock(pages_mutex_);
    pages_.erase(page_key);
  };
  if (!http_) {
    unclaim();
    co_return;
  }
  http::Request request;
  request.url = options_.api_base + "/repos/" + owner + "/" + name + "/commits?per_page=" + std::to_string(per_page) +
                "&page=" + std::to_string(page);
  request.headers = {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"};
  request.bearer = options_.token();
  request.timeout = options_.timeout;
  request.max_body = 16 * 1024 * 1024;
  auto response = co_await http_->request(std::move(request));
  if (!response || response->status < 200 || response->status > 299) {
    unclaim();
    co_return;
  }
  auto commits = json::read<std::vector<GitHubCommitAvatar>>(std::string_view(response->body));
  if (!commits) {
    unclaim();
    co_return;
  }
  // Each distinct sized address once, with the commits that use it.
  std::vector<std::string> addresses;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> users;
  for (const auto& c : *commits) {
    // The address comes out of the response, so only those under the configured prefix are
    // requested. Commits without a GitHub account are passed over too.
    if (!c.author || !c.author->avatar_url.starts_with(options_.image_prefix)) continue;
    auto sized = sized_avatar_url(c.author->avatar_url);
    auto [it, fresh] = users.try_emplace(sized);
    if (fresh) addresses.push_back(sized);
    it->second.emplace_back(text::ascii_lower(c.sha), c.commit.author ? email_key(c.commit.author->email) : "");
  }
  auto ex = co_await boost::asio::this_coro::executor;
  std::map<std::string, std::string> files;
  // Downloads run in batches, and the next batch starts once the whole previous one is joined.
  // With a batch size of 4, ten addresses would go as 4, 4 and 2.
  for (std::size_t i = 0; i < addresses.size(); i += avatar_downloads_at_once) {
    std::vector<std::pair<std::string, rt::JoinHandle<std::optional<std::string>>>> running;
    for (std::size_t j = i; j < std::min(addresses.size(), i + avatar_downloads_at_once); ++j)
      running.emplace_back(addresses[j], rt::spawn(ex, download_avatar(http_, addresses[j], avatar_file(addresses[j]),
                                                                       options_.timeout)));
    for (auto& [address, handle] : running) {
      auto file = co_await handle.join();
      if (file && *file) files.emplace(address, std::move(**file));
    }
  }
  // Taken after the last co_await, so the mutex is not held while the coroutine is suspended, and
  // readers see the page's entries appear together.
  std::lock_guard lock(index_mutex_);
  for (const auto& [address, file] : files)
    for (const auto& [sha, email] : users[address]) {
      index_[repo_key + "|sha|" + sha] = file;
      // An email may come with several pictures; the entry written last stays, while the commit
      // entries remain exact.
      if (!email.empty()) index_[repo_key + "|email|" + email] = file;
    }
}

rt::Awaitable<std::map<std::string, std::string>> GitAvatars::resolve(const RepoContext& context,
                                                                      api::ResolveGitAvatarsParams params,
                                                                      api::DoorFindings found) {
  std::map<std::string, std::string> answer;
  if (params.authors.size() > avatar_authors_limit) params.authors.resize(avatar_authors_limit);
  auto pinned = co_await pinned_checkout(context, params.cwd, found);
  if (!pinned) co_return answer;
  auto origin = co_await git::git(pinned->checkout.root, git::git_args("remote", "get-url", "origin"), pinned->options);
  if (!origin) co_return answer;
  auto remote = parse_github_remote(*origin);
  if (!remote) co_return answer;
  // GitHub ignores case in owner and repository names, so differently spelled origins share one
  // key.
  const auto repo_key = text::ascii_lower(remote->owner + "/" + remote->name);
  // A limit of 0 becomes 1, which also keeps the division below defined; 100 is the most GitHub
  // lists on a page.
  const std::uint64_t per_page = params.limit == 0 ? 1 : std::min<std::uint64_t>(params.limit, 100);
  // GitHub counts pages from 1. Cursor 60 with limit 30 gives page 3; cursor 45 gives page 2, the
  // page that holds it.
  const std::uint64_t page = params.cursor / per_page + 1;
  // The page size is part of the key because page 2 of 30 and page 2 of 50 cover different
  // commits.
  const auto page_key = repo_key + "|" + std::to_string(page) + "|" + std::to_string(per_page);
  bool claimed = false;
  {
    std::lock_guard lock(pages_mutex_);
    // Only the call that inserts the key fetches. Others do not wait for it and answer from what
    // the index holds by then.
    claimed = pages_.insert(page_key).second;
  }
  if (claimed) co_await fetch_page(remote->owner, remote->name, page, per_page, repo_key, page_key);
  std::lock_guard lock(index_mutex_);
  for (const auto& author : params.authors) {
    auto it = index_.find(repo_key + "|sha|" + text::ascii_lower(author.sha));
    // The commit is the exact match; the email lets an author known from another commit of this
    // repository be answered too.
    if (it == index_.end()) it = index_.find(repo_key + "|email|" + email_key(author.email));
    if (it != index_.end()) answer[email_key(author.email)] = it->second;
  }
  co_return answer;
}

rt::Awaitable<json::Value> GitAvatars::reply(const RepoContext& context, api::ResolveGitAvatarsParams params,
                                             api::DoorFindings found) {
  // The index holds paths, not content, so a file that can no longer be read drops its author from
  // the reply. If the pool does not complete the job, the reply is an empty object.
  auto files = co_await resolve(context, std::move(params), std::move(found));
  auto job = [files = std::move(files)] {
    json::Object out;
    for (const auto& [email, file] : files)
      if (auto bytes = fs::read_file(file)) out.set(email, json::Value(bytes::base64_encode(*bytes)));
    return json::Value(std::move(out));
  };
  auto value = co_await rt::run_blocking(std::move(job));
  co_return value ? std::move(*value) : json::Value(json::Object{});
}

}  // namespace tessarin::engine::repos
