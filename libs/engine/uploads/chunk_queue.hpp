// The `UploadChunk` arm's way to the blocking pool: a call queues its chunk
// and waits for its answer; writer jobs on the pool take the queued chunks
// in batches (up to `chunk_batch`), write them and answer each batch's calls
// together, and go on while chunks are queued. A job starts only when no
// writer is running, or when the chunks queued outgrow the running writers
// (a batch for each), up to `chunk_writers` jobs at once. A sender with many
// chunks in flight so costs no hand-off to the pool per chunk, and the
// answers of a batch reach their connection together rather than one wake
// of it each.
//
// Each call still gets its own answer, once its chunk is written; a call
// cut short while queued may leave its chunk unwritten. Safe from any task;
// shared by handle.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "api/uploads/upload_params.hpp"
#include "base/error.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "engine/uploads/chunked_upload.hpp"

namespace tessarin::engine::uploads {

inline constexpr std::size_t chunk_batch = 4;
inline constexpr std::size_t chunk_writers = 4;

class ChunkQueue : public std::enable_shared_from_this<ChunkQueue> {
public:
  explicit ChunkQueue(std::shared_ptr<ChunkedUploads> uploads) : uploads_(std::move(uploads)) {}

  // Stores the chunk as `ChunkedUploads::store_chunk` does.
  rt::Awaitable<Result<void>> store(api::UploadChunkParams chunk);

private:
  struct Queued {
    api::UploadChunkParams chunk;
    rt::OneshotSender<Result<void>> told;
  };

  // On the blocking pool: batches of the queued chunks until none is left.
  void write_queued();
  // One chunk's outcome; a write that throws is a chunk not written.
  Result<void> write_one(const api::UploadChunkParams& chunk) noexcept;

  std::shared_ptr<ChunkedUploads> uploads_;
  std::mutex mu_;
  std::deque<Queued> queued_;
  std::size_t writers_ = 0;
};

}  // namespace tessarin::engine::uploads
