// Chunked uploads: a sender stores a file's base64 text in numbered chunks
// (`UploadChunk`), then the commit joins them in index order, decodes them
// and stores the file in the upload store's folder under the name
// `stored_upload_name` gives (`UploadCommit`). Each upload in transit is one
// folder of the staging folder holding a data file and an index of its
// chunks (staging_index.hpp). A chunk of whole quads without padding or
// white space (as senders cut a file) is kept decoded, any other as its
// text. Folders of earlier engines, one file per chunk ("<index>.bin",
// bytes, or "<index>.b64", text), are read as well; a record of the index
// wins over such a file. An upload that has not changed for more than 600
// seconds is removed by the next chunk of any upload (the chunk calls of
// the RPC method look for such uploads at most every few seconds).
//
// The commit publishes the data file itself when it holds only decoded
// chunks back to back in index order (flushed, then renamed into place);
// otherwise it streams the chunks (text decoded block by block) into an
// unnamed file in the store's "tmp" folder, flushed and renamed into place
// only when the whole text decoded within the size limit. Either way a
// partial or failed upload never appears under its stored name. Decoded
// chunks stand for their text exactly: the checks, limits and error texts
// are those of the joined text.
//
// `ChunkedUploads` is shared by handle; its calls are blocking and may run
// on several threads at once (for one upload too: chunks of one upload are
// written side by side, its commit or removal waits for them). It keeps,
// per upload, the sizes of the chunks it has seen, so a chunk's size check
// does not read the folder again (the folder stays the truth: an upload it
// does not know yet is read once), and the upload's open files, for at most
// `open_upload_limit` uploads; a commit, a removal or going stale closes
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/uploads/upload_params.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/uploads/upload_store.hpp"

namespace tessarin::engine::uploads {

inline constexpr std::uint64_t largest_chunk_index = 1'000'000;
inline constexpr std::uint64_t largest_upload_bytes = 33'554'432;
inline constexpr std::chrono::seconds stale_upload_age{600};
inline constexpr std::chrono::seconds stale_scan_interval{5};

inline constexpr std::string_view invalid_upload_id = "Invalid upload id";
inline constexpr std::string_view invalid_chunk_index = "Invalid chunk index";
inline constexpr std::string_view upload_too_large = "Upload too large";
inline constexpr std::string_view unknown_upload = "Unknown or expired upload";
inline constexpr std::string_view missing_chunk = "Upload is missing a chunk";

inline constexpr std::size_t open_upload_limit = 16;

struct ChunkFile {
  std::uint64_t index = 0;
  std::filesystem::path path;
  std::uint64_t size = 0;  // of the chunk's text
  bool decoded = false;    // the file holds the text's bytes
  struct Stretch {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Where the chunk lies in the upload's data file (`path`); none for a
  // chunk file of an earlier engine, read whole.
  std::optional<Stretch> stretch;
};

// The staging folder of an upload, or "Invalid upload id".
Result<std::filesystem::path> upload_folder(const UploadStore& store, std::string_view upload_id);

// The chunks of an upload folder, one per index, in index order: the index's
// records, and the chunk files of earlier engines for indexes it has none
// of; empty when the folder cannot be read. Other names are ignored.
std::vector<ChunkFile> list_chunks(const std::filesystem::path& folder);

struct CommittedUpload {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

class ChunkedUploads {
public:
  // `clock` paces the stale uploads' scan and must outlive the uploads.
  explicit ChunkedUploads(std::shared_ptr<const UploadStore> store, const rt::Clock& clock)
      : store_(std::move(store)), clock_(clock) {}

  const UploadStore& store() const noexcept { return *store_; }

  // `prune_stale`, `remove_set_aside`, then `write_chunk`.
  Result<void> store_chunk(const api::UploadChunkParams& chunk);
  // The steps of a chunk call, for a writer of several chunks in a row:
  // the stale and committed uploads' removal, once for the row (stale ones
  // looked for at most every `stale_scan_interval`: a scan reads the whole
  // staging folder, and an upload goes stale only after ten minutes), then
  // each chunk's own checks and file.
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

  // How many uploads have their staging files open.
  std::size_t open_uploads() const;

private:
  struct Staged;
  std::shared_ptr<Staged> staged(std::string_view upload_id);
  // Closes the files of the least recently used uploads but `keep`
  // while more than the limit are open.
  void close_idle(const std::shared_ptr<Staged>& keep);
  // Forgets the upload (and closes its files) with its writers shut out.
  void forget(const std::string& upload_id, Staged& upload);
  // Removes the upload's folder, then forgets it.
  void discard(const std::string& upload_id, const std::filesystem::path& folder);
  // The commit's two ways: the data file itself, of `size` bytes, or the
  // chunks decoded into a new file. Either gives the decoded size; one
  // over the limit publishes nothing.
  Result<std::uint64_t> publish_in_place(const std::filesystem::path& folder, std::uint64_t size,
                                         const std::filesystem::path& target);
  Result<std::uint64_t> publish_decoded(const std::vector<ChunkFile>& chunks, const std::filesystem::path& target);
  void set_aside(const std::filesystem::path& folder);

  std::shared_ptr<const UploadStore> store_;
  mutable std::mutex mu_;
  // Per upload id this object has seen.
  std::map<std::string, std::shared_ptr<Staged>, std::less<>> staged_;
  std::uint64_t uses_ = 0;  // a clock of the calls per upload, for `close_idle`
  std::vector<std::filesystem::path> set_aside_;  // staging folders of committed uploads
  const rt::Clock& clock_;
  std::optional<rt::Instant> last_scan_;  // of `tidy` for stale uploads
};

}  // namespace tessarin::engine::uploads
