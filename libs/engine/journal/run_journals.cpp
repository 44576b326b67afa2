/*
 * Maps each chat id to one shared entry holding that chat's open appender. The map lock covers the
 * lookup alone, and the entry's own lock covers the open and the write, so a slow disk in one chat
 * does not hold up another. The path, marker, reader and existence calls work from the chat id and
 * take no lock.
 */
#include "engine/journal/run_journals.hpp"

#include <system_error>
#include <variant>

#include "base/fs/private_folder.hpp"
#include "base/log/log.hpp"
#include "engine/journal/journal_path.hpp"

namespace tessarin::engine::journal {

namespace {
constexpr std::string_view log_target = "tessarin_engine::run_journal";
}

RunJournals::RunJournals(std::filesystem::path dir) : dir_(std::move(dir)) {}

Result<std::shared_ptr<RunJournals>> RunJournals::create(std::filesystem::path dir) {
  if (auto made = fs::create_private_folders(dir); !made)
    return fail(Error(made.error().code().message(), made.error().code()).context("creating " + dir.string()));
  return std::make_shared<RunJournals>(std::move(dir));
}

std::filesystem::path RunJournals::path_of(std::string_view chat_id) const {
  return resolve_journal_path(dir_, chat_id);
}

std::filesystem::path RunJournals::marker_of(std::string_view chat_id, std::string_view extension) const {
  return journal_marker_path(path_of(chat_id), extension);
}

std::shared_ptr<RunJournals::Chat> RunJournals::chat(std::string_view chat_id) {
  std::lock_guard lock(chats_mutex_);
  auto it = chats_.find(chat_id);
  if (it == chats_.end()) it = chats_.emplace(std::string(chat_id), std::make_shared<Chat>()).first;
  // The caller gets a share of the entry, so it can lock and use it after the map lock is gone.
  return it->second;
}

JournalLine RunJournals::append(std::string_view chat_id, const doc::AgentEvent& event) {
  auto entry = chat(chat_id);
  std::uint64_t seq = 0;
  std::filesystem::path journal;
  {
    std::lock_guard lock(entry->mutex);
    Result<std::uint64_t> written = fail("not opened");
    // A failed open leaves the appender empty, so the chat's next append tries to open the file
    // again.
    if (!entry->appender) {
      auto opened = JournalAppender::open(path_of(chat_id));
      if (opened) entry->appender.emplace(std::move(*opened));
      else written = fail(std::move(opened.error()));
    }
    if (entry->appender) {
      written = entry->appender->append(event);
      journal = entry->appender->path();
    }
    if (written) seq = *written;
    else LOG_ERROR(log_target, "journal append failed", {"chat", chat_id}, {"error", written.error().message()});
  }
  // Reached even when the append failed; `journal` is empty if the open failed, and the path is
  // then worked out from the chat id. The removal's error is dropped, so a missing marker changes
  // nothing.
  if (std::holds_alternative<doc::event::Done>(event)) {
    auto marker = journal_marker_path(journal.empty() ? path_of(chat_id) : journal, stop_marker_extension);
    std::error_code ec;
    std::filesystem::remove(marker, ec);
  }
  return JournalLine{seq, event};
}

Result<RunJournalReader> RunJournals::open_reader(std::string_view chat_id) const {
  return RunJournalReader::open(path_of(chat_id));
}

bool RunJournals::has_journal(std::string_view chat_id) const {
  std::error_code ec;
  return std::filesystem::exists(path_of(chat_id), ec);
}

}  // namespace tessarin::engine::journal
