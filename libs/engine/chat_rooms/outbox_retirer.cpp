/*
 * Callers add batch ids to a queue kept per chat, and one worker thread takes the whole queue at a
 * time and deletes those batches from the store. A mutex guards the queue and two flags; the store
 * is called with the mutex released, so adding never waits on it.
 */
#include "engine/chat_rooms/outbox_retirer.hpp"

#include "base/log/log.hpp"

namespace tessarin::engine::chat_rooms {

namespace {
constexpr std::string_view log_target = "tessarin_engine::chat2_host";
}

OutboxRetirer::OutboxRetirer(std::shared_ptr<sync::DocsStore> store) : store_(std::move(store)) {
  thread_ = std::thread([this] { run(); });
}

// Stopping does not discard work: run() leaves only once the queue is empty, so the join waits for
// the remaining deletions.
OutboxRetirer::~OutboxRetirer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void OutboxRetirer::remove(std::string_view chat_id, std::string_view batch_id) {
  {
    std::lock_guard lock(mu_);
    auto it = queued_.find(chat_id);
    if (it == queued_.end()) it = queued_.emplace(std::string(chat_id), std::vector<std::string>{}).first;
    it->second.emplace_back(batch_id);
  }
  ready_.notify_one();
}

void OutboxRetirer::flush() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return queued_.empty() && !busy_; });
}

void OutboxRetirer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;
    auto groups = std::exchange(queued_, {});
    // Set under the same lock that empties the queue, or flush() could see an empty queue while
    // the deletions are still running.
    busy_ = true;
    lock.unlock();
    // A batch still in the writer's queue lands first, or the delete would
    // miss it and the row would outlive its ack.
    (void)store_->flush_outbox();
    for (const auto& [chat, ids] : groups) {
      if (auto removed = store_->remove_outbox_batches(chat, ids); !removed)
        LOG_WARN(log_target, "chat2: acknowledged batches not removed; they replay as duplicates", {"chat", chat},
                 {"error", removed.error().text()});
    }
    lock.lock();
    busy_ = false;
    done_.notify_all();
  }
}

}  // namespace tessarin::engine::chat_rooms
