// The `UploadChunk` arm's way to the blocking pool: chunks queue up, and a
// pool job that writes one also writes those queued meanwhile (a batch of
// up to `chunk_batch` before it hands over), with at most `chunk_writers`
// such jobs at once. A sender with many chunks in flight so costs one
// hand-off to the pool per batch rather than per chunk, and the staging
// folder has a few writers rather than one per chunk in flight.
//
// Each call still gets its own answer, as soon as its chunk is written; a
// call cut short while queued may leave its chunk unwritten. Safe from any
// task; shared by handle.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "api/uploads/upload_params.hpp"
#include "base/error.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "engine/uploads/chunked_upload.hpp"

namespace tessarin::engine::uploads {

inline constexpr std::size_t chunk_batch = 16;
inline constexpr std::size_t chunk_writers = 4;

class ChunkQueue : public std::enable_shared_from_this<ChunkQueue> {
public:
  explicit ChunkQueue(std::shared_ptr<ChunkedUploads> uploads) : uploads_(std::move(uploads)) {}

  // Stores the chunk as `ChunkedUploads::store_chunk` does.
  rt::Awaitable<Result<void>> store(api::UploadChunkParams chunk);

private:
  // What a queued call is told: its chunk's result, or its chunk back when
  // the call is to write the next batch itself.
  using Turn = std::variant<Result<void>, api::UploadChunkParams>;
  struct Queued {
    api::UploadChunkParams chunk;
    rt::OneshotSender<Turn> told;
  };

  // On the blocking pool: `chunk`, then a batch of the queued ones.
  Result<void> write_batch(const api::UploadChunkParams& chunk);
  // Makes the oldest queued call a writer, or ends a writer's turn.
  void hand_over();

  std::shared_ptr<ChunkedUploads> uploads_;
  std::mutex mu_;
  std::deque<Queued> queued_;
  std::size_t writers_ = 0;
};

}  // namespace tessarin::engine::uploads
