// The open data and index files of one upload in transit (see
// staging_index.hpp), kept between chunk calls so that a chunk costs two
// writes and no open, rename or unlink.
//
// Placing a chunk: while every chunk so far was decoded, sent once and as
// long as the first, chunk n goes to n times that length, so chunks that
// arrive out of order still end up back to back in index order and the
// commit can publish the data file itself. Any other chunk (text, sent
// again, of another length) goes after everything written, and so do all
// later ones, except that a chunk sent again may take the place of the copy
// its last copy replaced, once no copy of that index is being written: no
// record that counts names that place any more, so a chunk cut short never
// spoils one a record names, and sending a chunk again and again does not
// grow the data file.
//
// `reserve` and `written` are not synchronised (the owner serialises them);
// `write` may run on several threads at once for places `reserve` gave,
// each followed by `written`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::engine::uploads {

class StagedFiles {
public:
  // Opens the folder's files, creating them (0600) when missing.
  static Result<StagedFiles> open(const std::filesystem::path& folder);

  struct Place {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;  // in the data file
    std::uint64_t record_at = 0;
    bool decoded = false;
    bool start_writeback = false;  // enough written since the last head start
  };
  // `sent_before`: the index already has a chunk.
  Place reserve(std::uint64_t index, bool decoded, std::uint64_t length, bool sent_before);
  // The bytes, then their record.
  Result<void> write(const Place& place, std::string_view stored) const;
  // After `write` of `place`, with its outcome.
  void written(const Place& place, bool ok);

  // False once the files were removed from under the open handles.
  bool still_linked() const;

private:
  StagedFiles() = default;
  fs::UniqueFd data_;
  fs::UniqueFd index_;
  std::uint64_t data_end_ = 0;
  std::uint64_t index_end_ = 0;
  std::uint64_t stride_ = 0;  // while placing by index: the first chunk's length
  bool by_index_ = false;
  std::uint64_t unflushed_ = 0;
  struct Stretch {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Per index sent in this run: the place of its last copy, the place that
  // copy replaced, and the copies being written.
  struct Places {
    std::optional<Stretch> last;
    std::optional<Stretch> replaced;
    std::size_t writing = 0;
  };
  std::map<std::uint64_t, Places> places_;
};

}  // namespace tessarin::engine::uploads
