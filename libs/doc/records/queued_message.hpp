// A message waiting in a chat's queue until it is delivered
// (`QueuedMessageEntry`), and what holds it back (`QueueDeliveryGate`: an
// edit under a lease, or a review still owed).
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "doc/records/run_request.hpp"
#include "doc/records/session_command.hpp"

namespace tessarin::doc {

namespace gate {

struct Editing {
  std::string lease_id;
  std::string owner_device_id;
  std::string owner_instance_id;
  std::int64_t acquired_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  std::string base_text_hash;
  friend bool operator==(const Editing&, const Editing&) = default;
};
TESSARIN_JSON_RECORD(Editing, "Editing",
  (lease_id, "leaseId", required),
  (owner_device_id, "ownerDeviceId", required),
  (owner_instance_id, "ownerInstanceId", required),
  (acquired_at_ms, "acquiredAtMs", required),
  (expires_at_ms, "expiresAtMs", required),
  (base_text_hash, "baseTextHash", required));

struct ReviewRequired {
  std::string previous_lease_id;
  std::string owner_device_id;
  std::int64_t since_ms = 0;
  std::string base_text_hash;
  friend bool operator==(const ReviewRequired&, const ReviewRequired&) = default;
};
TESSARIN_JSON_RECORD(ReviewRequired, "ReviewRequired",
  (previous_lease_id, "previousLeaseId", required),
  (owner_device_id, "ownerDeviceId", required),
  (since_ms, "sinceMs", required),
  (base_text_hash, "baseTextHash", required));

}  // namespace gate

struct QueueDeliveryGate : std::variant<gate::Editing, gate::ReviewRequired> {
  using variant::variant;
  friend bool operator==(const QueueDeliveryGate& a, const QueueDeliveryGate& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNION(QueueDeliveryGate, "QueueDeliveryGate", "kind",
  (gate::Editing, "editing"), (gate::ReviewRequired, "reviewRequired"));

// The message is held as the run request it becomes: its prompt and
// attachments, stored and written under the entry's own keys ("text",
// "attachments"); the rest of the request is filled when it is sent.
struct QueuedMessageEntry {
  std::string id;
  RunRequest request;
  bool hold_for_turn_end = false;
  std::string issued_by;
  std::int64_t issued_at = 0;
  std::optional<std::int64_t> edited_at;
  std::optional<QueueDeliveryGate> delivery_gate;
  // The agent that queued it (none: the person); the commands it becomes
  // carry it on.
  std::optional<AgentOrigin> agent;
  friend bool operator==(const QueuedMessageEntry&, const QueuedMessageEntry&) = default;
};
TESSARIN_JSON_RECORD(QueuedMessageEntry, "QueuedMessageEntry",
  (id, "id", required),
  (request, "text", required, within<&RunRequest::prompt>),
  (request, "attachments", defaulted, skip_default, within<&RunRequest::attachments>),
  (hold_for_turn_end, "holdForTurnEnd", defaulted, skip_default),
  (issued_by, "issuedBy", defaulted),
  (issued_at, "issuedAt", defaulted),
  (edited_at, "editedAt", default_absent),
  (delivery_gate, "deliveryGate", default_absent),
  (agent, "agent", default_absent));

}  // namespace tessarin::doc
