// The store's note of a chat that holds work for this device, and its
// taking back once the work has gone out.
#include <algorithm>

#include "base/log/log.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

namespace {
constexpr std::string_view log_target = "tessarin_engine::doc_host";
}  // namespace

// A queued head that an edit lease or a review holds waits for a person,
// not for this device.
bool DocHost::holds_waiting_work(const OpenChat& chat) {
  const auto queue = chat.doc->read_queue();
  if (!queue.empty() && !queue.front().delivery_gate) return true;
  auto commands = chat.doc->read_pending_commands();
  if (!commands) return true;
  return std::any_of(commands->begin(), commands->end(),
                     [](const doc::SessionCommandEntry& c) { return c.status == doc::CommandStatus::Pending; });
}

void DocHost::note_waiting_work(OpenChat& chat) {
  // Under the lock whatever the flag says: a clear deciding right now must
  // not take back the note of work committed meanwhile.
  std::lock_guard lock(chat.work_note_mu);
  if (chat.closed.load(std::memory_order_acquire)) return;
  if (chat.work_note != 0 || !hosts_chat(chat.chat_id) || !holds_waiting_work(chat)) return;
  if (auto scheduled = opts_.docs->schedule_job(chat.chat_id, sync::DocsStore::job_deliver); !scheduled) {
    LOG_WARN(log_target, "waiting work note failed", {"chat", chat.chat_id}, {"error", scheduled.error().text()});
    return;
  }
  auto version = opts_.docs->job_version(chat.chat_id, sync::DocsStore::job_deliver);
  chat.work_note = version && *version ? **version : 1;
  chat.work_noted.store(true, std::memory_order_release);
}

void DocHost::clear_waiting_work(OpenChat& chat) {
  if (!chat.work_noted.load(std::memory_order_acquire) || chat.closed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(chat.work_note_mu);
  if (chat.work_note == 0 || holds_waiting_work(chat)) return;
  if (auto finished = opts_.docs->finish_job(chat.chat_id, sync::DocsStore::job_deliver, chat.work_note); !finished) {
    LOG_WARN(log_target, "waiting work note not cleared", {"chat", chat.chat_id}, {"error", finished.error().text()});
    return;
  }
  chat.work_note = 0;
  chat.work_noted.store(false, std::memory_order_release);
}

}  // namespace tessarin::engine::dochost
