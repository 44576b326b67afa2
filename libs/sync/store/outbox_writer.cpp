#include "sync/store/outbox_writer.hpp"

#include <cstring>

namespace tessarin::sync {

QueuedBatch::QueuedBatch(std::string_view doc_id, const OutboxBatch& batch, SharedFailureHandler on_failure)
    : on_failure_(std::move(on_failure)) {
  const Sizes n{static_cast<std::uint32_t>(doc_id.size()), static_cast<std::uint32_t>(batch.batch_id.size()),
                static_cast<std::uint32_t>(batch.bytes.size())};
  packed_ = std::make_unique_for_overwrite<std::byte[]>(sizeof(Sizes) + n.doc + n.id + n.bytes);
  std::byte* at = packed_.get();
  std::memcpy(at, &n, sizeof n);
  at += sizeof n;
  std::memcpy(at, doc_id.data(), n.doc);
  at += n.doc;
  std::memcpy(at, batch.batch_id.data(), n.id);
  at += n.id;
  if (n.bytes) std::memcpy(at, batch.bytes.data(), n.bytes);
}

std::string_view QueuedBatch::doc_id() const noexcept { return {text(), sizes().doc}; }

std::string_view QueuedBatch::batch_id() const noexcept { return {text() + sizes().doc, sizes().id}; }

std::span<const std::uint8_t> QueuedBatch::bytes() const noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text() + sizes().doc + sizes().id), sizes().bytes};
}

OutboxBatch QueuedBatch::batch() const {
  auto b = bytes();
  return OutboxBatch{std::string(batch_id()), std::vector<std::uint8_t>(b.begin(), b.end())};
}

OutboxWriter::OutboxWriter(std::function<void()> drain) : drain_(std::move(drain)), thread_([this] { run(); }) {}

OutboxWriter::~OutboxWriter() { stop(); }

std::optional<std::uint64_t> OutboxWriter::queue(QueuedBatch& batch) {
  std::unique_lock lock(mu_);
  space_.wait(lock, [&] {
    return stopping_ || (queued_.size() < kMaxQueuedBatches && queued_bytes_ < kMaxQueuedBytes);
  });
  if (stopping_) return std::nullopt;
  batch.seq = ++last_seq_;
  queued_bytes_ += batch.bytes().size();
  queued_.push_back(std::move(batch));
  // Only the first batch of a burst wakes the thread; the rest ride along
  // in its next transaction.
  if (queued_.size() == 1) wake_.notify_one();
  return last_seq_;
}

std::deque<QueuedBatch> OutboxWriter::take() {
  std::deque<QueuedBatch> out;
  {
    std::lock_guard lock(mu_);
    out.swap(queued_);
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
  done_.wait(lock, [&] { return done_seq_ >= seq; });
}

void OutboxWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  space_.notify_all();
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
        if (const auto& handler = f.queued.on_failure(); handler && *handler) (*handler)(f.queued.batch(), f.error);
      lock.lock();
      done_seq_ = outcome.last_seq;
      done_.notify_all();
      continue;
    }
    if (!queued_.empty()) {
      lock.unlock();
      drain_();
      lock.lock();
      continue;
    }
    return;  // stopping, and everything is done
  }
}

}  // namespace tessarin::sync
