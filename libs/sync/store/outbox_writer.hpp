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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sync/store/docs_store.hpp"
#include "sync/store/queued_lot.hpp"

namespace tessarin::sync {

// A batch that could not be stored, kept for its failure handler.
struct FailedBatch {
  std::string doc_id;
  OutboxBatch batch;
  SharedFailureHandler on_failure;
  StoreError error;
};

class OutboxWriter {
public:
  // At most this many batches, or bytes, wait for the writer at once.
  static constexpr std::size_t max_queued_batches = 8192;
  static constexpr std::size_t max_queued_bytes = std::size_t{16} << 20;

  // `drain` takes the connection lock, which writes what is queued.
  explicit OutboxWriter(std::function<void()> drain);
  // Stops the thread after it wrote and reported everything queued.
  ~OutboxWriter();
  OutboxWriter(const OutboxWriter&) = delete;
  OutboxWriter& operator=(const OutboxWriter&) = delete;

  // Queues the batch (waiting while the queue is full) and returns its
  // number; nullopt once stopped.
  std::optional<std::uint64_t> queue(std::string_view doc_id, const OutboxBatch& batch,
                                     const SharedFailureHandler& on_failure);
  // Everything queued, in order.
  QueuedLot take();
  // The outcome of the batches `take` returned, up to `last_seq`.
  void written(std::uint64_t last_seq, std::vector<FailedBatch> failures);

  // The last number handed out.
  std::uint64_t queued_seq() const;
  // Every batch up to this number is written or reported failed.
  std::uint64_t done_seq() const;
  // Waits until done_seq() reaches `seq`.
  void wait_done(std::uint64_t seq);
  // The same until `until` at most; whether it did.
  bool wait_done_until(std::uint64_t seq, rt::Instant until);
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
  QueuedLot queued_;                 // under mu_
  std::size_t queued_bytes_ = 0;     // under mu_
  std::deque<Outcome> outcomes_;     // under mu_: written, failures not yet delivered
  std::uint64_t last_seq_ = 0;       // under mu_
  std::uint64_t done_seq_ = 0;       // under mu_
  bool stopping_ = false;            // under mu_
  std::thread thread_;
};

}  // namespace tessarin::sync
