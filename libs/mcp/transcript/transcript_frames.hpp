// The items of a WatchDocMessages stream as the bridge reads them (a whole
// transcript, or a delta against the one built so far), their application,
// and the read of one chat's transcript: frames applied until the first
// whole transcript has arrived, and then, for a follower, each later frame.
//
// The records and the application are pure; `chat_transcript` and a
// `TranscriptFollower` run on the caller's task, which owns the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/message_entry.hpp"
#include "mcp/link/engine_link.hpp"

namespace tessarin::mcp {

using Transcript = std::vector<doc::SessionMessageEntry>;

struct TranscriptReset {
  Transcript reset;
};
TESSARIN_JSON_RECORD(TranscriptReset, "TranscriptReset", (reset, "reset", required));

struct TranscriptUpsert {
  std::optional<std::string> after;
  doc::SessionMessageEntry entry;
};
TESSARIN_JSON_RECORD(TranscriptUpsert, "TranscriptUpsert", (after, "after", optional), (entry, "entry", required));

struct TextAppend {
  std::string entry;
  std::string part;
  std::string text;
  std::uint64_t len = 0;
};
TESSARIN_JSON_RECORD(TextAppend, "TextAppend",
  (entry, "entry", required), (part, "part", required), (text, "text", required), (len, "len", required));

struct TranscriptDelta {
  std::vector<TranscriptUpsert> upsert;
  std::vector<std::string> remove;
  std::vector<TextAppend> append;
  std::uint64_t count = 0;
};
TESSARIN_JSON_RECORD(TranscriptDelta, "TranscriptDelta",
  (upsert, "upsert", defaulted), (remove, "remove", defaulted), (append, "append", defaulted),
  (count, "count", required));

using TranscriptFrame = std::variant<TranscriptReset, TranscriptDelta>;

// A Reset when it reads as one, else a Delta; else "data did not match any
// variant of untagged enum TranscriptFrame".
Result<TranscriptFrame> read_transcript_frame(const json::Value& item);

// Applies one frame in place; the texts of the failures are the bare
// reasons ("missing anchor X", "count mismatch: ...").
Result<void> apply_frame(Transcript& transcript, TranscriptFrame frame);

inline constexpr auto transcript_limit = std::chrono::seconds(15);

// The chat's messages, read from WatchDocMessages within 15 s of its opening.
rt::Awaitable<Result<Transcript>> chat_transcript(EngineLink& link, std::string chat_id,
                                                  std::optional<std::string> device_id);

// One chat's WatchDocMessages stream kept open: the whole transcript first,
// then each change applied as it comes, so a reader that waits for a reply
// follows one stream instead of reopening it.
class TranscriptFollower {
public:
  // Opens the stream and applies frames until the first whole transcript,
  // within 15 s of the opening (the texts of chat_transcript).
  static rt::Awaitable<Result<TranscriptFollower>> open(EngineLink& link, std::string chat_id,
                                                        std::optional<std::string> device_id);
  TranscriptFollower(TranscriptFollower&&) = default;
  TranscriptFollower& operator=(TranscriptFollower&&) = default;

  const Transcript& transcript() const noexcept { return transcript_; }
  // Applies the next frame: true when one came before `deadline`, false at
  // the deadline; an error when the stream ends or a frame does not apply.
  rt::Awaitable<Result<bool>> next_change(rt::Instant deadline);

private:
  TranscriptFollower(const rt::Clock& clock, std::unique_ptr<rpc::CallStream> stream)
      : clock_(&clock), stream_(std::move(stream)) {}
  // Reads one item and applies it; true when it was a whole transcript.
  Result<bool> apply(const json::Value& item);

  const rt::Clock* clock_;
  std::unique_ptr<rpc::CallStream> stream_;
  Transcript transcript_;
};

}  // namespace tessarin::mcp
