/*
 * Converts transcripts between plain entries and shared immutable ones, and folds continuations
 * into the messages they continue. Folding copies only an entry that takes in parts, so the others
 * keep the pointers by which the diff recognises unchanged entries.
 */
#include "engine/dochost/transcript_entries.hpp"

#include <string>
#include <unordered_map>

namespace tessarin::engine::dochost {

TranscriptEntries shared_entries(std::vector<doc::SessionMessageEntry> entries) {
  TranscriptEntries out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::make_shared<const doc::SessionMessageEntry>(std::move(entry)));
  return out;
}

std::vector<doc::SessionMessageEntry> entry_values(const TranscriptEntries& entries) {
  std::vector<doc::SessionMessageEntry> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(*entry);
  return out;
}

TranscriptEntries fold_continuations(TranscriptEntries entries) {
  bool any = false;
  for (const auto& e : entries) any = any || e->continuation_of.has_value();
  if (!any) return entries;
  TranscriptEntries out;
  out.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> index;
  // The entries of `out` that took in a continuation: copies of their own.
  std::unordered_map<std::size_t, std::shared_ptr<doc::SessionMessageEntry>> grown;
  for (auto& e : entries) {
    if (!e->continuation_of) {
      index[e->id] = out.size();
      out.push_back(std::move(e));
      continue;
    }
    auto target = index.find(*e->continuation_of);
    // The origin is not among the earlier entries, so the continuation stays an entry of its own.
    // It is not indexed either.
    if (target == index.end()) {
      out.push_back(std::move(e));
      continue;
    }
    auto& into = grown[target->second];
    if (!into) {
      // Copied before growing, because other holders may share the original. Two continuations of
      // one entry make one copy: the second finds it in `grown`.
      into = std::make_shared<doc::SessionMessageEntry>(*out[target->second]);
      out[target->second] = into;
    }
    for (const auto& p : e->parts) into->parts.push_back(p);
    if (e->duration_ms) into->duration_ms = e->duration_ms;
  }
  return out;
}

}  // namespace tessarin::engine::dochost
