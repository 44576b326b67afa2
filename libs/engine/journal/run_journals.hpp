// `RunJournals`: the engine's run journals, one JSON-lines file per chat in
// the "journals" folder, holding every agent event the session runtime
// records for the chat, oldest first. The session runtime appends while a
// turn runs and reads back newest first (after a restart, to resume a
// session or to recover an interrupted run).
//
//   auto line = journals->append(chat_id, event);   // seq 0: not journalled
//   auto reader = journals->open_reader(chat_id);   // then reader->next_line()
//
// `append` keeps one appender per chat for the life of the service, made on
// the chat's first append, and serialises the chat's appends under its own
// lock; a failure is logged ("journal append failed") and answered with seq
// 0, never thrown back into the turn. After a done event it deletes the
// chat's stop marker. Publishing the appended line to live listeners is the
// caller's.
//
// Thread-safe. Every call does blocking file I/O: async code runs it on a
// blocking thread (rt::run_blocking), awaiting each append before the next
// so a chat's lines keep the order of its events.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "doc/records/agent_event.hpp"
#include "engine/journal/journal_appender.hpp"
#include "engine/journal/journal_line.hpp"
#include "engine/journal/journal_reader.hpp"

namespace tessarin::engine::journal {

class RunJournals {
public:
  // Over `dir`, the "journals" folder (made by `create`, or already there).
  explicit RunJournals(std::filesystem::path dir);

  // Creates the folder with its parents (0777 less the umask) and the
  // service over it.
  static Result<std::shared_ptr<RunJournals>> create(std::filesystem::path dir);

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // The chat's journal file (resolve_journal_path).
  std::filesystem::path path_of(std::string_view chat_id) const;
  // The chat's marker file with `extension` (".stopped") beside its journal.
  std::filesystem::path marker_of(std::string_view chat_id, std::string_view extension) const;

  // Appends one event; the line with its seq, or seq 0 when it was not
  // journalled (logged).
  JournalLine append(std::string_view chat_id, const doc::AgentEvent& event);

  // A reader at the end of the chat's journal (see RunJournalReader::open).
  Result<RunJournalReader> open_reader(std::string_view chat_id) const;

  // Whether the chat has a journal file.
  bool has_journal(std::string_view chat_id) const;

private:
  struct Chat {
    std::mutex mutex;  // orders the chat's appends
    std::optional<JournalAppender> appender;  // opened on first append
  };
  std::shared_ptr<Chat> chat(std::string_view chat_id);

  std::filesystem::path dir_;
  std::mutex chats_mutex_;  // held only to find or add an entry
  std::map<std::string, std::shared_ptr<Chat>, std::less<>> chats_;
};

// The stop marker's extension, deleted after a done event.
inline constexpr std::string_view stop_marker_extension = ".stopped";

}  // namespace tessarin::engine::journal
