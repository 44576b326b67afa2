// The per-chat marker files of the session runtime, beside each chat's run
// journal: the journal's path with one ending per meaning in place of
// ".jsonl" (engine/journal/journal_path.hpp names the files).
//
//   <stem>.stopped   a Stop was asked while the chat's turn ran; the run is
//                    not resumed after a restart
//   <stem>.resume    a run is in flight: what the next engine needs to resume
//                    it when this one dies before the run ends
//   <stem>.shutdown  this engine's shutdown cut the run and wants it resumed
//
// Blocking calls on small files; stateless, safe from any thread. Writes and
// removals never fail their caller: a failure is logged and given back as
// false where the caller may care.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/atomic_write.hpp"
#include "base/json/record.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/run_request.hpp"
#include "engine/journal/run_journals.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::engine::sessions {

// The journal's appender deletes this one after a done event.
inline constexpr std::string_view stopped_ending = journal::stop_marker_extension;
inline constexpr std::string_view resume_ending = ".resume";
inline constexpr std::string_view shutdown_ending = ".shutdown";

std::filesystem::path marker_path(const std::filesystem::path& dir, std::string_view chat_id, std::string_view ending);

// What a resume marker holds: the chat (file names are not reversible), the
// run's user message and the request to run it again with.
struct ResumeMarker {
  std::string chat_id;
  std::string message_id;
  doc::HarnessKind harness = doc::HarnessKind::ClaudeCode;
  std::int64_t started_at = 0;
  doc::RunRequest request;
  friend bool operator==(const ResumeMarker&, const ResumeMarker&) = default;
};
TESSARIN_JSON_RECORD(ResumeMarker, "ResumeMarker",
  (chat_id, "chatId", required), (message_id, "messageId", required), (harness, "harness", required),
  (started_at, "startedAt", required), (request, "request", required));

// When the shutdown cut the run.
struct ShutdownMarker {
  std::int64_t at = 0;
  friend bool operator==(const ShutdownMarker&, const ShutdownMarker&) = default;
};
TESSARIN_JSON_RECORD(ShutdownMarker, "ShutdownMarker", (at, "at", required));

// A run request as a marker keeps it and a session starts from it: less
// the instructions, the MCP entry and the extra environment (the runtime's
// to fill again) and the worktree (made before the first run).
harness::SessionStart to_session_start(doc::RunRequest request);

// Warning "stop marker write failed" on failure.
void write_stop_marker(const std::filesystem::path& dir, std::string_view chat_id);
// Warning "shutdown marker write failed" on failure.
void write_shutdown_marker(const std::filesystem::path& dir, std::string_view chat_id, std::int64_t now_ms);
// Warning "resume marker write failed" on failure; whether it was written.
bool write_resume_marker(const std::filesystem::path& dir, const ResumeMarker& marker);
// The same, but the marker is only put in place (complete, for any reader)
// and its flush to the disk is given back, for a turn that must not wait
// for the disk before its reply begins; none on failure (logged as above).
std::optional<fs::PlacedFile> place_resume_marker(const std::filesystem::path& dir, const ResumeMarker& marker);
// Flushes a placed marker; warning "resume marker flush failed" on failure.
void flush_resume_marker(fs::PlacedFile& marker, std::string_view chat_id);

// A resume marker a turn's start put in place before the runtime runs, not
// yet flushed. The runtime's first turn keeps it while the file still stands
// (it names the same message) and only flushes it: a second write of the
// marker would sit right before the reply begins.
struct StartedMarker {
  std::shared_ptr<fs::PlacedFile> file;
  std::optional<std::string> resume;  // the agent session the marker names
};

// Deletes the file; a missing file or a failure is ignored.
void remove_marker(const std::filesystem::path& dir, std::string_view chat_id, std::string_view ending);
// The same for a task: the marker's name is gone at once (it is renamed
// aside, which frees nothing), and the file itself is deleted on the
// blocking pool of `ex`, since giving its blocks back can wait for the disk
// (a file system that discards them). A marker placed under the name
// meanwhile stays.
void remove_marker_aside(const rt::Executor& ex, const std::filesystem::path& dir, std::string_view chat_id,
                         std::string_view ending);
bool marker_exists(const std::filesystem::path& dir, std::string_view chat_id, std::string_view ending);

// Deletes every marker a removal set aside and did not get to delete (the
// engine was killed in between): nothing reads those names, so only this
// sweep at start takes them away. For the start only, before any turn
// runs. How many went; a failure is logged ("set-aside marker removal
// failed").
std::size_t sweep_set_aside_markers(const std::filesystem::path& dir);

// Every readable resume marker in the folder; an unreadable one is logged
// ("unreadable resume marker") and left where it is.
std::vector<ResumeMarker> read_resume_markers(const std::filesystem::path& dir);
// The same, or the error of a folder that cannot be read (a missing one
// holds none).
Result<std::vector<ResumeMarker>> load_resume_markers(const std::filesystem::path& dir);

}  // namespace tessarin::engine::sessions
