// What the window watches of an open chat: the transcript view (the
// messages with continuations folded, and the replay lengths) and the queue
// view (the queued messages in order), each on a watch channel that keeps
// the latest value and closes when the chat is closed.
//
// A view is read from the document only while someone watches it: the
// first subscriber prepares it, and each refresh after a change is skipped
// while nobody subscribes. Subscriptions are counted (an open chat with a
// subscriber is never evicted); the count lives apart from the chat, so a
// subscription never keeps the chat open by itself.
//
// Concurrency: safe from any thread. `subscribe` and `refresh` read the
// CRDT document and belong on the blocking pool (`refresh_if_cheap` only
// reads what it may on a worker); they are serialised per view, so an older
// read never replaces a newer one.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/runtime/watch.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/transcript_cache.hpp"
#include "engine/dochost/transcript_update.hpp"

namespace tessarin::engine::dochost {

// Both parts shared and immutable; a new replay map is published only when
// a transcript is replayed into the chat, so watchers tell it by identity.
struct TranscriptView {
  std::shared_ptr<const TranscriptEntries> entries;
  std::shared_ptr<const ReplayLengths> replay;
};

// Held by a subscriber for as long as it watches.
class ViewSubscriberGuard {
public:
  explicit ViewSubscriberGuard(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  ViewSubscriberGuard(const ViewSubscriberGuard&) = delete;
  ViewSubscriberGuard& operator=(const ViewSubscriberGuard&) = delete;
  ~ViewSubscriberGuard() { count_->fetch_sub(1, std::memory_order_acq_rel); }

private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

template <class T>
struct ViewSubscription {
  rt::WatchReceiver<T> receiver;
  std::shared_ptr<ViewSubscriberGuard> guard;
};

class TranscriptChannel {
public:
  TranscriptChannel();

  // Counts the subscriber, brings the view up to date when it was not
  // watched, and returns a receiver of it.
  ViewSubscription<TranscriptView> subscribe(const doc::ChatDoc& doc, std::string_view chat_id);
  // Re-reads the transcript when someone watches; a read failure is logged
  // ("transcript read failed") and leaves the view as it was.
  void refresh(const doc::ChatDoc& doc, std::string_view chat_id);
  // `refresh`, when it is cheap enough for the runtime's workers: nobody
  // watches, or only what changes touched is read again, and no other read
  // holds the view. False, with nothing done, otherwise.
  bool refresh_if_cheap(const doc::ChatDoc& doc, std::string_view chat_id);
  // Publishes the lengths of a transcript replayed into the chat.
  void publish_replay(ReplayLengths lengths);
  // From now on every change of the document is told to `note_changed`,
  // and a refresh reads again only the messages a change touched.
  void follow_changes();
  // The containers one change touched; safe inside a commit.
  void note_changed(std::span<const crdt::ContainerId> containers) { cache_.note(containers); }
  std::size_t subscribers() const { return count_->load(std::memory_order_acquire); }

private:
  void read_locked(const doc::ChatDoc& doc, std::string_view chat_id);

  std::mutex read_mu_;
  TranscriptCache cache_;  // under read_mu_, but for note
  rt::WatchSender<TranscriptView> sender_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool current_ = false;  // under read_mu_: the view follows the document
};

class QueueChannel {
public:
  explicit QueueChannel(std::vector<doc::QueuedMessageEntry> initial);

  ViewSubscription<std::vector<doc::QueuedMessageEntry>> subscribe();
  // Re-reads the queue and publishes it when it differs from the view.
  void publish(const doc::ChatDoc& doc);
  std::size_t subscribers() const { return count_->load(std::memory_order_acquire); }
  std::vector<doc::QueuedMessageEntry> current() const { return sender_.get(); }

private:
  std::mutex read_mu_;
  rt::WatchSender<std::vector<doc::QueuedMessageEntry>> sender_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tessarin::engine::dochost
