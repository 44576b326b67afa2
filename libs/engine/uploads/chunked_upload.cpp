/*
 * Keeps the chunks of uploads in transit in one staging folder per upload id and turns a complete
 * set into a stored file. A chunk call finds the upload's `Staged` entry, counts the chunk and
 * reserves its place under the entry's `mu`, then writes with only `use` shared, so chunks of one
 * upload go to disk side by side. A commit takes `use` alone, reads the chunks back from the
 * folder, publishes them and forgets the entry. `use` is taken before `mu` or `mu_`, and those two
 * are not held together; new code has to keep that order.
 */
#include "engine/uploads/chunked_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include "base/time/clock.hpp"
#include "engine/uploads/base64_stream.hpp"
#include "engine/uploads/staged_files.hpp"
#include "engine/uploads/staging_index.hpp"
#include "engine/uploads/store_files.hpp"
#include "engine/uploads/upload_names.hpp"

namespace tessarin::engine::uploads {

namespace {

constexpr std::string_view text_extension = ".b64";
constexpr std::string_view bytes_extension = ".bin";

// A chunk file's index and whether it holds decoded bytes.
std::optional<std::pair<std::uint64_t, bool>> chunk_name(const std::filesystem::path& file) {
  const auto extension = file.extension();
  if (extension != text_extension && extension != bytes_extension) return std::nullopt;
  auto stem = file.stem().string();
  std::uint64_t index = 0;
  // The whole stem must be a number that fits 64 bits: "12.bin" gives 12 and true, while "12a.b64"
  // and "-1.b64" give none.
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), index);
  if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return std::pair{index, extension == bytes_extension};
}

// The whole of a small file; empty when it cannot be read.
std::string read_small_file(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since `fstat` ends the loop early; the result is then cut to what was
    // read.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Only decoded chunks, back to back in index order from the start of the
// data file: the data file is the upload.
std::optional<std::uint64_t> decoded_in_order(const std::vector<ChunkFile>& chunks) {
  std::uint64_t end = 0;
  for (const auto& chunk : chunks) {
    // Stretches (0, 300) and (300, 600) give 900. If index 1 lies before index 0 in the file, the
    // offsets do not match and the commit has to copy the chunks in order instead. A length that
    // is no multiple of three cannot come from whole quads.
    if (!chunk.stretch || !chunk.decoded || chunk.stretch->offset != end || chunk.stretch->length % 3 != 0)
      return std::nullopt;
    end += chunk.stretch->length;
  }
  return end;
}

// A rename outlasts a crash only once the folder holding the new name is flushed too.
Result<void> flush_folder(const std::filesystem::path& folder) {
  fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(io_error(errno));
  return {};
}

// The latest modification time of the folder and its entries; none when a
// time cannot be read.
std::optional<std::filesystem::file_time_type> latest_change(const std::filesystem::path& folder,
                                                             std::filesystem::file_time_type cutoff) {
  std::error_code ec;
  auto latest = std::filesystem::last_write_time(folder, ec);
  if (ec) return std::nullopt;
  // A recent folder time (an entry made or removed) settles it; chunks
  // written into the data file show in the files' times only.
  if (latest >= cutoff) return latest;
  // An entry that vanishes during the walk gives none, and so does an old plain file lying where a
  // folder is expected; `prune_stale` takes none as not stale.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto t = std::filesystem::last_write_time(it->path(), ec);
    if (ec) return std::nullopt;
    latest = std::max(latest, t);
  }
  if (ec) return std::nullopt;
  return latest;
}

}  // namespace

// Handed out as a shared pointer, so a caller still waiting for `use` keeps a live object after
// the entry has left the map; `gone` then tells it to look the id up again.
struct ChunkedUploads::Staged {
  std::shared_mutex use;  // chunk writes share it; the commit, removal and closing take it alone
  std::mutex mu;          // guards what follows
  bool gone = false;      // forgotten: a writer that comes late starts over
  bool known = false;     // the sizes were read from the folder
  std::map<std::uint64_t, std::uint64_t> sizes;  // of each index's text
  // The sum of `sizes`, in base64 characters and not in bytes.
  std::uint64_t total = 0;
  std::optional<StagedFiles> files;
  // Atomic, so that `open_uploads` and `close_idle` can count open uploads without taking each
  // one's `mu`.
  std::atomic<bool> open{false};  // `files` is set
  std::atomic<std::uint64_t> last_use{0};
};

Result<std::filesystem::path> upload_folder(const UploadStore& store, std::string_view upload_id) {
  // The id becomes a folder name, so it is checked before it is joined to the path.
  if (!is_valid_upload_id(upload_id)) return fail(std::string(invalid_upload_id));
  return store.staging_dir() / std::string(upload_id);
}

std::vector<ChunkFile> list_chunks(const std::filesystem::path& folder) {
  std::map<std::uint64_t, ChunkFile> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = chunk_name(it->path().filename());
    if (!name) continue;
    const auto [index, decoded] = *name;
    std::error_code size_ec;
    auto size = static_cast<std::uint64_t>(it->file_size(size_ec));
    if (size_ec) size = 0;
    // Sizes are counted as text whatever the form on disk: 300 decoded bytes stand for 400
    // characters.
    ChunkFile chunk{index, it->path(), decoded ? size / 3 * 4 : size, decoded, std::nullopt};
    auto [at, fresh] = found.try_emplace(index, chunk);
    // Both forms of one index only come from two writers of that index at
    // once; the later write is the one sent last.
    if (!fresh) {
      std::error_code t1, t2;
      if (std::filesystem::last_write_time(chunk.path, t1) > std::filesystem::last_write_time(at->second.path, t2))
        at->second = std::move(chunk);
    }
  }
  // Chunk files come from earlier engines: a record of the same index was
  // sent after them.
  const auto data = folder / staged_data_name;
  for (const auto& [index, record] : latest_records(read_small_file(folder / staged_index_name), file_size_or_zero(data)))
    found.insert_or_assign(index, ChunkFile{index, data, record.decoded ? record.length / 3 * 4 : record.length,
                                            record.decoded, ChunkFile::Stretch{record.offset, record.length}});
  std::vector<ChunkFile> out;
  out.reserve(found.size());
  // The map is ordered by index, which gives the ascending order and the single entry per index
  // that `commit` relies on.
  for (auto& [index, chunk] : found) out.push_back(std::move(chunk));
  return out;
}

std::shared_ptr<ChunkedUploads::Staged> ChunkedUploads::staged(std::string_view upload_id) {
  std::lock_guard lock(mu_);
  auto at = staged_.find(upload_id);
  if (at == staged_.end()) at = staged_.emplace(std::string(upload_id), std::make_shared<Staged>()).first;
  // Counted under `mu_`, so each call gets a number of its own and a larger one means a later use.
  at->second->last_use = ++uses_;
  return at->second;
}

std::size_t ChunkedUploads::open_uploads() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(staged_.begin(), staged_.end(), [](const auto& entry) { return entry.second->open.load(); }));
}

void ChunkedUploads::close_idle(const std::shared_ptr<Staged>& keep) {
  std::vector<std::shared_ptr<Staged>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, upload] : staged_)
      if (upload != keep && upload->open) open.push_back(upload);
  }
  // `keep` is not in the list, so 16 others mean 17 open uploads; the loop below then runs to 16 +
  // 1 - 16 = 1 and closes the one used longest ago.
  if (open.size() < open_upload_limit) return;
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
  // An upload being written keeps its files; it is the most recent anyway.
  for (std::size_t i = 0; i < open.size() + 1 - open_upload_limit; ++i) {
    // Only tried, since waiting here would hold up this chunk call behind another upload's write.
    // A busy upload is skipped, so the limit can be exceeded for a while.
    std::unique_lock use(open[i]->use, std::try_to_lock);
    if (!use) continue;
    std::lock_guard lock(open[i]->mu);
    open[i]->files.reset();
    open[i]->open = false;
  }
}

// The caller holds `use` alone, so no write is using the files that are closed here.
void ChunkedUploads::forget(const std::string& upload_id, Staged& upload) {
  {
    std::lock_guard lock(upload.mu);
    upload.gone = true;
    upload.files.reset();
    upload.open = false;
  }
  std::lock_guard lock(mu_);
  // The id may already belong to a newer entry, made after another call forgot this one; only the
  // entry passed in is erased.
  if (auto at = staged_.find(upload_id); at != staged_.end() && at->second.get() == &upload) staged_.erase(at);
}

void ChunkedUploads::discard(const std::string& upload_id, const std::filesystem::path& folder) {
  auto upload = staged(upload_id);
  // Waits for the writes in progress; a caller that still shares `use` of this upload would wait
  // for itself.
  std::unique_lock use(upload->use);
  std::error_code rm;
  std::filesystem::remove_all(folder, rm);
  forget(upload_id, *upload);
}

void ChunkedUploads::prune_stale() {
  const auto now = std::filesystem::file_time_type::clock::from_sys(now_timestamp());
  const auto cutoff = now - stale_upload_age;
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(store_->staging_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    auto latest = latest_change(it->path(), cutoff);
    // The folders are collected first and removed after the walk, so the directory does not change
    // under the iterator.
    if (latest && *latest < cutoff) stale.push_back(it->path());
  }
  for (const auto& folder : stale) discard(folder.filename().string(), folder);
}

void ChunkedUploads::set_aside(const std::filesystem::path& folder) {
  // A hidden name is no upload id, so nothing reaches the folder again; one
  // left behind by a crash goes stale like any other.
  auto aside = store_->staging_dir() / (".done-" + random_suffix());
  // The rename frees the id's folder name in one step; should it fail, the chunks are removed on
  // the spot and the commit waits for that.
  if (::rename(folder.c_str(), aside.c_str()) != 0) {
    std::error_code rm;
    std::filesystem::remove_all(folder, rm);
    return;
  }
  std::lock_guard lock(mu_);
  set_aside_.push_back(std::move(aside));
}

void ChunkedUploads::remove_set_aside() {
  std::vector<std::filesystem::path> folders;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and unlinked outside it, so other uploads' calls do not wait for
    // the disk.
    folders.swap(set_aside_);
  }
  for (const auto& folder : folders) {
    std::error_code rm;
    std::filesystem::remove_all(folder, rm);
  }
}

Result<void> ChunkedUploads::store_chunk(const api::UploadChunkParams& chunk) {
  // Checked before the clean-up, so a call with a bad id does not cost a scan. Unlike `tidy`, this
  // way scans on each call.
  if (!is_valid_upload_id(chunk.upload_id)) return fail(std::string(invalid_upload_id));
  prune_stale();
  remove_set_aside();
  return write_chunk(chunk);
}

void ChunkedUploads::tidy() {
  bool scan = false;
  {
    const auto now = clock_.now();
    std::lock_guard lock(mu_);
    if (!last_scan_ || now - *last_scan_ >= stale_scan_interval) {
      // Set before the scan starts, so other writers arriving meanwhile skip it. After a scan at
      // second 10, a call at 14 skips and one at 15 scans.
      last_scan_ = now;
      scan = true;
    }
  }
  if (scan) prune_stale();
  remove_set_aside();
}

Result<void> ChunkedUploads::write_chunk(const api::UploadChunkParams& chunk) {
  auto folder = upload_folder(*store_, chunk.upload_id);
  if (!folder) return std::unexpected(folder.error());
  // Whole quads are kept decoded, so the commit only copies them.
  thread_local std::string bytes;
  const bool decoded = decode_quads(chunk.data, bytes);
  const std::string_view stored = decoded ? std::string_view(bytes) : std::string_view(chunk.data);
  while (true) {
    auto upload = staged(chunk.upload_id);
    std::shared_lock use(upload->use);
    std::unique_lock lock(upload->mu);
    // `forget` runs with `use` held alone, so by the time this lock is granted the old entry is
    // out of the map and the next round gets a fresh one.
    if (upload->gone) continue;
    if (upload->files && !upload->files->still_linked()) {
      // The folder was removed from under the open files: they start over.
      lock.unlock();
      // A shared hold cannot be turned into a sole one; asking for it while still sharing would
      // deadlock.
      use.unlock();
      std::unique_lock alone(upload->use);
      std::lock_guard relock(upload->mu);
      upload->files.reset();
      upload->open = false;
      // The sizes counted so far belong to the removed folder and must be read anew.
      upload->known = false;
      continue;
    }
    bool opened = false;
    if (!upload->files) {
      if (auto r = create_folders(*folder); !r) return r;
      auto files = StagedFiles::open(*folder);
      if (!files) return std::unexpected(files.error());
      upload->files.emplace(std::move(*files));
      upload->open = opened = true;
    }
    if (!upload->known) {
      upload->sizes.clear();
      upload->total = 0;
      for (const auto& c : list_chunks(*folder)) {
        upload->sizes[c.index] = c.size;
        upload->total += c.size;
      }
      upload->known = true;
    }
    auto& sizes = upload->sizes;
    // A chunk without a number goes after the highest index known: with 0, 1 and 5 present it
    // becomes 6.
    const std::uint64_t index = chunk.seq ? *chunk.seq : (sizes.empty() ? 0 : sizes.rbegin()->first + 1);
    if (index > largest_chunk_index) return fail(std::string(invalid_chunk_index));
    const auto known = sizes.find(index);
    const bool sent_before = known != sizes.end();
    // A resent chunk replaces its old size: with a total of 400, resending a chunk of 100
    // characters as 120 gives 420.
    const std::uint64_t total = upload->total - (sent_before ? known->second : 0) + chunk.data.size();
    // Four base64 characters carry three bytes.
    if (total * 3 / 4 > largest_upload_bytes) {
      // Both locks go first, because `discard` takes `use` alone and then `mu`.
      lock.unlock();
      use.unlock();
      discard(chunk.upload_id, *folder);
      return fail(std::string(upload_too_large));
    }
    // Counted now, so a chunk written at the same time sees it.
    sizes[index] = chunk.data.size();
    upload->total = total;
    const auto place = upload->files->reserve(index, decoded, stored.size(), sent_before);
    lock.unlock();
    // The files stay open while this call shares `use`.
    auto written = upload->files->write(place, stored);
    lock.lock();
    upload->files->written(place, written.has_value());
    // The size was counted before the write failed, so the next chunk reads the folder again
    // instead of trusting the count.
    if (!written) upload->known = false;
    lock.unlock();
    use.unlock();
    // Only a call that opened files adds to the open uploads, and it holds no lock by now.
    if (opened) close_idle(upload);
    return written;
  }
}

Result<std::uint64_t> ChunkedUploads::publish_in_place(const std::filesystem::path& folder, std::uint64_t size,
                                                       const std::filesystem::path& target) {
  const auto data_path = folder / staged_data_name;
  fs::UniqueFd data(::open(data_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!data || ::fstat(data.get(), &st) != 0) return std::unexpected(io_error(errno));
  // Bytes after the last chunk are no part of the file.
  if (static_cast<std::uint64_t>(st.st_size) > size && ::ftruncate(data.get(), static_cast<off_t>(size)) != 0)
    return std::unexpected(io_error(errno));
  // The bytes are flushed before the rename, so the stored name cannot outlast a crash with its
  // content missing.
  if (::fdatasync(data.get()) != 0) return std::unexpected(io_error(errno));
  if (auto r = create_folders(store_->primary()); !r) return std::unexpected(r.error());
  // A rename does not cross file systems, so the staging folder and the primary folder must share
  // one.
  if (::rename(data_path.c_str(), target.c_str()) != 0) return std::unexpected(io_error(errno));
  if (auto r = flush_folder(target.parent_path()); !r) return std::unexpected(r.error());
  return size;
}

Result<std::uint64_t> ChunkedUploads::publish_decoded(const std::vector<ChunkFile>& chunks,
                                                      const std::filesystem::path& target) {
  if (auto r = create_folders(store_->temp_dir()); !r) return std::unexpected(r.error());
  auto file = PendingFile::create(store_->temp_dir());
  if (!file) return std::unexpected(file.error());
  StreamDecoder decoder(*file);
  std::string block(read_block, '\0');
  fs::UniqueFd data;  // the upload's data file, once a chunk lies there
  for (const auto& chunk : chunks) {
    fs::UniqueFd own;
    ChunkSource source;
    if (chunk.stretch) {
      // Stretches all lie in the same data file, so it is opened once, while a chunk file of its
      // own is opened and closed in each round.
      if (!data) data.reset(::open(chunk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!data) return std::unexpected(io_error(errno));
      source = {data.get(), chunk.stretch->offset, chunk.stretch->length};
    } else {
      own.reset(::open(chunk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!own) return std::unexpected(io_error(errno));
      source = {own.get(), std::nullopt, 0};
    }
    auto fed = chunk.decoded ? feed_bytes(source, decoder, block) : feed_text(source, decoder, block);
    if (!fed) return std::unexpected(fed.error());
    // Given back as a size rather than an error, so `commit` sees it is over the limit and removes
    // the upload.
    if (decoder.too_large()) return decoder.written();
  }
  auto size = decoder.finish();
  if (!size || *size > largest_upload_bytes) return size;
  if (auto r = create_folders(store_->primary()); !r) return std::unexpected(r.error());
  if (auto r = file->publish(target); !r) return std::unexpected(r.error());
  return size;
}

Result<CommittedUpload> ChunkedUploads::commit(const api::UploadCommitParams& commit) {
  auto folder = upload_folder(*store_, commit.upload_id);
  if (!folder) return std::unexpected(folder.error());
  auto upload = staged(commit.upload_id);
  std::unique_lock use(upload->use);
  {
    // Its files close whatever the outcome; chunks sent after a failed
    // commit open them again.
    std::lock_guard lock(upload->mu);
    upload->files.reset();
    upload->open = false;
  }
  auto chunks = list_chunks(*folder);
  if (chunks.empty()) return fail(std::string(unknown_upload));
  // With indexes 0, 1 and 3, position 2 holds 3 and the commit fails. The folder stays, so the
  // sender can add the chunk and commit again.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].index != i) return fail(std::string(missing_chunk));

  auto target = store_->primary() / stored_upload_name(commit.upload_id, commit.file_name);
  const auto in_order = decoded_in_order(chunks);
  // A size already known to be over the limit passes straight through to the check below, with
  // nothing written.
  Result<std::uint64_t> size = in_order && *in_order > largest_upload_bytes ? *in_order
                               : in_order                                    ? publish_in_place(*folder, *in_order, target)
                                                                             : publish_decoded(chunks, target);
  if (!size) return std::unexpected(size.error());
  if (*size > largest_upload_bytes) {
    std::error_code rm;
    std::filesystem::remove_all(*folder, rm);
    forget(commit.upload_id, *upload);
    return fail(std::string(upload_too_large));
  }
  // Both steps happen while `use` is still held alone: a late writer of this id then finds `gone`
  // set and starts in a new folder.
  set_aside(*folder);
  forget(commit.upload_id, *upload);
  return CommittedUpload{std::move(target), *size};
}

}  // namespace tessarin::engine::uploads
