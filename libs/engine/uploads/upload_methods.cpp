#include "engine/uploads/upload_methods.hpp"

#include "api/engine/engine_replies.hpp"
#include "api/uploads/upload_params.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/uploads/attachment_read.hpp"

namespace tessarin::engine::uploads {

Result<void> register_upload_methods(dispatch::MethodTableBuilder& table, UploadServices services) {
  auto shared = std::make_shared<const UploadServices>(std::move(services));
  if (auto r = table.add(api::Method::UploadChunk,
                         dispatch::make_arm<api::UploadChunkParams>(
                             [shared](api::UploadChunkParams p) -> rt::Awaitable<Result<api::OkReply>> {
                               // Named: GCC 12 mishandles temporaries alive across a co_await.
                               auto work = [shared, p = std::move(p)] { return shared->uploads->store_chunk(p); };
                               auto stored = co_await rt::run_blocking(std::move(work));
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
                if (!stored) co_return std::unexpected(stored.error());
                if (shared->committed) shared->committed();
                co_return api::UploadCommitReply{stored->path.string()};
              }));
      !r)
    return r;
  return table.add(
      api::Method::ReadAttachmentChunk,
      dispatch::make_arm<api::ReadAttachmentChunkParams>(
          [shared](api::ReadAttachmentChunkParams p) -> rt::Awaitable<Result<api::AttachmentChunk>> {
            auto work = [shared, p = std::move(p)] {
              std::vector<std::string> cwds;
              if (shared->chat_folders) cwds = shared->chat_folders();
              return read_attachment_chunk_blocking(p.path, p.offset, shared->uploads->store(),
                                                    chat_image_roots(cwds, shared->home));
            };
            co_return co_await rt::run_blocking(std::move(work));
          }));
}

}  // namespace tessarin::engine::uploads
