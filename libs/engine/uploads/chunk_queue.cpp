#include "engine/uploads/chunk_queue.hpp"

#include <optional>
#include <utility>

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::uploads {

rt::Awaitable<Result<void>> ChunkQueue::store(api::UploadChunkParams chunk) {
  std::optional<rt::OneshotReceiver<Turn>> queued;
  {
    std::lock_guard lock(mu_);
    if (writers_ < chunk_writers) {
      ++writers_;
    } else {
      auto told = rt::oneshot<Turn>();
      queued_.push_back({std::move(chunk), std::move(told.sender)});
      queued.emplace(std::move(told.receiver));
    }
  }
  if (queued) {
    auto turn = co_await queued->recv();
    // The writer went without a word (the runtime stops, or the write threw).
    if (!turn) co_return fail("upload chunk was not written");
    if (auto* result = std::get_if<Result<void>>(&*turn)) co_return std::move(*result);
    chunk = std::get<api::UploadChunkParams>(std::move(*turn));
  }
  // Named: GCC 12 mishandles temporaries alive across a co_await.
  auto work = [self = shared_from_this(), chunk = std::move(chunk)] { return self->write_batch(chunk); };
  co_return co_await rt::run_blocking(std::move(work));
}

void ChunkQueue::hand_over() {
  while (true) {
    Queued next;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) {
        --writers_;
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    // A call that is gone takes its chunk with it.
    if (next.told.send(Turn(std::move(next.chunk)))) return;
  }
}

Result<void> ChunkQueue::write_batch(const api::UploadChunkParams& first) {
  // Whatever ends this job, its turn passes on.
  struct HandOver {
    ChunkQueue& queue;
    ~HandOver() { queue.hand_over(); }
  } hand_over_at_end{*this};
  uploads_->tidy();
  auto own = uploads_->write_chunk(first);
  for (std::size_t written = 1; written < chunk_batch; ++written) {
    Queued next;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) break;
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    next.told.send(Turn(uploads_->write_chunk(next.chunk)));
  }
  return own;
}

}  // namespace tessarin::engine::uploads
