// The difference between two states of a chat's transcript, as the watch
// sends it: the entries removed, the entries inserted, replaced or moved
// (with the entry now before them), and text appended to one streaming
// part; or the decision to send the whole transcript again when a delta
// would restate most of it.
//
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "doc/records/message_entry.hpp"
#include "engine/dochost/transcript_entries.hpp"
#include "engine/dochost/transcript_update.hpp"

namespace tessarin::engine::dochost {

struct SendWholeTranscript {};

struct TranscriptChanges {
  std::vector<TranscriptUpsert> upsert;
  std::vector<TranscriptAppend> append;
  std::vector<std::string> remove;
  std::uint64_t count = 0;
};

// The ids of one transcript, counted, kept beside it by a watch so that
// the next diff hashes only the entries that changed, not the whole list.
class TranscriptIds {
public:
  TranscriptIds() = default;
  explicit TranscriptIds(const TranscriptEntries& entries);

  std::size_t count(std::string_view id) const;
  // Whether no id is there twice.
  bool unique() const { return repeated_ == 0; }
  void add(std::string_view id);
  void drop(std::string_view id);

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> counts_;
  std::size_t repeated_ = 0;  // ids counted more than once
};

// Both lists in transcript order, each id once. An entry shared by both is
// unchanged. Entries alike at both ends of the lists are skipped without
// a look-up when every id is there once in each; duplicated ids get the
// same delta as ever, from a walk of the whole lists.
std::variant<SendWholeTranscript, TranscriptChanges> diff_transcript(const TranscriptEntries& previous,
                                                                     const TranscriptEntries& current);
// The same, with `ids` the ids of `previous`; on return they are those of
// `current`.
std::variant<SendWholeTranscript, TranscriptChanges> diff_transcript(const TranscriptEntries& previous,
                                                                     const TranscriptEntries& current,
                                                                     TranscriptIds& ids);
// The delta from a walk of the whole lists, whatever their ids; what the
// skipping of alike ends must always agree with.
std::variant<SendWholeTranscript, TranscriptChanges> diff_whole_transcripts(const TranscriptEntries& previous,
                                                                            const TranscriptEntries& current);

}  // namespace tessarin::engine::dochost
