/*
 * Turns the pull-request metadata of a GraphQL reply into a CI state, viewer flags and a list of
 * checks. The rollup is read first with read_ci_rollup, then handed to
 * summarize_pull_request_metadata together with the same metadata, because only the two together
 * tell an absent rollup from a null one. A rollup that does not read is an error for the caller,
 * not an unknown state. Context nodes are read more leniently, member by member.
 */
#include "engine/source_control/github_records.hpp"

#include <algorithm>
#include <limits>

#include "base/json/codec.hpp"

namespace tessarin::engine::source_control {

namespace {

using api::CiState;

bool is_one_of(std::string_view state, std::initializer_list<std::string_view> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// Compares before adding, because an unsigned sum would wrap: the largest value plus 1 stays the
// largest value instead of becoming 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool any_failed(const std::optional<std::vector<GhCiStateCount>>& counts) {
  if (!counts) return false;
  return std::any_of(counts->begin(), counts->end(), [](const GhCiStateCount& c) {
    // A failing state listed with a count of 0 does not count as a failure.
    return c.count > 0 && is_failing_check_state(c.state);
  });
}

// Later steps override earlier ones: first the rollup's own state text, then the refinements of
// SUCCESS, then failing counts, and last the commit comparison. Changing the order changes the
// result. A state text not listed here stays Unknown.
api::ChangeRequestCi summarize_ci(const GhPrMetadata& metadata, const std::optional<GhCiRollup>& rollup) {
  if (!metadata.status_check_rollup) return {{CiState::Unknown}, 0};
  // The member was present but gave no rollup, so it was null: GitHub reports no checks.
  if (!rollup) return {{CiState::NoChecks}, 0};
  const auto total = rollup->contexts.total_count;
  CiState state = CiState::Unknown;
  const auto& s = rollup->state;
  if (s == "SUCCESS") state = CiState::Passed;
  else if (s == "FAILURE" || s == "ERROR") state = CiState::Failed;
  else if (s == "PENDING" || s == "EXPECTED") state = CiState::Pending;
  if (s == "SUCCESS") {
    if (total == 0) {
      state = CiState::NoChecks;
    } else if (const auto& runs = rollup->contexts.check_run_counts_by_state) {
      // Success made up only of neutral or skipped runs shows as Skipped. With a total of 3,
      // NEUTRAL 1 and SKIPPED 2 add up to 3 and give Skipped; with a total of 4 the state stays
      // Passed.
      std::uint64_t neutral = 0;
      for (const auto& c : *runs)
        if (c.state == "NEUTRAL" || c.state == "SKIPPED") neutral = saturating_add(neutral, c.count);
      if (neutral != 0 && neutral == total) state = CiState::Skipped;
    }
  }
  // One failing count is enough to show Failed, even while the rollup still says PENDING or
  // SUCCESS.
  if (any_failed(rollup->contexts.check_run_counts_by_state) ||
      any_failed(rollup->contexts.status_context_counts_by_state))
    state = CiState::Failed;
  // A rollup for a commit other than the head says nothing about the head, so this comes last and
  // overrides even Failed. An unknown head counts as different; a rollup without a commit is taken
  // as it is. The total is kept either way.
  if (rollup->commit && (!metadata.head_ref_oid || rollup->commit->oid != *metadata.head_ref_oid))
    state = CiState::Unknown;
  return {{state}, total};
}

std::optional<bool> review_requested(const GhPrMetadata& metadata) {
  if (!metadata.review_requests) return std::nullopt;
  // Three answers: true on a match, false when the complete list has none, and none when the list
  // is absent or goes on to another page. A match on this page is enough for true, whatever
  // further pages hold.
  std::optional<bool> requested = false;
  if (metadata.review_requests->page_info.has_next_page) requested = std::nullopt;
  if (const auto& mine = metadata.viewer_latest_review_request) {
    const auto& nodes = metadata.review_requests->nodes;
    if (std::any_of(nodes.begin(), nodes.end(), [&](const auto& node) { return node && node->id == mine->id; }))
      requested = true;
  }
  return requested;
}

}  // namespace

bool is_failing_check_state(std::string_view state) {
  return is_one_of(state, {"ERROR", "FAILURE", "TIMED_OUT", "CANCELLED", "ACTION_REQUIRED", "STARTUP_FAILURE"});
}

Result<std::optional<GhCiRollup>> read_ci_rollup(const GhPrMetadata& metadata) {
  // Absent and null both give an empty result here; the metadata still holds the difference for
  // summarize_ci.
  if (!metadata.status_check_rollup || metadata.status_check_rollup->is_null()) return std::optional<GhCiRollup>{};
  auto rollup = json::read<GhCiRollup>(*metadata.status_check_rollup);
  if (!rollup) return fail(std::move(rollup.error()));
  return std::optional<GhCiRollup>(std::move(*rollup));
}

PrMetadataSummary summarize_pull_request_metadata(const GhPrMetadata& metadata,
                                                  const std::optional<GhCiRollup>& rollup) {
  // An unknown head becomes an empty text in the summary, while the CI comparison works on the
  // optional itself.
  return PrMetadataSummary{.head_ref_oid = metadata.head_ref_oid.value_or(std::string()),
                           .ci = summarize_ci(metadata, rollup),
                           .viewer_did_author = metadata.viewer_did_author,
                           .viewer_review_requested = review_requested(metadata)};
}

std::vector<api::ChangeRequestCheck> checks_from_context_nodes(const std::vector<json::Value>& nodes) {
  std::vector<api::ChangeRequestCheck> checks;
  for (const auto& node : nodes) {
    if (node.is_null()) continue;
    auto text = [&](std::string_view key) {
      const auto* member = node.find(key);
      return member && member->is_string() ? member->as_string() : std::string();
    };
    checks.push_back(api::ChangeRequestCheck{.name = text("name"),
                                             .context = text("context"),
                                             .status = text("status"),
                                             .conclusion = text("conclusion"),
                                             .state = text("state"),
                                             .details_url = text("detailsUrl"),
                                             .target_url = text("targetUrl")});
  }
  return checks;
}

}  // namespace tessarin::engine::source_control
