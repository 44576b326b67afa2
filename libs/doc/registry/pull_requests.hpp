// Pull requests linked to chats: the summary of a pull request, how a link
// came about, the row id of a link in the registry's "preferences" table,
// and the reading of link rows that keeps only the links of live chats.
//
// Pure functions over plain values; the reader runs with the replica's lock
// held by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/registry/doc.hpp"

namespace tessarin::registry {

enum class PullRequestState : std::uint8_t { Open, Closed, Merged };
TESSARIN_JSON_ENUM(PullRequestState, (Open, "open"), (Closed, "closed"), (Merged, "merged"));

enum class PreferenceSource : std::uint8_t { Manual, Created, Agent, Dismissed };
TESSARIN_JSON_ENUM(PreferenceSource, (Manual, "manual"), (Created, "created"), (Agent, "agent"),
                   (Dismissed, "dismissed"));

// The source with exactly that name, case included.
std::optional<PreferenceSource> preference_source_from_str(std::string_view text);

struct ChangeRequestSummary {
  std::string provider;
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  PullRequestState state = PullRequestState::Open;
  std::string base_ref;
  std::string head_ref;
  friend bool operator==(const ChangeRequestSummary&, const ChangeRequestSummary&) = default;
};
TESSARIN_JSON_RECORD(ChangeRequestSummary, "ChangeRequestSummary",
  (provider, "provider", required),
  (number, "number", required),
  (title, "title", required),
  (url, "url", required),
  (state, "state", required),
  (base_ref, "baseRef", required),
  (head_ref, "headRef", required));

// A link as read from its row.
struct SessionPullRequest {
  std::string chat_id;
  std::string url;
  std::optional<ChangeRequestSummary> summary;
  std::int64_t linked_at = 0;
  PreferenceSource source = PreferenceSource::Manual;
  friend bool operator==(const SessionPullRequest&, const SessionPullRequest&) = default;
};

// "pr:" + chat id + ":" + lower-cased owner/name + "/" + number; fails with
// "Invalid session ID" for an empty chat id, more than 256 bytes, or a byte
// outside ASCII letters, digits and _ . : @ / -.
Result<std::string> pull_request_row_id(std::string_view chat_id, std::string_view repository, std::uint64_t number);

// The links among `rows` (rows of "preferences") whose chat is live, in
// the order given; rows that do not fit are passed over silently.
std::vector<SessionPullRequest> preference_rows_for_live_chats(const std::vector<RegistryRow>& rows,
                                                               const RegistryDoc& doc);

}  // namespace tessarin::registry
