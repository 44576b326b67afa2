/*
 * Publishes a chat's transcript and queue on watch channels that hold the latest value. Transcript
 * reads go through a cache and stop while the subscriber count is zero; a cleared flag then makes
 * the next subscriber read first. The queue has no such flag, so its value is kept up with or
 * without watchers. In both channels one mutex spans a document read and its sending.
 */
#include "engine/dochost/chat_views.hpp"

#include "base/log/log.hpp"

namespace tessarin::engine::dochost {

namespace {
constexpr std::string_view log_target = "tessarin_engine::doc_host";
}  // namespace

TranscriptChannel::TranscriptChannel()
    : sender_(TranscriptView{std::make_shared<const TranscriptEntries>(),
                             std::make_shared<const ReplayLengths>()}) {}

ViewSubscription<TranscriptView> TranscriptChannel::subscribe(const doc::ChatDoc& doc, std::string_view chat_id) {
  // Counted before the lock is taken: a refresh running from here on sees a watcher, so it cannot
  // clear the flag behind this subscriber's back.
  count_->fetch_add(1, std::memory_order_acq_rel);
  auto guard = std::make_shared<ViewSubscriberGuard>(count_);
  {
    std::lock_guard lock(read_mu_);
    // A failed read leaves the flag false, so the next subscriber tries again.
    if (!current_) read_locked(doc, chat_id);
  }
  return {sender_.subscribe(), std::move(guard)};
}

void TranscriptChannel::refresh(const doc::ChatDoc& doc, std::string_view chat_id) {
  std::lock_guard lock(read_mu_);
  if (subscribers() == 0) {
    // Nobody watches: the next subscriber reads afresh.
    current_ = false;
    cache_.forget();
    return;
  }
  read_locked(doc, chat_id);
}

bool TranscriptChannel::refresh_if_cheap(const doc::ChatDoc& doc, std::string_view chat_id) {
  // Waiting here could hold a worker for as long as another thread's full read.
  std::unique_lock lock(read_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (subscribers() == 0) {
    current_ = false;
    cache_.forget();
    return true;
  }
  if (!cache_.reads_changes_only(doc)) return false;
  read_locked(doc, chat_id);
  return true;
}

void TranscriptChannel::read_locked(const doc::ChatDoc& doc, std::string_view chat_id) {
  auto entries = cache_.read(doc, chat_id);
  if (!entries) {
    LOG_WARN(log_target, "transcript read failed", {"chat", chat_id}, {"error", entries.error().message()});
    return;
  }
  auto shared = std::make_shared<const TranscriptEntries>(std::move(*entries));
  // Only the entries pointer is swapped; the replay pointer keeps its identity, so watchers see no
  // new replay.
  sender_.modify([&](TranscriptView& view) { view.entries = std::move(shared); });
  current_ = true;
}

void TranscriptChannel::follow_changes() {
  std::lock_guard lock(read_mu_);
  cache_.follow();
}

void TranscriptChannel::publish_replay(ReplayLengths lengths) {
  auto shared = std::make_shared<const ReplayLengths>(std::move(lengths));
  sender_.modify([&](TranscriptView& view) { view.replay = std::move(shared); });
}

QueueChannel::QueueChannel(std::vector<doc::QueuedMessageEntry> initial) : sender_(std::move(initial)) {}

ViewSubscription<std::vector<doc::QueuedMessageEntry>> QueueChannel::subscribe() {
  count_->fetch_add(1, std::memory_order_acq_rel);
  return {sender_.subscribe(), std::make_shared<ViewSubscriberGuard>(count_)};
}

void QueueChannel::publish(const doc::ChatDoc& doc) {
  std::lock_guard lock(read_mu_);
  auto entries = doc.read_queue();
  // An equal list is not sent, so changes elsewhere in the document don't wake queue watchers.
  if (entries == sender_.get()) return;
  sender_.send(std::move(entries));
}

}  // namespace tessarin::engine::dochost
