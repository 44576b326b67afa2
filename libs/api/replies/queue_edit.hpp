// The outcomes of the edit lease on a queued message, as the replies of
// BeginQueuedMessageEdit, RenewQueuedMessageEdit and FinishQueuedMessageEdit
// write them: an object whose first member `outcome` names the outcome,
// followed by that outcome's own members.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

namespace edit {

struct Acquired {
  std::string lease_id;
  std::string text;
  std::vector<std::string> attachments;
  std::string base_text_hash;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const Acquired&, const Acquired&) = default;
};
TESSARIN_JSON_RECORD(Acquired, "Acquired",
  (lease_id, "leaseId", required),
  (text, "text", required),
  (attachments, "attachments", required),
  (base_text_hash, "baseTextHash", required),
  (expires_at_ms, "expiresAtMs", required));

// Another editor holds the lease.
struct Locked {
  std::string owner_device_id;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const Locked&, const Locked&) = default;
};
TESSARIN_JSON_RECORD(Locked, "Locked", (owner_device_id, "ownerDeviceId", required),
                     (expires_at_ms, "expiresAtMs", required));

struct Renewed {
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const Renewed&, const Renewed&) = default;
};
TESSARIN_JSON_RECORD(Renewed, "Renewed", (expires_at_ms, "expiresAtMs", required));

// The message's text changed under the edit; `current_text` is what it holds now.
struct Conflict {
  std::string current_text;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
TESSARIN_JSON_RECORD(Conflict, "Conflict", (current_text, "currentText", required));

// The outcomes that carry nothing but their name.
#define TESSARIN_API_BARE_OUTCOME(Name)                             \
  struct Name {                                                     \
    friend bool operator==(const Name&, const Name&) = default;     \
  };                                                                \
  TESSARIN_JSON_RECORD(Name, #Name)
TESSARIN_API_BARE_OUTCOME(Missing);
TESSARIN_API_BARE_OUTCOME(Lost);
TESSARIN_API_BARE_OUTCOME(Committed);
TESSARIN_API_BARE_OUTCOME(Cancelled);
TESSARIN_API_BARE_OUTCOME(Discarded);
TESSARIN_API_BARE_OUTCOME(Released);
#undef TESSARIN_API_BARE_OUTCOME

}  // namespace edit

struct BeginEditReply : std::variant<edit::Acquired, edit::Locked, edit::Missing> {
  using variant::variant;
};
TESSARIN_JSON_UNION(BeginEditReply, "BeginEditReply", "outcome",
  (edit::Acquired, "acquired"), (edit::Locked, "locked"), (edit::Missing, "missing"));

struct RenewEditReply : std::variant<edit::Renewed, edit::Lost, edit::Missing> {
  using variant::variant;
};
TESSARIN_JSON_UNION(RenewEditReply, "RenewEditReply", "outcome",
  (edit::Renewed, "renewed"), (edit::Lost, "lost"), (edit::Missing, "missing"));

struct FinishEditReply : std::variant<edit::Committed, edit::Cancelled, edit::Discarded, edit::Released, edit::Lost,
                                      edit::Missing, edit::Conflict> {
  using variant::variant;
};
TESSARIN_JSON_UNION(FinishEditReply, "FinishEditReply", "outcome",
  (edit::Committed, "committed"), (edit::Cancelled, "cancelled"), (edit::Discarded, "discarded"),
  (edit::Released, "released"), (edit::Lost, "lost"), (edit::Missing, "missing"), (edit::Conflict, "conflict"));

}  // namespace tessarin::api
