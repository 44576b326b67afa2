#pragma once
// The queue behind DocsStore::queue_outbox_batch and the thread that empties
// it. Batches are numbered as they are queued. Whoever holds the store's
// connection lock takes everything queued and writes it in one transaction
// (the writer thread when nobody else does) and hands the outcome back with
// `written`. The thread then delivers the failures to their handlers, in
// queue order and with no store lock held, and only after that counts the
// batches as done, so a caller that waited for a batch finds its failure
// already handed over.
//
// A full queue makes the committer wait for the writer: memory stays bounded
// however fast chats change.
//
// Thread-safe; `take` and `written` are called with the store's connection
// lock held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sync/store/docs_store.hpp"

namespace tessarin::sync {

// One queued batch. A full queue holds thousands while the writer stores
// the previous lot, so the chat's id, the batch id and the update share one
// allocation, and the failure handler is the one its publisher shares.
class QueuedBatch {
public:
  QueuedBatch(std::string_view doc_id, const OutboxBatch& batch, SharedFailureHandler on_failure);

  std::string_view doc_id() const noexcept;
  std::string_view batch_id() const noexcept;
  std::span<const std::uint8_t> bytes() const noexcept;
  // The batch as its failure handler sees it (a copy).
  OutboxBatch batch() const;
  const SharedFailureHandler& on_failure() const noexcept { return on_failure_; }

  std::uint64_t seq = 0;

private:
  struct Sizes {
    std::uint32_t doc = 0, id = 0, bytes = 0;
  };
  const Sizes& sizes() const noexcept { return *reinterpret_cast<const Sizes*>(packed_.get()); }
  const char* text() const noexcept { return reinterpret_cast<const char*>(packed_.get() + sizeof(Sizes)); }

  std::unique_ptr<std::byte[]> packed_;  // Sizes, then the doc id, batch id and bytes
  SharedFailureHandler on_failure_;
};

struct FailedBatch {
  QueuedBatch queued;
  StoreError error;
};

class OutboxWriter {
public:
  // At most this many batches, or bytes, wait for the writer at once.
  static constexpr std::size_t kMaxQueuedBatches = 8192;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

  // `drain` takes the connection lock, which writes what is queued.
  explicit OutboxWriter(std::function<void()> drain);
  // Stops the thread after it wrote and reported everything queued.
  ~OutboxWriter();
  OutboxWriter(const OutboxWriter&) = delete;
  OutboxWriter& operator=(const OutboxWriter&) = delete;

  // Queues the batch (waiting while the queue is full) and returns its
  // number; nullopt once stopped, the batch left untouched.
  std::optional<std::uint64_t> queue(QueuedBatch& batch);
  // Everything queued, in order. A deque, like the queue itself: thousands
  // of batches never make one large block, whose release would have the
  // allocator keep every later large buffer in its heap.
  std::deque<QueuedBatch> take();
  // The outcome of the batches `take` returned, up to `last_seq`.
  void written(std::uint64_t last_seq, std::vector<FailedBatch> failures);

  // The last number handed out.
  std::uint64_t queued_seq() const;
  // Every batch up to this number is written or reported failed.
  std::uint64_t done_seq() const;
  // Waits until done_seq() reaches `seq`.
  void wait_done(std::uint64_t seq);
  // Stops taking batches and ends the thread once everything is done.
  void stop();

private:
  struct Outcome {
    std::uint64_t last_seq;
    std::vector<FailedBatch> failures;
  };
  void run();

  std::function<void()> drain_;
  mutable std::mutex mu_;
  std::condition_variable wake_;   // the thread: work or stop
  std::condition_variable space_;  // committers: the queue was taken
  std::condition_variable done_;   // waiters: done_seq_ moved
  std::deque<QueuedBatch> queued_;  // under mu_
  std::size_t queued_bytes_ = 0;     // under mu_
  std::deque<Outcome> outcomes_;     // under mu_: written, failures not yet delivered
  std::uint64_t last_seq_ = 0;       // under mu_
  std::uint64_t done_seq_ = 0;       // under mu_
  bool stopping_ = false;            // under mu_
  std::thread thread_;
};

}  // namespace tessarin::sync
