// The difference between two states of a chat's transcript, as the watch
// sends it: the entries removed, the entries inserted, replaced or moved
// (with the entry now before them), and text appended to one streaming
// part; or the decision to send the whole transcript again when a delta
// would restate most of it.
//
// Pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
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

// Both lists in transcript order, each id once. An entry shared by both is
// unchanged.
std::variant<SendWholeTranscript, TranscriptChanges> diff_transcript(const TranscriptEntries& previous,
                                                                     const TranscriptEntries& current);

}  // namespace tessarin::engine::dochost
