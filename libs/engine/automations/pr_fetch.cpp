#include "engine/automations/pr_fetch.hpp"

#include <algorithm>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "engine/automations/proc_runner.hpp"

namespace tessarin::engine::automations {
namespace {

const json::Array& nodes_at(const json::Value& v, std::string_view key) {
  static const json::Array empty;
  const json::Value& nodes = json::member_or_null(json::member_or_null(v, key), "nodes");
  return nodes.is_array() ? nodes.as_array() : empty;
}

PrComment comment_of(const json::Value& node) {
  PrComment c{.id = json::string_member_or_empty(node, "id"),
              .author = json::string_member_or_empty(json::member_or_null(node, "author"), "login"),
              .association = json::string_member_or_empty(node, "authorAssociation"),
              .body = json::string_member_or_empty(node, "body")};
  if (json::member_or_null(node, "state").is_string()) c.state = json::string_member_or_empty(node, "state");
  return c;
}

std::int64_t suite_id_of(const json::Value& suite) {
  const json::Value& id = json::member_or_null(suite, "databaseId");
  if (id.kind() == json::Kind::Int) return id.as_int();
  if (id.kind() == json::Kind::UInt && id.as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id.as_uint());
  return 0;
}

std::optional<Ci> ci_of(const json::Value& node) {
  const json::Array& commits = nodes_at(node, "commits");
  if (commits.empty()) return std::nullopt;
  const json::Value& commit = json::member_or_null(commits.front(), "commit");
  const json::Array& suites = nodes_at(commit, "checkSuites");
  if (suites.empty()) return std::nullopt;
  std::int64_t largest = 0;
  bool pending = false;
  std::vector<std::string> failing;
  std::vector<std::int64_t> failing_ids;
  static constexpr std::string_view failures[] = {"FAILURE", "TIMED_OUT", "CANCELLED", "STARTUP_FAILURE",
                                                  "ACTION_REQUIRED"};
  for (const json::Value& suite : suites) {
    const std::int64_t id = suite_id_of(suite);
    largest = std::max(largest, id);
    const std::string status = json::string_member_or_empty(suite, "status");
    if (status != "COMPLETED" && status != "QUEUED") pending = true;
    const std::string conclusion = json::string_member_or_empty(suite, "conclusion");
    if (status == "COMPLETED" && std::find(std::begin(failures), std::end(failures), conclusion) != std::end(failures)) {
      failing.push_back(json::string_member_or_empty(json::member_or_null(suite, "app"), "slug"));
      failing_ids.push_back(id);
    }
  }
  std::sort(failing.begin(), failing.end());
  failing.erase(std::unique(failing.begin(), failing.end()), failing.end());
  std::sort(failing_ids.begin(), failing_ids.end());
  Ci ci{.head_sha = json::string_member_or_empty(commit, "oid")};
  ci.state = pending ? CiState::Pending : !failing.empty() ? CiState::Failed : CiState::Passed;
  ci.suite_id = std::to_string(failing_ids.empty() ? largest : failing_ids.front());
  ci.failing = std::move(failing);
  return ci;
}

std::optional<PullRequest> pull_of(const json::Value& node) {
  const json::Value& number = json::member_or_null(node, "number");
  if (number.kind() != json::Kind::UInt) return std::nullopt;
  PullRequest pr{.number = number.as_uint(),
                 .title = json::string_member_or_empty(node, "title"),
                 .body = json::string_member_or_empty(node, "body"),
                 .url = json::string_member_or_empty(node, "url"),
                 .author = json::string_member_or_empty(json::member_or_null(node, "author"), "login"),
                 .author_association = json::string_member_or_empty(node, "authorAssociation"),
                 .base = json::string_member_or_empty(node, "baseRefName"),
                 .head = json::string_member_or_empty(node, "headRefName"),
                 .head_sha = json::string_member_or_empty(node, "headRefOid")};
  for (const json::Value& label : nodes_at(node, "labels")) pr.labels.push_back(json::string_member_or_empty(label, "name"));
  pr.draft = json::bool_member(node, "isDraft").value_or(false);
  pr.merged = json::bool_member(node, "merged").value_or(false);
  pr.open = json::string_member_or_empty(node, "state") == "OPEN";
  if (json::member_or_null(json::member_or_null(node, "mergeCommit"), "oid").is_string()) pr.merge_sha = json::string_member_or_empty(json::member_or_null(node, "mergeCommit"), "oid");
  for (const json::Value& request : nodes_at(node, "reviewRequests")) {
    const json::Value& reviewer = json::member_or_null(request, "requestedReviewer");
    if (json::member_or_null(reviewer, "login").is_string()) pr.review_requests.push_back(json::string_member_or_empty(reviewer, "login"));
    else if (json::member_or_null(reviewer, "slug").is_string()) pr.review_requests.push_back(json::string_member_or_empty(reviewer, "slug"));
  }
  std::sort(pr.review_requests.begin(), pr.review_requests.end());
  for (const json::Value& review : nodes_at(node, "reviews")) pr.reviews.push_back(comment_of(review));
  for (const json::Value& comment : nodes_at(node, "comments")) pr.comments.push_back(comment_of(comment));
  for (const json::Value& thread : nodes_at(node, "reviewThreads"))
    for (const json::Value& comment : nodes_at(thread, "comments")) pr.review_comments.push_back(comment_of(comment));
  pr.ci = ci_of(node);
  return pr;
}

// Built outside the coroutines: GCC 12 mishandles braced lists of texts in one.
ProcRequest gh_request(std::vector<std::string> args, std::chrono::seconds limit, const rt::Clock& clock,
                       const env::Environment& env) {
  return ProcRequest{.program = "gh",
                     .args = std::move(args),
                     .env = {{"GH_PROMPT_DISABLED", "1"}},
                     .label = "gh",
                     .limit = limit,
                     .clock = clock,
                     .base_env = env};
}

std::vector<std::string> graphql_args(const std::string& owner, const std::string& name) {
  return {"api", "graphql", "-f", "query=" + pull_requests_query(), "-F", "owner=" + owner, "-F", "name=" + name};
}

std::vector<std::string> user_args() { return {"api", "user", "--jq", ".login"}; }

}  // namespace

std::optional<std::pair<std::string, std::string>> split_repo(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view name = repo.substr(slash + 1);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(repo.substr(0, slash)), std::string(name)};
}

std::string pull_requests_query() {
  static constexpr std::string_view selection[] = {
      "number title body url isDraft merged state",
      "mergeCommit { oid }",
      "authorAssociation author { login }",
      "baseRefName headRefName headRefOid",
      "labels(first: 30) { nodes { name } }",
      "reviewRequests(first: 20) { nodes { requestedReviewer { ... on User { login } ... on Team { slug } } } }",
      "reviews(last: 20) { nodes { id author { login } authorAssociation state body } }",
      "comments(last: 30) { nodes { id author { login } authorAssociation body } }",
      "reviewThreads(last: 20) { nodes { comments(last: 10) { nodes { id author { login } authorAssociation body } } } }",
      "commits(last: 1) { nodes { commit { oid checkSuites(first: 30) { nodes { databaseId status conclusion app { slug } } } } } }",
  };
  std::string fields;
  for (std::string_view line : selection) fields += (fields.empty() ? "" : "\n  ") + std::string(line);
  const std::string indent(11, ' ');
  return "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) {\n" + indent +
         "open: pullRequests(first: 40, states: [OPEN], orderBy: {field: UPDATED_AT, direction: DESC}) { nodes { " +
         fields + " } }\n" + indent +
         "merged: pullRequests(first: 10, states: [MERGED], orderBy: {field: UPDATED_AT, direction: DESC}) { nodes { " +
         fields + " } }\n" + std::string(9, ' ') + "} }";
}

Result<PullRequestMap> decode_pull_requests(const json::Value& reply) {
  const json::Value& errors = json::member_or_null(reply, "errors");
  if (errors.is_array() && !errors.as_array().empty()) {
    const json::Value& message = json::member_or_null(errors.as_array().front(), "message");
    return fail(message.is_string() ? message.as_string() : std::string("GitHub error"));
  }
  const json::Value& repository = json::member_or_null(json::member_or_null(reply, "data"), "repository");
  if (!repository.is_object()) return fail("repository not found");
  PullRequestMap out;
  for (std::string_view alias : {"open", "merged"})
    for (const json::Value& node : nodes_at(repository, alias))
      if (std::optional<PullRequest> pr = pull_of(node)) out.insert_or_assign(pr->number, std::move(*pr));
  return out;
}

rt::Awaitable<std::optional<std::string>> viewer_login(const rt::Clock& clock, env::Environment env) {
  ProcRequest request = gh_request(user_args(), std::chrono::seconds{20}, clock, env);
  auto out = co_await proc_output(std::move(request));
  if (!out) co_return std::nullopt;
  const std::string login(text::trim(*out));
  if (login.empty()) co_return std::nullopt;
  co_return login;
}

rt::Awaitable<Result<PullRequestMap>> fetch_pull_requests(std::string repo, const rt::Clock& clock,
                                                          env::Environment env) {
  const auto parts = split_repo(repo);
  if (!parts) co_return fail(repo + " is not owner/name");
  ProcRequest request = gh_request(graphql_args(parts->first, parts->second), std::chrono::seconds{60}, clock, env);
  auto out = co_await proc_output(std::move(request));
  if (!out) co_return fail(std::move(out.error()));
  auto reply = json::parse(*out);
  if (!reply) co_return fail("unreadable gh reply: " + reply.error().message());
  co_return decode_pull_requests(*reply);
}

}  // namespace tessarin::engine::automations
