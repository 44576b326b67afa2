// One item of a chat's transcript watch (`TranscriptUpdate`): a reset that
// replaces the window's copy of the transcript whole, or a delta of what
// changed since the previous item (entries inserted, replaced, moved or
// removed, text appended to a streaming part). Both carry the chat's
// context usage, and some a replay baseline: per entry and part, the text
// length the window may already hold from a replayed transcript.
//
// Plain values with their JSON form declared once here; safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "doc/records/message_entry.hpp"
#include "doc/records/meta_records.hpp"

namespace tessarin::engine::dochost {

// Entry id -> part id -> text length in bytes.
using ReplayLengths = std::map<std::string, std::map<std::string, std::uint64_t>>;

struct ReplayBaseline {
  ReplayLengths entries;
  friend bool operator==(const ReplayBaseline&, const ReplayBaseline&) = default;
};
TESSARIN_JSON_RECORD(ReplayBaseline, "ReplayBaseline", (entries, "entries", required));

// An entry placed after `after` (none: first), written whole.
struct TranscriptUpsert {
  std::optional<std::string> after;
  doc::SessionMessageEntry entry;
  friend bool operator==(const TranscriptUpsert&, const TranscriptUpsert&) = default;
};
TESSARIN_JSON_RECORD(TranscriptUpsert, "TranscriptUpsert", (after, "after", default_absent, write_null),
                     (entry, "entry", required));

// `text` appended to a part, whose text is then `len` bytes long.
struct TranscriptAppend {
  std::string entry;
  std::string part;
  std::string text;
  std::uint64_t len = 0;
  friend bool operator==(const TranscriptAppend&, const TranscriptAppend&) = default;
};
TESSARIN_JSON_RECORD(TranscriptAppend, "TranscriptAppend", (entry, "entry", required), (part, "part", required),
                     (text, "text", required), (len, "len", required));

struct TranscriptDelta {
  std::vector<TranscriptUpsert> upsert;
  std::vector<TranscriptAppend> append;
  std::vector<std::string> remove;
  std::uint64_t count = 0;
  std::optional<doc::ContextUsage> context_usage;  // null when unknown
  std::optional<ReplayBaseline> replay_baseline;   // left out when absent
};
TESSARIN_JSON_RECORD(TranscriptDelta, "TranscriptDelta", (upsert, "upsert", defaulted), (append, "append", defaulted),
                     (remove, "remove", defaulted), (count, "count", defaulted),
                     (context_usage, "contextUsage", default_absent, write_null),
                     (replay_baseline, "replayBaseline", default_absent));

struct TranscriptReset {
  std::vector<doc::SessionMessageEntry> reset;
  std::optional<doc::ContextUsage> context_usage;
  std::optional<ReplayBaseline> replay_baseline;
  // Set only on the opening tail: the rest of the transcript follows.
  std::optional<bool> history_pending;
};
TESSARIN_JSON_RECORD(TranscriptReset, "TranscriptReset", (reset, "reset", defaulted),
                     (context_usage, "contextUsage", default_absent, write_null),
                     (replay_baseline, "replayBaseline", default_absent),
                     (history_pending, "historyPending", default_absent));

// The two forms are told apart by which list they carry.
using TranscriptUpdate = std::variant<TranscriptDelta, TranscriptReset>;

// The update's JSON object; fails only where a value has no JSON form.
Result<json::Value> transcript_update_json(const TranscriptUpdate& update);

// What a window holding `entries` whole already has of each part: the byte
// length of text and reasoning parts, 0 for every other kind.
ReplayLengths replay_baseline_of(const std::vector<doc::SessionMessageEntry>& entries);

// Every entry and part of either map; where both have a length, the larger.
ReplayLengths merge_replay_lengths(const ReplayLengths& a, const ReplayLengths& b);

}  // namespace tessarin::engine::dochost
