#include "engine/uploads/staged_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs/write_all.hpp"
#include "engine/uploads/chunked_upload.hpp"
#include "engine/uploads/staging_index.hpp"
#include "engine/uploads/store_files.hpp"

namespace tessarin::engine::uploads {

namespace {

constexpr std::uint64_t writeback_stretch = 4 * 1024 * 1024;

Result<void> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  if (auto put = fs::write_all_at(fd, bytes, offset); !put) return std::unexpected(io_error(put.error().code().value()));
  return {};
}

Result<fs::UniqueFd> open_staged(const std::filesystem::path& path, int create, std::uint64_t& size) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | create, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

Result<StagedFiles> StagedFiles::open(const std::filesystem::path& folder) {
  StagedFiles files;
  const auto data_path = folder / staged_data_name;
  auto index = open_staged(folder / staged_index_name, O_CREAT, files.index_end_);
  if (!index) return std::unexpected(index.error());
  auto data = open_staged(data_path, 0, files.data_end_);
  if (!data && data.error().code().value() == ENOENT) {
    // Records name bytes of the data file they were written with: a data
    // file made afresh (after a commit published the last one) starts a
    // fresh index, emptied before the file exists.
    if (::ftruncate(index->get(), 0) != 0) return std::unexpected(io_error(errno));
    files.index_end_ = 0;
    data = open_staged(data_path, O_CREAT, files.data_end_);
  }
  if (!data) return std::unexpected(data.error());
  files.data_ = std::move(*data);
  files.index_ = std::move(*index);
  // A torn record at the end stays where it is; the next one starts after.
  files.index_end_ = (files.index_end_ + index_record_size - 1) / index_record_size * index_record_size;
  // Only an upload that starts here is placed by index: what an earlier
  // run wrote lies wherever it went.
  files.by_index_ = files.data_end_ == 0 && files.index_end_ == 0;
  return files;
}

StagedFiles::Place StagedFiles::reserve(std::uint64_t index, bool decoded, std::uint64_t length, bool sent_before) {
  Place place{index, 0, index_end_, decoded, false};
  index_end_ += index_record_size;
  if (by_index_ && stride_ == 0 && decoded && length > 0) stride_ = length;
  const bool fits = by_index_ && decoded && !sent_before && length <= stride_ && index <= largest_upload_bytes / stride_ &&
                    index * stride_ + length <= largest_upload_bytes;
  auto& places = places_[index];
  if (fits) {
    place.offset = index * stride_;
  } else {
    by_index_ = false;
    const bool reuse = places.writing == 0 && places.replaced && places.replaced->length >= length;
    place.offset = reuse ? places.replaced->offset : data_end_;
  }
  places.replaced = places.last;
  places.last = Stretch{place.offset, length};
  ++places.writing;
  data_end_ = std::max(data_end_, place.offset + length);
  unflushed_ += length;
  if (unflushed_ >= writeback_stretch) {
    place.start_writeback = true;
    unflushed_ = 0;
  }
  return place;
}

Result<void> StagedFiles::write(const Place& place, std::string_view stored) const {
  if (auto r = write_at(data_.get(), stored, place.offset); !r) return r;
  const auto record = encode_record({place.index, place.offset, stored.size(), place.decoded});
  if (auto r = write_at(index_.get(), std::string_view(record.data(), record.size()), place.record_at); !r) return r;
  // Only a head start, so the commit's flush finds little left; it reports
  // any error.
  if (place.start_writeback) ::sync_file_range(data_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

void StagedFiles::written(const Place& place, bool ok) {
  auto& places = places_[place.index];
  --places.writing;
  // Which copy the index names now is not known: no place of it is taken
  // again.
  if (!ok) places.last = places.replaced = std::nullopt;
}

bool StagedFiles::still_linked() const {
  struct stat st {};
  return ::fstat(index_.get(), &st) == 0 && st.st_nlink > 0;
}

}  // namespace tessarin::engine::uploads
