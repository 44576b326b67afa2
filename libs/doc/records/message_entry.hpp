// One message of a chat's transcript (`SessionMessageEntry`), the document
// form it is read from (`DocMessageJson`, whose parts are document-form
// parts), the lenient reader that salvages damaged entries instead of
// failing, and the folding of continuation messages into the messages they
// continue.
//
// Plain values; the functions are pure apart from logging, safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "doc/records/message_part.hpp"

namespace tessarin::doc {

// The fields of a message, in the record's key order. One list serves two
// records: `SessionMessageEntry` with typed parts, and `DocMessageJson`, the
// same message as the chat document holds it.
template <class Part>
struct MessageEntryFields {
  std::string id;
  MessageRole role = MessageRole::Assistant;
  std::vector<Part> parts;
  std::int64_t created_at = 0;
  std::string device_id;
  std::optional<MessageStatus> status;
  std::optional<std::string> continuation_of;
  std::optional<std::int64_t> duration_ms;
  friend bool operator==(const MessageEntryFields&, const MessageEntryFields&) = default;
};

using SessionMessageEntry = MessageEntryFields<MessagePart>;
TESSARIN_JSON_RECORD(SessionMessageEntry, "SessionMessageEntry",
  (id, "id", required),
  (role, "role", required),
  (parts, "parts", defaulted),
  (created_at, "createdAt", required),
  (device_id, "deviceId", required),
  (status, "status", default_absent),
  (continuation_of, "continuationOf", default_absent),
  (duration_ms, "durationMs", default_absent));

// The same message as the chat document holds it: its parts in the flat
// document form. Errors name it as the message record it stands for.
using DocMessageJson = MessageEntryFields<DocPartJson>;
TESSARIN_JSON_RECORD(DocMessageJson, "SessionMessageEntry",
  (id, "id", required),
  (role, "role", required),
  (parts, "parts", defaulted),
  (created_at, "createdAt", required),
  (device_id, "deviceId", required),
  (status, "status", default_absent),
  (continuation_of, "continuationOf", default_absent),
  (duration_ms, "durationMs", default_absent));

// SipHash-1-3 with both keys 0 over `bytes` followed by one 0xFF byte: the
// stable fingerprint that names a salvaged entry without an id.
std::uint64_t entry_fingerprint(std::string_view bytes);

// Reads one element of the "messages" list: strictly when it reads, else
// field by field when it is an object (logging what was salvaged), else the
// strict error.
Result<SessionMessageEntry> salvage_message_entry(const json::Value& value);

// Appends each continuation's parts to the message it continues.
std::vector<SessionMessageEntry> fold_continuations(std::vector<SessionMessageEntry> entries);

}  // namespace tessarin::doc
