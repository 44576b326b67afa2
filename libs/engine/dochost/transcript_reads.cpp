/*
 * Reads a chat document in three forms: the whole transcript with continuations folded, an opening
 * tail as a JSON reset, and a tail document as JSON text. The opening tail walks the messages list
 * from its end and stops once its budget of parts is spent, so older messages are not read. The
 * tail document reads and folds the whole transcript first, then keeps its last messages.
 */
#include "engine/dochost/transcript_reads.hpp"

#include <algorithm>
#include <array>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "doc/chat/doc_values.hpp"

namespace tessarin::engine::dochost {

namespace {

using crdt::ContainerId;
using crdt::ContainerType;

ContainerId messages_root() { return crdt::Document::root("messages", ContainerType::list); }

// A failed read, a plain value and a container of another type all give none, so callers treat
// damaged data as absent.
std::optional<ContainerId> container_at(const Result<crdt::Value>& value, ContainerType type) {
  if (!value) return std::nullopt;
  const auto* id = value->get_if<ContainerId>();
  if (!id || id->type != type) return std::nullopt;
  return *id;
}

// The message of `map` with only its last `take` parts, as the transcript
// reader builds it; reads only the header keys and those parts.
doc::SessionMessageEntry message_with_last_parts(const crdt::Document& doc, const ContainerId& map,
                                                 const std::optional<ContainerId>& parts, std::size_t count,
                                                 std::size_t take) {
  json::Object object;
  constexpr std::array header = {"id", "role", "createdAt", "deviceId", "status", "continuationOf", "durationMs"};
  for (const char* key : header)
    if (auto value = doc.get(map, key)) object.set(key, doc::doc_value_to_json(*value));
  json::Array kept;
  if (parts) {
    // `take` must not exceed `count`, or the unsigned subtraction wraps; the caller takes the
    // smaller of count and budget. With 10 parts and a take of 3, indexes 7, 8 and 9 are read.
    for (std::size_t i = count - take; i < count; ++i) {
      auto part = container_at(doc.get_at(*parts, i), ContainerType::map);
      if (!part) continue;
      if (auto deep = doc.deep_value(*part)) kept.push_back(doc::doc_value_to_json(*deep));
    }
  }
  object.set("parts", json::Value(std::move(kept)));
  // An object always builds (damaged keys are salvaged), as in the full read.
  auto entry = doc::salvage_message_entry(json::Value(std::move(object)));
  return entry ? std::move(*entry) : doc::SessionMessageEntry{};
}

}  // namespace

Result<std::vector<doc::SessionMessageEntry>> read_transcript(const doc::ChatDoc& doc) {
  auto messages = doc.read_messages();
  if (!messages) return std::unexpected(messages.error());
  return doc::fold_continuations(std::move(*messages));
}

Result<json::Value> build_opening_tail(const doc::ChatDoc& chat) {
  const auto& doc = chat.document();
  std::vector<doc::SessionMessageEntry> newest_first;
  std::size_t budget = opening_tail_parts;
  auto length = doc.length(messages_root());
  // A length that cannot be read counts as an empty list. `i` stays one above the index read, so
  // the unsigned counter can stop at 0.
  for (std::size_t i = length ? *length : 0; i > 0 && budget > 0; --i) {
    auto map = container_at(doc.get_at(messages_root(), i - 1), ContainerType::map);
    if (!map) continue;  // not a message: free
    auto parts = container_at(doc.get(*map, "parts"), ContainerType::list);
    std::size_t count = 0;
    if (parts) {
      auto n = doc.length(*parts);
      count = n ? *n : 0;
    }
    std::size_t take = std::min(count, budget);
    newest_first.push_back(message_with_last_parts(doc, *map, parts, count, take));
    // A message without parts still costs one, so a long run of them also ends the walk. With 5
    // left and a message of 8 parts, its last 5 are kept and the walk stops.
    budget -= std::min(budget, std::max<std::size_t>(take, 1));
  }
  std::vector<doc::SessionMessageEntry> entries(std::make_move_iterator(newest_first.rbegin()),
                                                std::make_move_iterator(newest_first.rend()));
  // A continuation whose origin fell outside the tail stands for it.
  if (!entries.empty() && entries.front().continuation_of) {
    // Must happen before the fold, which matches origins by id: later continuations of the same
    // origin then join this entry.
    entries.front().id = std::move(*entries.front().continuation_of);
    entries.front().continuation_of.reset();
  }
  entries = doc::fold_continuations(std::move(entries));
  TranscriptReset reset;
  reset.context_usage = chat.read_context_usage();
  reset.replay_baseline = ReplayBaseline{replay_baseline_of(entries)};
  // Moved only after the baseline was computed from the same entries.
  reset.reset = std::move(entries);
  reset.history_pending = true;
  auto value = json::to_value_checked(reset);
  if (!value) return fail("opening tail: " + value.error().message());
  return value;
}

Result<std::string> build_tail_document(const doc::ChatDoc& doc, std::int64_t now_ms) {
  auto messages = read_transcript(doc);
  if (!messages) return std::unexpected(messages.error());
  auto total = messages->size();
  // Compared before subtracting, since the sizes are unsigned; a transcript within the limit is
  // kept from index 0.
  auto first = total > tail_document_messages ? total - tail_document_messages : 0;
  json::Array kept;
  kept.reserve(total - first);
  for (std::size_t i = first; i < total; ++i) {
    auto value = json::to_value_checked((*messages)[i]);
    if (!value) return fail("tail document: " + value.error().message());
    kept.push_back(std::move(*value));
  }
  json::Object tail;
  tail.set("chatId", json::Value(doc.meta_chat_id().value_or("")));
  tail.set("schemaVersion", json::Value(1));
  tail.set("messages", json::Value(std::move(kept)));
  // Counts the folded messages before the cut, so it can exceed the length of the `messages`
  // array.
  tail.set("totalMessages", json::Value(static_cast<std::uint64_t>(total)));
  tail.set("updatedAt", json::Value(static_cast<long long>(now_ms)));
  return json::write(json::Value(std::move(tail)));
}

}  // namespace tessarin::engine::dochost
