/*
 * Lists the repositories a grant reaches, in a fixed order: fetch the grant, write git's
 * credentials, read the pages one by one, then deduplicate, filter and sort. The query is applied
 * only after the last page, so it never shortens the reading. A rejected token or a failed page
 * ends the listing with an error text and discards the pages already read.
 */
#include "engine/source_control/github_repos.hpp"

#include <algorithm>
#include <set>

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "engine/source_control/gh_requests.hpp"
#include "engine/source_control/github_rest.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::engine::source_control {

namespace {

constexpr std::string_view not_connected =
    "github_not_connected: GitHub isn't connected for this device \u2014 connect it in Settings \u2192 Cloud";
constexpr std::string_view token_rejected =
    "GitHub rejected this device's token \u2014 reconnect GitHub in Settings \u2192 Cloud";

// The path added later starts with its own slash, so "base//" becomes "base" to keep a double
// slash out of the address.
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

// Only the full name is required. The other members are optional, and one that is missing or of
// the wrong type falls back instead of losing the repository.
std::optional<api::GithubRepo> github_repo_from_json(const json::Value& element) {
  const auto* full_name = json::string_member(element, "full_name");
  if (!full_name) return std::nullopt;
  api::GithubRepo repo;
  repo.full_name = *full_name;
  const auto* clone_url = json::string_member(element, "clone_url");
  repo.clone_url = clone_url ? *clone_url : "https://" + std::string(github_host) + "/" + *full_name + ".git";
  const auto* default_branch = json::string_member(element, "default_branch");
  repo.default_branch = default_branch ? *default_branch : "main";
  const auto* is_private = element.find("private");
  repo.is_private = is_private && is_private->is_bool() && is_private->as_bool();
  // A description of whitespace alone counts as none; any other is kept untrimmed.
  if (const auto* description = json::string_member(element, "description"); description && !text::trim(*description).empty())
    repo.description = *description;
  // A missing or unreadable time leaves the field's default; the sort takes 0 as never pushed.
  if (const auto* pushed = json::string_member(element, "pushed_at"))
    if (auto at = proto::parse_utc_time(*pushed)) repo.pushed_at = to_ms(at->at);
  return repo;
}

std::vector<api::GithubRepo> filter_and_sort_repos(std::vector<api::GithubRepo> repos,
                                                   const std::optional<std::string>& query) {
  // A missing or blank query gives an empty needle, which keeps everything.
  const auto needle = query ? text::lower_full(text::trim(*query)) : std::string();
  std::set<std::string> seen;
  std::vector<api::GithubRepo> kept;
  for (auto& repo : repos) {
    auto key = text::lower_full(repo.full_name);
    // The key ignores case, so "Octo/App" after "octo/app" is dropped.
    if (!seen.insert(key).second) continue;
    if (!needle.empty() && key.find(needle) == std::string::npos) continue;
    kept.push_back(std::move(repo));
  }
  // Push times 500, 0 and 900 come out as 900, 500, 0. Equal times fall back to the full name
  // compared byte by byte, so upper-case letters come before lower-case ones.
  std::stable_sort(kept.begin(), kept.end(), [](const api::GithubRepo& a, const api::GithubRepo& b) {
    if ((a.pushed_at == 0) != (b.pushed_at == 0)) return b.pushed_at == 0;
    if (a.pushed_at != b.pushed_at) return a.pushed_at > b.pushed_at;
    return a.full_name < b.full_name;
  });
  return kept;
}

// The coroutine holds grants and client by reference, so both must outlive it; the query is its
// own copy.
rt::Awaitable<std::expected<std::vector<api::GithubRepo>, std::string>> list_github_repos(
    GithubGrantSource& grants, http::Client& client, std::optional<std::string> query) {
  auto grant = co_await grants.fetch_github_grant();
  if (!grant) {
    if (grant.error().kind == GrantFailureKind::NotConnected) co_return std::unexpected(std::string(not_connected));
    co_return std::unexpected("Couldn't reach the credential vault: " + grant.error().text);
  }
  co_await grants.write_git_credentials(*grant);
  // The page size written here must equal github_repo_page_size: if GitHub sent fewer per page,
  // the short-page test below would stop after the first page.
  const auto address = without_trailing_slashes(grants.github_api_base()) + "/installation/repositories?per_page=100";

  std::vector<api::GithubRepo> repos;
  for (int page = 1; page <= github_repo_pages; ++page) {
    auto url = address + "&page=" + std::to_string(page);
    auto read = co_await github_get_json(client, std::move(url), grant->access_token);
    if (std::holds_alternative<GithubUnauthorized>(read)) {
      // Dropped before returning, so that the next listing does not start with the rejected token
      // again.
      grants.drop_github_grant();
      co_return std::unexpected(std::string(token_rejected));
    }
    if (const auto* failed = std::get_if<GithubReadFailed>(&read)) co_return std::unexpected(failed->text);
    const auto* listed = std::get<json::Value>(read).find("repositories");
    // A reply without the array ends the reading; what earlier pages gave is still returned.
    if (!listed || !listed->is_array()) break;
    for (const auto& element : listed->as_array())
      if (auto repo = github_repo_from_json(element)) repos.push_back(std::move(*repo));
    // A short page is the last one: 250 repositories take pages of 100, 100 and 50, while exactly
    // 200 need a third, empty page. The raw array is measured, so elements skipped for lack of a
    // name do not end the reading early.
    if (listed->as_array().size() < github_repo_page_size) break;
  }
  co_return filter_and_sort_repos(std::move(repos), query);
}

}  // namespace tessarin::engine::source_control
