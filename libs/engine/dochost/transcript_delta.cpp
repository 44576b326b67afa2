#include "engine/dochost/transcript_delta.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tessarin::engine::dochost {

namespace {

// A part's text when it is a text or reasoning part.
const std::string* streamed_text(const doc::MessagePart& part) {
  if (const auto* t = std::get_if<doc::part::Text>(&part)) return &t->text;
  if (const auto* r = std::get_if<doc::part::Reasoning>(&part)) return &r->text;
  return nullptr;
}

// The one part that grew at its end, when that is the entry's only change
// (its duration aside).
std::optional<TranscriptAppend> appended_text(const doc::SessionMessageEntry& before,
                                              const doc::SessionMessageEntry& now) {
  if (before.role != now.role || before.created_at != now.created_at || before.device_id != now.device_id ||
      before.status != now.status || before.continuation_of != now.continuation_of ||
      before.parts.size() != now.parts.size())
    return std::nullopt;
  std::optional<std::size_t> changed;
  for (std::size_t i = 0; i < now.parts.size(); ++i) {
    if (before.parts[i] == now.parts[i]) continue;
    if (changed) return std::nullopt;
    changed = i;
  }
  if (!changed) return std::nullopt;
  const auto& old_part = before.parts[*changed];
  const auto& new_part = now.parts[*changed];
  if (old_part.index() != new_part.index()) return std::nullopt;
  const auto* old_text = streamed_text(old_part);
  const auto* new_text = streamed_text(new_part);
  if (!old_text || !new_text || doc::part_id(old_part) != doc::part_id(new_part)) return std::nullopt;
  if (!std::string_view(*new_text).starts_with(*old_text)) return std::nullopt;
  return TranscriptAppend{now.id, doc::part_id(new_part), new_text->substr(old_text->size()), new_text->size()};
}

}  // namespace

std::variant<SendWholeTranscript, TranscriptChanges> diff_transcript(const TranscriptEntries& previous,
                                                                     const TranscriptEntries& current) {
  // Per previous id: its position, to find the entry and the one before it.
  std::unordered_map<std::string_view, std::size_t> was;
  was.reserve(previous.size());
  for (std::size_t i = 0; i < previous.size(); ++i) was.emplace(previous[i]->id, i);
  std::unordered_set<std::string_view> now;
  now.reserve(current.size());
  for (const auto& e : current) now.insert(e->id);

  TranscriptChanges out;
  for (const auto& e : previous)
    if (!now.contains(e->id)) out.remove.push_back(e->id);

  // The id an upsert goes after, copied only for the entries sent.
  auto after_of = [&](std::size_t i) {
    return i > 0 ? std::optional<std::string>(current[i - 1]->id) : std::nullopt;
  };
  for (std::size_t i = 0; i < current.size(); ++i) {
    const auto& entry = *current[i];
    auto found = was.find(entry.id);
    if (found == was.end()) {
      out.upsert.push_back({after_of(i), entry});
      continue;
    }
    const auto& shared_before = previous[found->second];
    const auto& before = *shared_before;
    std::optional<std::string_view> after;
    if (i > 0) after = current[i - 1]->id;
    std::optional<std::string_view> before_after;
    if (found->second > 0) before_after = previous[found->second - 1]->id;
    bool same_place = before_after == after;
    if (same_place && (shared_before == current[i] || before == entry)) continue;
    if (same_place) {
      if (auto grown = appended_text(before, entry)) {
        out.append.push_back(std::move(*grown));
        continue;
      }
    }
    out.upsert.push_back({after_of(i), entry});
  }
  out.count = current.size();
  if (current.size() >= 5 && 2 * out.upsert.size() >= current.size()) return SendWholeTranscript{};
  return out;
}

}  // namespace tessarin::engine::dochost
