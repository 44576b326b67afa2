#include "engine/dochost/open_chat.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace tessarin::engine::dochost {

OpenChat::OpenChat(std::string id, std::shared_ptr<doc::ChatDoc> document, std::uint32_t gen, std::int64_t now_ms,
                   std::uint64_t stored_bytes)
    : chat_id(std::move(id)),
      doc(std::move(document)),
      room_gen(gen),
      queue(doc->read_queue()),
      last_used_ms(now_ms),
      snapshot_bytes(stored_bytes) {}

OpenChat::~OpenChat() {
  // The callbacks first: they reach into the members.
  doc_events_.reset();
  std::lock_guard lock(subs_mu_);
  local_updates_.reset();
}

void OpenChat::watch_document() {
  transcript.follow_changes();
  doc_events_ = doc->document().subscribe([this](const crdt::DocEvent& event) {
    // Noted before the change is announced, so the refresh it wakes sees it.
    transcript.note_changed(event.containers);
    changes.modify([](std::uint64_t& revision) { ++revision; });
    // Counted only: the change loop's settle step writes it (this runs
    // inside the commit, under the document's lock).
    if (persistence) persistence->count_change();
  });
}

void OpenChat::publish_local_updates(std::shared_ptr<sync::DocsStore> store, std::string replayed_through) {
  auto publisher = sync::LocalUpdatePublisher::create(doc->document(), chat_id, self_, std::move(store));
  auto subscription = publisher->listen(doc->document());
  std::lock_guard lock(subs_mu_);
  publisher_ = std::move(publisher);
  replayed_through_ = std::move(replayed_through);
  local_updates_ = std::move(subscription);
}

bool OpenChat::publishes_local_updates() const {
  std::lock_guard lock(subs_mu_);
  return publisher_ != nullptr;
}

std::shared_ptr<sync::LocalUpdatePublisher> OpenChat::local_update_publisher() const {
  std::lock_guard lock(subs_mu_);
  return publisher_;
}

void OpenChat::stop_publishing() {
  crdt::Subscription ended;
  std::lock_guard lock(subs_mu_);
  ended = std::move(local_updates_);
  publisher_.reset();
}

SnapshotCover OpenChat::capture_cover() {
  if (!local_journal.load(std::memory_order_acquire)) return {};
  SnapshotCover cover;
  std::shared_ptr<sync::LocalUpdatePublisher> publisher;
  {
    std::lock_guard lock(subs_mu_);
    publisher = publisher_;
    cover.through_batch = replayed_through_;
  }
  // The publisher's rows come after the replayed ones, and after any the
  // load could not take: those are never dropped, nor what follows them.
  if (publisher && !outbox_held_back.load(std::memory_order_acquire)) {
    if (auto last = publisher->last_queued(); !last.empty()) cover.through_batch = std::move(last);
  }
  std::lock_guard lock(retained_mu_);
  cover.retained = retained_.size();
  return cover;
}

void OpenChat::covered(const SnapshotCover& cover) {
  if (!local_journal.load(std::memory_order_acquire)) return;
  std::lock_guard lock(retained_mu_);
  retained_.erase(retained_.begin(),
                  retained_.begin() + static_cast<std::ptrdiff_t>(std::min(cover.retained, retained_.size())));
  if (retained_.empty()) storage_failed.store(false, std::memory_order_release);
}

std::size_t OpenChat::retained_batch_count() const {
  std::lock_guard lock(retained_mu_);
  return retained_.size();
}

void OpenChat::push_update(std::string_view batch_id, std::span<const std::uint8_t> bytes) {
  // The publisher holds the client slot over this call.
  if (chat_client) {
    chat_client->push_update(std::string(batch_id), std::string(bytes.begin(), bytes.end()));
    return;
  }
  detached_.push_back({std::string(batch_id), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  if (detached_.size() > max_detached_batches) detached_.pop_front();
}

std::vector<sync::OutboxBatch> OpenChat::take_detached_batches() {
  std::vector<sync::OutboxBatch> out(std::make_move_iterator(detached_.begin()), std::make_move_iterator(detached_.end()));
  detached_.clear();
  return out;
}

std::optional<sync::ChatSyncStatus> OpenChat::room_status() {
  auto slot = lock_chat_client();
  if (!chat_client) return std::nullopt;
  return chat_client->status();
}

std::vector<sync::OutboxBatch> OpenChat::retained_batches() const {
  std::lock_guard lock(retained_mu_);
  return retained_;
}

void OpenChat::retained_batches_stored(std::size_t count) {
  std::lock_guard lock(retained_mu_);
  retained_.erase(retained_.begin(), retained_.begin() + static_cast<std::ptrdiff_t>(std::min(count, retained_.size())));
  if (retained_.empty()) storage_failed.store(false, std::memory_order_release);
}

void OpenChat::retain_failed_batch(sync::OutboxBatch batch) {
  // Under the list's lock, so a save that forgets the list cannot clear
  // the flag of a batch it did not cover.
  std::lock_guard lock(retained_mu_);
  storage_failed.store(true, std::memory_order_release);
  retained_.push_back(std::move(batch));
}

std::uint64_t OpenChat::estimated_bytes() const {
  std::uint64_t size = snapshot_bytes.load(std::memory_order_relaxed);
  if (persistence) size = std::max(size, persistence->last_size());
  std::uint64_t estimate = size * estimate_factor;  // wraps, as a 64-bit product does
  return estimate <= estimate_floor_bytes ? estimate_floor_bytes : estimate;
}

std::optional<std::string> OpenChat::last_acted_stop() const {
  std::lock_guard lock(stop_mu_);
  return last_acted_stop_;
}

void OpenChat::set_last_acted_stop(std::string command_id) {
  std::lock_guard lock(stop_mu_);
  last_acted_stop_ = std::move(command_id);
}

}  // namespace tessarin::engine::dochost
