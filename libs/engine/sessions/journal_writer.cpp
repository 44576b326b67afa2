#include "engine/sessions/journal_writer.hpp"

#include <vector>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
// Events written by one blocking call at most.
constexpr std::size_t batch_limit = 1024;
}  // namespace

JournalWriter::JournalWriter(std::shared_ptr<journal::RunJournals> journals, const rt::Executor& executor)
    : journals_(std::move(journals)) {
  auto items = rt::unbounded_channel<Item>();
  items_ = std::move(items.sender);
  auto work = run(journals_, std::move(items.receiver));
  task_ = rt::spawn(executor, std::move(work));
}

JournalWriter::~JournalWriter() { items_.reset(); }

void JournalWriter::append(std::string_view chat_id, const doc::AgentEvent& event) {
  (void)items_.try_send(Item{std::string(chat_id), event, nullptr});
}

rt::Awaitable<void> JournalWriter::flush() {
  auto mark = rt::oneshot<bool>();
  auto sent = items_.try_send(Item{{}, std::nullopt, std::make_shared<rt::OneshotSender<bool>>(std::move(mark.sender))});
  if (sent != rt::TrySend::sent) co_return;
  (void)co_await mark.receiver.recv();
}

rt::Awaitable<void> JournalWriter::run(std::shared_ptr<journal::RunJournals> journals, rt::Receiver<Item> items) {
  for (;;) {
    auto first = co_await items.recv();
    if (!first) co_return;
    std::vector<Item> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < batch_limit) {
      auto more = items.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto write = [journals, batch = std::move(batch)]() mutable {
      for (auto& item : batch) {
        if (item.event) (void)journals->append(item.chat_id, *item.event);
        if (item.written) item.written->send(true);
      }
    };
    (void)co_await rt::run_blocking(std::move(write));
  }
}

Result<std::optional<ProviderSession>> scan_journal_session(const journal::RunJournals& journals,
                                                            std::string_view chat_id) {
  auto reader = journals.open_reader(chat_id);
  if (!reader) {
    LOG_WARN(log_target, "journal scan for harness session failed", {"chat", chat_id},
             {"error", reader.error().chain_text()});
    return std::unexpected(std::move(reader.error()));
  }
  for (;;) {
    auto line = reader->next_line();
    if (!line) {
      LOG_WARN(log_target, "journal scan for harness session failed", {"chat", chat_id},
               {"error", line.error().chain_text()});
      return std::unexpected(std::move(line.error()));
    }
    if (!*line) return std::nullopt;
    if (const auto* started = std::get_if<doc::event::SessionStarted>(&(*line)->event))
      return ProviderSession{started->session_id, started->cwd, started->harness};
  }
}

}  // namespace tessarin::engine::sessions
