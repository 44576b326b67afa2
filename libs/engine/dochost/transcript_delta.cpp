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

// Where current[i] stands against the entry of `previous` with its id
// (none: new): unchanged, grown at its end, or an upsert.
void place(TranscriptChanges& out, const TranscriptEntries& previous, std::optional<std::size_t> found,
           const TranscriptEntries& current, std::size_t i) {
  const auto& entry = *current[i];
  // The id an upsert goes after, copied only for the entries sent.
  auto after_of = [&] { return i > 0 ? std::optional<std::string>(current[i - 1]->id) : std::nullopt; };
  if (!found) {
    out.upsert.push_back({after_of(), entry});
    return;
  }
  const auto& shared_before = previous[*found];
  const auto& before = *shared_before;
  std::optional<std::string_view> after;
  if (i > 0) after = current[i - 1]->id;
  std::optional<std::string_view> before_after;
  if (*found > 0) before_after = previous[*found - 1]->id;
  bool same_place = before_after == after;
  if (same_place && (shared_before == current[i] || before == entry)) return;
  if (same_place) {
    if (auto grown = appended_text(before, entry)) {
      out.append.push_back(std::move(*grown));
      return;
    }
  }
  out.upsert.push_back({after_of(), entry});
}

// Every entry of both lists looked up by id.
TranscriptChanges whole_diff(const TranscriptEntries& previous, const TranscriptEntries& current) {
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
  for (std::size_t i = 0; i < current.size(); ++i) {
    auto found = was.find(current[i]->id);
    place(out, previous, found == was.end() ? std::nullopt : std::optional(found->second), current, i);
  }
  return out;
}

std::variant<SendWholeTranscript, TranscriptChanges> finished(TranscriptChanges out, std::size_t count) {
  out.count = count;
  if (count >= 5 && 2 * out.upsert.size() >= count) return SendWholeTranscript{};
  return out;
}

bool alike(const SharedMessageEntry& a, const SharedMessageEntry& b) { return a == b || *a == *b; }

}  // namespace

TranscriptIds::TranscriptIds(const TranscriptEntries& entries) {
  counts_.reserve(entries.size());
  for (const auto& e : entries) add(e->id);
}

std::size_t TranscriptIds::count(std::string_view id) const {
  auto found = counts_.find(id);
  return found == counts_.end() ? 0 : found->second;
}

void TranscriptIds::add(std::string_view id) {
  auto found = counts_.find(id);
  if (found == counts_.end()) {
    counts_.emplace(std::string(id), 1);
    return;
  }
  if (++found->second == 2) ++repeated_;
}

void TranscriptIds::drop(std::string_view id) {
  auto found = counts_.find(id);
  if (found == counts_.end()) return;
  if (found->second == 2) --repeated_;
  if (--found->second == 0) counts_.erase(found);
}

std::variant<SendWholeTranscript, TranscriptChanges> diff_whole_transcripts(const TranscriptEntries& previous,
                                                                            const TranscriptEntries& current) {
  return finished(whole_diff(previous, current), current.size());
}

std::variant<SendWholeTranscript, TranscriptChanges> diff_transcript(const TranscriptEntries& previous,
                                                                     const TranscriptEntries& current) {
  TranscriptIds ids(previous);
  return diff_transcript(previous, current, ids);
}

std::variant<SendWholeTranscript, TranscriptChanges> diff_transcript(const TranscriptEntries& previous,
                                                                     const TranscriptEntries& current,
                                                                     TranscriptIds& ids) {
  // The entries alike at the front, then at the back of what is left: with
  // every id there once, none of them is removed or sent, and only the
  // first of the back ones can have moved (the entry before it changed).
  const std::size_t old_size = previous.size();
  const std::size_t new_size = current.size();
  std::size_t front = 0;
  while (front < old_size && front < new_size && alike(previous[front], current[front])) ++front;
  std::size_t back = 0;
  while (back < old_size - front && back < new_size - front &&
         alike(previous[old_size - 1 - back], current[new_size - 1 - back]))
    ++back;
  const std::size_t old_end = old_size - back;
  const std::size_t new_end = new_size - back;

  const bool was_unique = ids.unique();
  for (std::size_t i = front; i < old_end; ++i) ids.drop(previous[i]->id);
  for (std::size_t i = front; i < new_end; ++i) ids.add(current[i]->id);
  if (!was_unique || !ids.unique()) return finished(whole_diff(previous, current), new_size);

  // Every id once in each list: an id of the changed middle of one list is
  // nowhere in the other's alike ends, so the middles alone are looked up.
  std::unordered_map<std::string_view, std::size_t> was;
  was.reserve(old_end - front);
  for (std::size_t i = front; i < old_end; ++i) was.emplace(previous[i]->id, i);
  TranscriptChanges out;
  for (std::size_t i = front; i < old_end; ++i)
    if (ids.count(previous[i]->id) == 0) out.remove.push_back(previous[i]->id);
  for (std::size_t i = front; i < new_end; ++i) {
    auto found = was.find(current[i]->id);
    place(out, previous, found == was.end() ? std::nullopt : std::optional(found->second), current, i);
  }
  if (back > 0) place(out, previous, old_end, current, new_end);
  return finished(std::move(out), new_size);
}

}  // namespace tessarin::engine::dochost
