// The params of the queued-message methods (`QueueMessage`, the five that
// name one queued message, and the three of the edit lease) and the small
// replies they answer with, including the item of the `WatchQueue` stream.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "doc/records/queued_message.hpp"

namespace tessarin::api {

// The message is read as the run request the queue keeps (its prompt and
// attachments under "text" and "attachments").
struct QueueMessageParams {
  std::string chat_id;
  doc::RunRequest request{};
  bool hold_for_turn_end = false;
  friend bool operator==(const QueueMessageParams&, const QueueMessageParams&) = default;
};
TESSARIN_JSON_RECORD(QueueMessageParams, "QueueMessageParams",
  (chat_id, "chatId", required),
  (request, "text", required, within<&doc::RunRequest::prompt>),
  (request, "attachments", defaulted, within<&doc::RunRequest::attachments>),
  (hold_for_turn_end, "holdForTurnEnd", defaulted));

// `MoveQueuedMessage`, `UpdateQueuedMessage`, `RemoveQueuedMessage`,
// `SendQueuedMessageNow` and `SteerQueuedMessageNow`.
struct QueuedMessageParams {
  std::string chat_id;
  std::string id;
  std::string text{};
  std::uint64_t to_index = 0;
  friend bool operator==(const QueuedMessageParams&, const QueuedMessageParams&) = default;
};
TESSARIN_JSON_RECORD(QueuedMessageParams, "QueuedMessageParams",
  (chat_id, "chatId", required),
  (id, "id", required),
  (text, "text", defaulted),
  (to_index, "toIndex", defaulted, usize));

struct BeginQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string editor_device_id;
  std::string editor_instance_id;
  friend bool operator==(const BeginQueuedMessageEditParams&, const BeginQueuedMessageEditParams&) = default;
};
TESSARIN_JSON_RECORD(BeginQueuedMessageEditParams, "BeginQueuedMessageEditParams",
  (chat_id, "chatId", required),
  (id, "id", required),
  (editor_device_id, "editorDeviceId", required),
  (editor_instance_id, "editorInstanceId", required));

struct RenewQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string lease_id;
  friend bool operator==(const RenewQueuedMessageEditParams&, const RenewQueuedMessageEditParams&) = default;
};
TESSARIN_JSON_RECORD(RenewQueuedMessageEditParams, "RenewQueuedMessageEditParams",
  (chat_id, "chatId", required),
  (id, "id", required),
  (lease_id, "leaseId", required));

enum class QueuedMessageEditAction : std::uint8_t { Commit, Cancel, Discard, ReleaseUnchanged };
TESSARIN_JSON_ENUM(QueuedMessageEditAction, (Commit, "commit"), (Cancel, "cancel"), (Discard, "discard"),
                   (ReleaseUnchanged, "releaseUnchanged"));

struct FinishQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string lease_id;
  QueuedMessageEditAction action = QueuedMessageEditAction::Cancel;
  std::optional<std::string> text;
  std::optional<std::string> expected_text_hash;
  // Absent (or null) leaves the attachments as they are.
  std::optional<std::vector<std::string>> attachments;
  friend bool operator==(const FinishQueuedMessageEditParams&, const FinishQueuedMessageEditParams&) = default;
};
TESSARIN_JSON_RECORD(FinishQueuedMessageEditParams, "FinishQueuedMessageEditParams",
  (chat_id, "chatId", required),
  (id, "id", required),
  (lease_id, "leaseId", required),
  (action, "action", required),
  (text, "text", default_absent),
  (expected_text_hash, "expectedTextHash", default_absent),
  (attachments, "attachments", default_absent));

// ---- replies ----

struct QueuedIdReply {
  std::string id;
};
TESSARIN_JSON_RECORD(QueuedIdReply, "QueuedIdReply", (id, "id", required));

struct ChangedReply {
  bool changed = false;
};
TESSARIN_JSON_RECORD(ChangedReply, "ChangedReply", (changed, "changed", required));

struct RemovedReply {
  bool removed = false;
};
TESSARIN_JSON_RECORD(RemovedReply, "RemovedReply", (removed, "removed", required));

struct SentReply {
  bool sent = false;
};
TESSARIN_JSON_RECORD(SentReply, "SentReply", (sent, "sent", required));

// One item of `WatchQueue`: the whole queue in order.
struct QueueItem {
  std::vector<doc::QueuedMessageEntry> items;
};
TESSARIN_JSON_RECORD(QueueItem, "QueueItem", (items, "items", required));

}  // namespace tessarin::api
