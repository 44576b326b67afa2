// `JournalWriter`: the session runtime's link to the run journals. The turn
// tasks hand each event over without waiting; one writer task appends them
// in the order they came, in batches, on the blocking pool (an append is a
// file write), so a chat's journal keeps its events' order and a turn never
// waits for the disk.
//
// Also the reading side the runtime needs: the latest agent session a
// chat's journal names, newest first.
//
// Thread-safe; `append` may be called from any task. `flush` waits until
// everything handed over before it is written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/journal/run_journals.hpp"
#include "engine/sessions/links.hpp"

namespace tessarin::engine::sessions {

class JournalWriter final : public TurnJournal {
public:
  JournalWriter(std::shared_ptr<journal::RunJournals> journals, const rt::Executor& executor);
  ~JournalWriter() override;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  void append(std::string_view chat_id, const doc::AgentEvent& event) override;
  rt::Awaitable<void> flush() override;

private:
  struct Item {
    std::string chat_id;
    std::optional<doc::AgentEvent> event;
    // A flush's mark: answered once everything before it is written.
    std::shared_ptr<rt::OneshotSender<bool>> written;
  };
  static rt::Awaitable<void> run(std::shared_ptr<journal::RunJournals> journals, rt::Receiver<Item> items);

  std::shared_ptr<journal::RunJournals> journals_;
  rt::Sender<Item> items_;
  rt::JoinHandle<void> task_;
};

// The latest agent session the chat's journal names (its last
// sessionStarted); none when there is none; fails when the journal cannot
// be read (logged "journal scan for harness session failed"). Blocking.
Result<std::optional<ProviderSession>> scan_journal_session(const journal::RunJournals& journals,
                                                            std::string_view chat_id);

}  // namespace tessarin::engine::sessions
