/*
 * Passes batches from committers to one writer thread, with one mutex over all shared state and a
 * condition variable for each kind of waiter. A batch is numbered in queue, leaves through take
 * while drain_ runs, and its outcome comes back through written.
 */
#include "sync/store/outbox_writer.hpp"

namespace tessarin::sync {

OutboxWriter::OutboxWriter(std::function<void()> drain) : drain_(std::move(drain)), thread_([this] { run(); }) {}

OutboxWriter::~OutboxWriter() { stop(); }

std::optional<std::uint64_t> OutboxWriter::queue(std::string_view doc_id, const OutboxBatch& batch,
                                                 const SharedFailureHandler& on_failure) {
  std::unique_lock lock(mu_);
  // The limits are tested before the batch is added, so a queue one byte short of 16 MiB still
  // admits a batch of any size, and a batch above the limit cannot wait forever.
  space_.wait(lock, [&] {
    return stopping_ || (queued_.size() < max_queued_batches && queued_bytes_ < max_queued_bytes);
  });
  if (stopping_) return std::nullopt;
  // The counter moves only after the push, so a push that throws uses up no number.
  queued_.push(last_seq_ + 1, doc_id, batch, on_failure);
  ++last_seq_;
  queued_bytes_ += batch.bytes.size();
  // Only the first batch of a burst wakes the thread; the rest ride along
  // in its next transaction.
  if (queued_.size() == 1) wake_.notify_one();
  return last_seq_;
}

QueuedLot OutboxWriter::take() {
  QueuedLot out;
  {
    std::lock_guard lock(mu_);
    out = std::move(queued_);
    queued_bytes_ = 0;
  }
  space_.notify_all();
  return out;
}

void OutboxWriter::written(std::uint64_t last_seq, std::vector<FailedBatch> failures) {
  std::lock_guard lock(mu_);
  if (failures.empty() && outcomes_.empty()) {
    done_seq_ = last_seq;
    done_.notify_all();
    return;
  }
  // Failures wait for the thread, and so does every later outcome, to keep
  // the order.
  outcomes_.push_back(Outcome{last_seq, std::move(failures)});
  wake_.notify_one();
}

std::uint64_t OutboxWriter::queued_seq() const {
  std::lock_guard lock(mu_);
  return last_seq_;
}

std::uint64_t OutboxWriter::done_seq() const {
  std::lock_guard lock(mu_);
  return done_seq_;
}

void OutboxWriter::wait_done(std::uint64_t seq) {
  std::unique_lock lock(mu_);
  // A number not handed out yet blocks here until some batch gets it and completes.
  done_.wait(lock, [&] { return done_seq_ >= seq; });
}

bool OutboxWriter::wait_done_until(std::uint64_t seq, rt::Instant until) {
  std::unique_lock lock(mu_);
  return done_.wait_until(lock, until, [&] { return done_seq_ >= seq; });
}

void OutboxWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  space_.notify_all();
  // A later stop, such as the destructor's after an explicit one, skips the join.
  if (thread_.joinable()) thread_.join();
}

void OutboxWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !queued_.empty() || !outcomes_.empty() || stopping_; });
    if (!outcomes_.empty()) {
      Outcome outcome = std::move(outcomes_.front());
      outcomes_.pop_front();
      lock.unlock();
      for (auto& f : outcome.failures)
        if (f.on_failure && *f.on_failure) (*f.on_failure)(f.batch, f.error);
      lock.lock();
      done_seq_ = outcome.last_seq;
      done_.notify_all();
      continue;
    }
    if (!queued_.empty()) {
      // Released because drain_ leads to take and written, which lock mu_ themselves. stopping_ is
      // not consulted first, so batches queued before a stop are still drained.
      lock.unlock();
      drain_();
      lock.lock();
      continue;
    }
    return;  // stopping, and everything is done
  }
}

}  // namespace tessarin::sync
