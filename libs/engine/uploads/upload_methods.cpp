/*
 * Registers the handlers for storing a chunk, committing an upload and reading an attachment back,
 * stopping at the first one the table refuses. They share one services object. Commits and reads
 * are wrapped as closures for the blocking pool and the coroutine waits for the result, while
 * chunks go through a shared queue.
 */
#include "engine/uploads/upload_methods.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/engine/engine_replies.hpp"
#include "api/uploads/upload_params.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/uploads/attachment_read.hpp"
#include "engine/uploads/chunk_queue.hpp"

namespace tessarin::engine::uploads {

namespace {

// Takes the pointer by value because the coroutine is spawned and can outlive the arm that started
// it; its frame keeps the uploads alive.
rt::Awaitable<void> remove_committed_chunks(std::shared_ptr<ChunkedUploads> uploads) {
  auto work = [uploads] { uploads->remove_set_aside(); };
  co_await rt::run_blocking(std::move(work));
}

}  // namespace

Result<void> register_upload_methods(dispatch::MethodTableBuilder& table, UploadServices services) {
  // Each arm that uses the services, and each closure it sends to the pool, holds a copy of this
  // pointer, so they last as long as any work that uses them.
  auto shared = std::make_shared<const UploadServices>(std::move(services));
  auto chunks = std::make_shared<ChunkQueue>(shared->uploads);
  if (auto r = table.add(api::Method::UploadChunk,
                         dispatch::make_arm<api::UploadChunkParams>(
                             [chunks](api::UploadChunkParams p) -> rt::Awaitable<Result<api::OkReply>> {
                               auto stored = co_await chunks->store(std::move(p));
                               if (!stored) co_return std::unexpected(stored.error());
                               co_return api::OkReply{};
                             }));
      !r)
    return r;
  if (auto r = table.add(
          api::Method::UploadCommit,
          dispatch::make_arm<api::UploadCommitParams>(
              [shared](api::UploadCommitParams p) -> rt::Awaitable<Result<api::UploadCommitReply>> {
                auto work = [shared, p = std::move(p)] { return shared->uploads->commit(p); };
                auto stored = co_await rt::run_blocking(std::move(work));
                // A failed commit returns here, so it neither starts the removal nor calls the
                // committed callback.
                if (!stored) co_return std::unexpected(stored.error());
                // The staging files go while the answer goes out.
                rt::spawn(co_await boost::asio::this_coro::executor, remove_committed_chunks(shared->uploads));
                // Runs inside the arm before the reply is returned, so a slow callback holds up
                // the answer.
                if (shared->committed) shared->committed();
                co_return api::UploadCommitReply{stored->path.string()};
              }));
      !r)
    return r;
  return table.add(
      api::Method::ReadAttachmentChunk,
      dispatch::make_found_arm<api::ReadAttachmentChunkParams>(
          [shared](api::ReadAttachmentChunkParams p,
                   api::DoorFindings found) -> rt::Awaitable<Result<api::AttachmentChunk>> {
            // A caller with bounds reads beneath the one folder its door
            // found for this path, and nothing else.
            std::optional<std::filesystem::path> bounded;
            // A bounded caller whose path has no found place is refused here. Leaving bounded
            // empty instead would send it to the wider read below, which is meant for callers
            // without bounds.
            if (found.within_bounds) {
              const auto* place = found.place_of(p.path);
              if (!place) co_return fail(std::string(outside_upload_cache));
              bounded = place->root;
            }
            auto work = [shared, p = std::move(p), bounded = std::move(bounded)] {
              const auto& store = shared->uploads->store();
              if (bounded)
                return read_attachment_beneath(p.path, p.offset, store,
                                               found_attachment_root(store, *bounded, shared->home));
              // The chat folders are fetched inside the pool's closure because that call blocks.
              // Without a callback the list stays empty and the roots are worked out from the home
              // folder and no chats.
              std::vector<std::string> cwds;
              if (shared->chat_folders) cwds = shared->chat_folders();
              return read_attachment_chunk_blocking(p.path, p.offset, store, chat_image_roots(cwds, shared->home));
            };
            co_return co_await rt::run_blocking(std::move(work));
          }));
}

}  // namespace tessarin::engine::uploads
