/*
 * Writes either form of update as JSON and computes the per-part text lengths that a replay
 * baseline carries.
 */
#include "engine/dochost/transcript_update.hpp"

#include "base/json/codec.hpp"

namespace tessarin::engine::dochost {

Result<json::Value> transcript_update_json(const TranscriptUpdate& update) {
  return std::visit([](const auto& form) { return json::to_value_checked(form); }, update);
}

ReplayLengths replay_baseline_of(const std::vector<doc::SessionMessageEntry>& entries) {
  ReplayLengths out;
  for (const auto& entry : entries) {
    // Indexing creates the entry's map even when the entry has no parts, so it still appears in
    // the result, with an empty map.
    auto& parts = out[entry.id];
    for (const auto& part : entry.parts) {
      std::uint64_t len = 0;
      if (const auto* t = std::get_if<doc::part::Text>(&part)) len = t->text.size();
      else if (const auto* r = std::get_if<doc::part::Reasoning>(&part)) len = r->text.size();
      parts[doc::part_id(part)] = len;
    }
  }
  return out;
}

ReplayLengths merge_replay_lengths(const ReplayLengths& a, const ReplayLengths& b) {
  ReplayLengths out = a;
  for (const auto& [entry, parts] : b) {
    auto& into = out[entry];
    for (const auto& [part, len] : parts) {
      // emplace leaves an existing length alone, so the larger one is set by hand: 5 in `a` and 8
      // in `b` gives 8, while 8 and 5 stays 8.
      auto [it, fresh] = into.emplace(part, len);
      if (!fresh && it->second < len) it->second = len;
    }
  }
  return out;
}

}  // namespace tessarin::engine::dochost
