// Chunked uploads: a sender stores a file's base64 text in numbered chunks
// (`UploadChunk`), then the commit joins them in index order, decodes them
// and stores the file in the upload store's folder under the name
// `stored_upload_name` gives (`UploadCommit`). Each upload in transit is one
// folder of the staging folder, one file per chunk: "<index>.bin", the
// chunk's bytes, for a chunk of whole quads without padding or white space
// (as senders cut a file), decoded on arrival so that the commit only
// copies it; "<index>.b64", the text as sent, for any other. An upload that
// has not changed for more than 600 seconds is removed by the next chunk of
// any upload.
//
// The commit streams: chunks are read (and text decoded) block by block into
// an unnamed file in the store's "tmp" folder, which is flushed and renamed
// into place only when the whole text decoded within the size limit, so a
// partial or failed upload never appears under its stored name. Decoded
// chunks stand for their text exactly: the checks, limits and error texts
// are those of the joined text. A chunk is written under a temporary name
// and renamed, so no half chunk is listed.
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
  std::uint64_t size = 0;  // of the chunk's text
  bool decoded = false;    // the file holds the text's bytes
};

// The staging folder of an upload, or "Invalid upload id".
Result<std::filesystem::path> upload_folder(const UploadStore& store, std::string_view upload_id);

// The chunk files of an upload folder, one per index, in index order; empty
// when the folder cannot be read. Other names are ignored.
std::vector<ChunkFile> list_chunks(const std::filesystem::path& folder);

struct CommittedUpload {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

class ChunkedUploads {
public:
  explicit ChunkedUploads(std::shared_ptr<const UploadStore> store) : store_(std::move(store)) {}

  const UploadStore& store() const noexcept { return *store_; }

  // `tidy`, then `write_chunk`.
  Result<void> store_chunk(const api::UploadChunkParams& chunk);
  // The steps of a chunk call, for a writer of several chunks in a row:
  // the stale and committed uploads' removal, once for the row, then each
  // chunk's own checks and file.
  void tidy();
  Result<void> write_chunk(const api::UploadChunkParams& chunk);
  Result<CommittedUpload> commit(const api::UploadCommitParams& commit);

  // Removes upload folders unchanged for more than `stale_upload_age`.
  void prune_stale();
  // Removes the chunks of committed uploads: a commit renames them out of
  // the way so that it does not wait for the unlinking, and they go with
  // this call, made once the commit has answered, or with the next
  // `tidy`.
  void remove_set_aside();

private:
  void forget(const std::string& upload_id);
  void set_aside(const std::filesystem::path& folder);

  std::shared_ptr<const UploadStore> store_;
  std::mutex mu_;
  struct ChunkSizes {
    std::map<std::uint64_t, std::uint64_t> by_index;
    std::uint64_t total = 0;
  };
  // Chunk sizes, per upload id this object has seen.
  std::map<std::string, ChunkSizes, std::less<>> sizes_;
  std::vector<std::filesystem::path> set_aside_;  // staging folders of committed uploads
};

}  // namespace tessarin::engine::uploads
