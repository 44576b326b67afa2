#include "engine/dochost/chat_persistence.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::dochost {

namespace {
constexpr std::string_view log_target = "tessarin_engine::chat_persistence";
// The epoch every chat2 snapshot row carries.
constexpr std::int64_t chat2_epoch = 2;
}  // namespace

ChatPersistence::ChatPersistence(std::weak_ptr<doc::ChatDoc> doc, std::shared_ptr<sync::DocsStore> store,
                                 std::string doc_id, std::uint64_t cursor, bool verified,
                                 std::weak_ptr<SnapshotCoverage> coverage)
    : doc_(std::move(doc)),
      store_(std::move(store)),
      coverage_(std::move(coverage)),
      doc_id_(std::move(doc_id)),
      cursor_verified_(verified),
      cursor_(verified ? cursor : 0) {}

std::shared_ptr<ChatPersistence> ChatPersistence::open(const std::shared_ptr<doc::ChatDoc>& doc,
                                                       std::shared_ptr<sync::DocsStore> store, std::string doc_id,
                                                       std::uint64_t cursor, Worker worker,
                                                       std::weak_ptr<SnapshotCoverage> coverage) {
  // A store error reads as "not verified": the cursor then starts at 0.
  auto verified = store->snapshot_cursor_verified(doc_id);
  std::shared_ptr<ChatPersistence> self(new ChatPersistence(doc, std::move(store), std::move(doc_id), cursor,
                                                            verified && *verified, std::move(coverage)));
  if (worker.executor && worker.clock) {
    auto wakes = rt::channel<bool>(1);
    self->notify_ = std::move(wakes.sender);
    std::weak_ptr<ChatPersistence> weak = self;
    auto work = run_worker(weak, std::move(wakes.receiver), *worker.clock);
    // The worker ends when this object goes; nothing waits for it.
    if (worker.tasks) (void)worker.tasks->spawn(worker.executor, std::move(work));
    else (void)rt::spawn(worker.executor, std::move(work));
  }
  return self;
}

void ChatPersistence::note_change(bool urgent) {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  if (urgent) flush_now_.store(true, std::memory_order_release);
  if (notify_) {
    (void)notify_->try_send(true);  // a full slot already wakes the worker
    return;
  }
  (void)persist_now();
}

void ChatPersistence::replace_cursor(std::uint64_t value) {
  auto old = cursor_.exchange(value, std::memory_order_acq_rel);
  note_change(old != value);
}

void ChatPersistence::raise_cursor(std::uint64_t value, bool after_import) {
  auto current = cursor_.load(std::memory_order_acquire);
  while (current < value && !cursor_.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
  note_change(!after_import);
}

void ChatPersistence::retire() {
  std::lock_guard lock(write_mu_);
  retired_.store(true, std::memory_order_release);
}

bool ChatPersistence::all_saved() const {
  std::lock_guard lock(write_mu_);
  return saved_ == changes_.load(std::memory_order_acquire);
}

bool ChatPersistence::persist_now() {
  // Before the writer's own lock: the call holding it saves through here.
  auto coverage = coverage_.lock();
  std::unique_lock<std::recursive_timed_mutex> hold;
  if (coverage && !(hold = coverage->hold_saves()).owns_lock()) return false;
  std::lock_guard lock(write_mu_);
  auto counted = changes_.load(std::memory_order_acquire);
  if (counted == saved_ || retired_.load(std::memory_order_acquire)) return true;
  auto doc = doc_.lock();
  if (!doc) return true;  // nothing left to save it from
  auto cursor = cursor_.load(std::memory_order_acquire);
  // Taken before the export, so the snapshot holds everything it covers.
  const SnapshotCover cover = coverage ? coverage->capture_cover() : SnapshotCover{};
  // Under the document's lock, so the export never splits an entry that a
  // writer is building.
  auto bytes = [&] {
    auto edits = doc->lock();
    return doc->export_snapshot();
  }();
  if (!bytes) {
    LOG_WARN(log_target, "chat snapshot failed; retrying", {"chat", doc_id_}, {"error", bytes.error().message()});
    return false;
  }
  last_size_.store(bytes->size(), std::memory_order_relaxed);
  auto saved = store_->save_snapshot_verified(doc_id_, *bytes, static_cast<std::int64_t>(cursor), chat2_epoch,
                                              {cover.through_batch});
  if (!saved) {
    LOG_WARN(log_target, "chat snapshot failed; retrying", {"chat", doc_id_}, {"error", saved.error().text()});
    return false;
  }
  saved_ = counted;
  if (coverage) coverage->covered(cover);
  return true;
}

rt::Awaitable<void> ChatPersistence::run_worker(std::weak_ptr<ChatPersistence> weak, rt::Receiver<bool> wakes,
                                                const rt::Clock& clock) {
  for (;;) {
    if (!co_await wakes.recv()) co_return;  // the object is gone
    const auto deadline = clock.now() + snapshot_coalesce_delay;
    // Later wakes of the burst keep the deadline; an urgent one cuts it.
    for (;;) {
      {
        auto waiting = weak.lock();
        if (!waiting) co_return;
        if (waiting->flush_now_.exchange(false, std::memory_order_acq_rel)) break;
      }
      auto left = deadline - clock.now();
      if (left <= rt::Duration::zero()) break;
      auto woke = co_await rt::with_timeout(clock, left, wakes.recv());
      if (!woke) break;           // the deadline
      if (!*woke) co_return;      // closed: the object is gone
    }
    auto self = weak.lock();
    if (!self) co_return;
    // This write covers every change counted so far; an urgent change
    // from now on asks for the next one.
    self->flush_now_.store(false, std::memory_order_release);
    {
      auto gate = co_await self->store_->write_gate().lock();
      auto write = [self] { return self->persist_now(); };
      auto wrote = co_await rt::run_blocking(std::move(write));
      if (!wrote) LOG_ERROR(log_target, "chat snapshot worker failed", {"error", wrote.error().message()});
    }
    // A failed write, or changes that came in during it: once more after
    // another delay.
    if (!self->doc_.expired() && !self->all_saved() && self->notify_) (void)self->notify_->try_send(true);
  }
}

}  // namespace tessarin::engine::dochost
