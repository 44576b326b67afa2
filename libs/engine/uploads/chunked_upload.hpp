// Chunked uploads: a sender stores a file's base64 text in numbered chunks
// (`UploadChunk`), then the commit joins them in index order, decodes them
// and stores the file in the upload store's folder under the name
// `stored_upload_name` gives (`UploadCommit`). Each upload in transit is one
// folder of the staging folder, one "<index>.b64" file per chunk; an upload
// that has not changed for more than 600 seconds is removed by the next
// chunk of any upload.
//
// The commit streams: chunks are read and decoded block by block into an
// unnamed file in the store's "tmp" folder, which is flushed and renamed
// into place only when the whole text decoded within the size limit, so a
// partial or failed upload never appears under its stored name. A chunk is
// written under a temporary name and renamed, so no half chunk is listed.
//
// `ChunkedUploads` is shared by handle; its calls are blocking and may run
// on several threads at once (for one upload too). It keeps, under its
// mutex, the sizes of the chunks it has seen per upload, so a chunk's size
// check does not list the whole folder again; the folder stays the truth
// (an upload it does not know yet is listed once).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/uploads/upload_params.hpp"
#include "base/error.hpp"
#include "engine/uploads/upload_store.hpp"

namespace tessarin::engine::uploads {

inline constexpr std::uint64_t largest_chunk_index = 1'000'000;
inline constexpr std::uint64_t largest_upload_bytes = 33'554'432;
inline constexpr std::chrono::seconds stale_upload_age{600};

inline constexpr std::string_view invalid_upload_id = "Invalid upload id";
inline constexpr std::string_view invalid_chunk_index = "Invalid chunk index";
inline constexpr std::string_view upload_too_large = "Upload too large";
inline constexpr std::string_view unknown_upload = "Unknown or expired upload";
inline constexpr std::string_view missing_chunk = "Upload is missing a chunk";

struct ChunkFile {
  std::uint64_t index = 0;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// The staging folder of an upload, or "Invalid upload id".
Result<std::filesystem::path> upload_folder(const UploadStore& store, std::string_view upload_id);

// The "<index>.b64" files of an upload folder, unordered; empty when the
// folder cannot be read. Other names are ignored.
std::vector<ChunkFile> list_chunks(const std::filesystem::path& folder);

struct CommittedUpload {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

class ChunkedUploads {
public:
  explicit ChunkedUploads(std::shared_ptr<const UploadStore> store) : store_(std::move(store)) {}

  const UploadStore& store() const noexcept { return *store_; }

  Result<void> store_chunk(const api::UploadChunkParams& chunk);
  Result<CommittedUpload> commit(const api::UploadCommitParams& commit);

  // Removes upload folders unchanged for more than `stale_upload_age`.
  void prune_stale();

private:
  void forget(const std::string& upload_id);
  // A committed upload's chunks: renamed out of the way at once and
  // removed by the next chunk call, so the commit does not wait for the
  // unlinking.
  void set_aside(const std::filesystem::path& folder);
  void remove_set_aside();

  std::shared_ptr<const UploadStore> store_;
  std::mutex mu_;
  // Chunk sizes by index, per upload id this object has seen.
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>, std::less<>> sizes_;
  std::vector<std::filesystem::path> set_aside_;  // staging folders of committed uploads
};

}  // namespace tessarin::engine::uploads
