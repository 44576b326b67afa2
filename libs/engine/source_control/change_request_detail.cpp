#include "engine/source_control/change_request_detail.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/strip_null_members.hpp"
#include "base/text/utf8.hpp"
#include "engine/source_control/github_records.hpp"
#include "engine/source_control/review_threads.hpp"

namespace tessarin::engine::source_control {

namespace {

using api::CiState;

std::unexpected<SourceControlError> failure(SourceControlErrorKind kind) {
  return std::unexpected(SourceControlError{kind});
}

std::string check_word(const api::ChangeRequestCheck& check) {
  for (const auto* word : {&check.conclusion, &check.state, &check.status}) {
    if (word->empty()) continue;
    std::string upper = *word;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
  }
  return {};
}

CommandRequest diff_command(const std::string& canonical) {
  return gh_command({"pr", "diff", canonical, "--color=never"});
}

CommandRequest view_command(const std::string& canonical, std::string_view fields) {
  return gh_command({"pr", "view", canonical, "--json", std::string(fields)});
}

bool refuses_base_oid(const RunResult& run) {
  return run && !run->success && run->stderr_bytes.find("Unknown JSON field: \"baseRefOid\"") != std::string::npos;
}

CommandRequest metadata_command(const PullRequestUrlPieces& pr) {
  return gh_command({"api", "graphql", "-f", "query=" + std::string(pull_request_metadata_query), "-f",
                     "owner=" + pr.owner, "-f", "name=" + pr.name, "-F", "number=" + pr.number});
}

}  // namespace

api::ChangeRequestCi summarize_change_request_checks(const std::vector<api::ChangeRequestCheck>& checks) {
  std::vector<std::string> words;
  for (const auto& c : checks) words.push_back(check_word(c));
  auto any = [&](auto predicate) { return std::any_of(words.begin(), words.end(), predicate); };
  CiState state = CiState::Skipped;
  if (words.empty()) state = CiState::NoChecks;
  else if (any([](const std::string& w) { return is_failing_check_state(w); })) state = CiState::Failed;
  else if (any([](const std::string& w) { return w != "SUCCESS" && w != "NEUTRAL" && w != "SKIPPED"; }))
    state = CiState::Pending;
  else if (any([](const std::string& w) { return w == "SUCCESS"; })) state = CiState::Passed;
  return api::ChangeRequestCi{{state}, checks.size()};
}

std::expected<api::ChangeRequestDetail, SourceControlError> read_pull_request_view(std::string_view stdout_bytes) {
  auto value = json::parse(stdout_bytes);
  if (!value) return failure(SourceControlErrorKind::Decode);
  const bool has_rollup = value->find("statusCheckRollup") != nullptr;
  json::strip_null_members(*value);
  auto detail = json::read_parsed<api::ChangeRequestDetail>(std::move(*value));
  if (!detail) return failure(SourceControlErrorKind::Decode);
  // The view gives none of these; a reply that names them is not trusted.
  detail->ci = {};
  detail->viewer_did_author.reset();
  detail->viewer_review_requested.reset();
  detail->review_threads.reset();
  detail->viewer_login.reset();
  if (has_rollup) detail->ci = summarize_change_request_checks(detail->status_check_rollup);
  return std::move(*detail);
}

bool is_full_commit_id(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void merge_pull_request_metadata(api::ChangeRequestDetail& detail, std::string_view stdout_bytes) {
  auto reply = json::parse(stdout_bytes);
  if (!reply) return;
  if (const auto* errors = reply->find("errors"); errors && errors->is_array() && !errors->as_array().empty()) return;
  const json::Value* data = reply->find("data");
  const json::Value* repository = data ? data->find("repository") : nullptr;
  const json::Value* pull_request = repository ? repository->find("pullRequest") : nullptr;
  auto metadata = json::read_parsed<GhPrMetadata>(pull_request ? *pull_request : json::Value());
  if (!metadata) return;
  auto rollup = read_ci_rollup(*metadata);
  if (!rollup) return;
  std::optional<std::string> viewer_login;
  if (const auto* login = data->find("viewer") ? data->find("viewer")->find("login") : nullptr;
      login && login->is_string())
    viewer_login = login->as_string();
  auto summary = summarize_pull_request_metadata(*metadata, *rollup);

  detail.viewer_login = std::move(viewer_login);
  std::optional<std::vector<api::ChangeRequestCheck>> checks;
  if (metadata->status_check_rollup) {
    if (!*rollup) checks.emplace();
    else if ((*rollup)->contexts.nodes) checks = checks_from_context_nodes(*(*rollup)->contexts.nodes);
  }
  if (summary.head_ref_oid != detail.head_ref_oid) {
    // The metadata describes another commit than the view.
    detail.status_check_rollup.clear();
    detail.ci = {};
    return;
  }
  detail.viewer_did_author = summary.viewer_did_author;
  detail.viewer_review_requested = summary.viewer_review_requested;
  if (checks) detail.status_check_rollup = std::move(*checks);
  else if (summary.ci.state != detail.ci.state) detail.status_check_rollup.clear();
  detail.ci = summary.ci;
}

json::Value diff_reply(std::string_view bytes) { return json::Value(text::decode_lossy(bytes)); }

rt::Awaitable<FetchResult> fetch_pull_request_detail(CommandRunner& runner, std::string url, bool diff) {
  auto canonical = canonical_change_request_url(url);
  if (!canonical) co_return std::unexpected(canonical.error());
  if (diff) {
    auto run = gh_outcome(co_await runner.run(diff_command(*canonical)));
    if (!run) co_return std::unexpected(run.error());
    co_return diff_reply(run->stdout_bytes);
  }
  auto viewed = co_await runner.run(view_command(*canonical, pull_request_view_fields));
  if (refuses_base_oid(viewed))
    viewed = co_await runner.run(view_command(*canonical, pull_request_view_fields_without_base_oid));
  auto view = gh_outcome(std::move(viewed));
  if (!view) co_return std::unexpected(view.error());
  auto detail = read_pull_request_view(view->stdout_bytes);
  if (!detail) co_return std::unexpected(detail.error());

  if (is_full_commit_id(detail->head_ref_oid)) {
    auto target = canonical_change_request_url(detail->url.empty() ? url : detail->url);
    auto pieces = target ? pull_request_url_pieces(*target) : std::nullopt;
    if (pieces) {
      auto run = gh_outcome(co_await runner.run(metadata_command(*pieces)));
      if (run) merge_pull_request_metadata(*detail, run->stdout_bytes);
    }
  }
  auto threads = co_await fetch_review_threads(runner, *canonical);
  if (threads) detail->review_threads = std::move(*threads);
  auto value = json::to_value_checked(*detail);
  if (!value) co_return std::unexpected(SourceControlError{SourceControlErrorKind::Decode});
  co_return std::move(*value);
}

}  // namespace tessarin::engine::source_control
