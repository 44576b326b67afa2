#include "engine/uploads/chunk_queue.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::uploads {

namespace {

constexpr std::string_view not_written = "upload chunk was not written";

}  // namespace

rt::Awaitable<Result<void>> ChunkQueue::store(api::UploadChunkParams chunk) {
  auto told = rt::oneshot<Result<void>>();
  bool start_writer = false;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(Queued{std::move(chunk), std::move(told.sender)});
    // A running writer takes what is queued; another one only helps once a
    // batch each is waiting.
    if (writers_ < chunk_writers && queued_.size() > writers_ * chunk_batch) {
      ++writers_;
      start_writer = true;
    }
  }
  if (start_writer) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto work = [self = shared_from_this()] { self->write_queued(); };
    rt::post_blocking(ex, std::move(work));
  }
  auto answer = co_await told.receiver.recv();
  // The writer went without a word (the runtime stops).
  if (!answer) co_return fail(std::string(not_written));
  co_return std::move(*answer);
}

Result<void> ChunkQueue::write_one(const api::UploadChunkParams& chunk) noexcept {
  try {
    return uploads_->write_chunk(chunk);
  } catch (...) {
    return fail(std::string(not_written));
  }
}

void ChunkQueue::write_queued() {
  // A writer that ends by an exception still leaves its place, so the next
  // call starts another one.
  struct Leave {
    ChunkQueue& queue;
    bool done = false;
    ~Leave() {
      if (done) return;
      std::lock_guard lock(queue.mu_);
      --queue.writers_;
    }
  } leave{*this};
  std::vector<Queued> batch;
  batch.reserve(chunk_batch);
  std::vector<Result<void>> answers;
  answers.reserve(chunk_batch);
  while (true) {
    batch.clear();
    answers.clear();
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) {
        --writers_;
        leave.done = true;
        return;
      }
      while (!queued_.empty() && batch.size() < chunk_batch) {
        batch.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
    }
    try {
      uploads_->tidy();
    } catch (...) {
      // Tidying is housekeeping; the chunks are written all the same.
    }
    for (auto& queued : batch) {
      answers.push_back(write_one(queued.chunk));
      // The text is on disk: its memory goes before the batch is answered.
      queued.chunk = {};
    }
    // Answered together: the calls' connection takes them in one turn.
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].told.send(std::move(answers[i]));
  }
}

}  // namespace tessarin::engine::uploads
