#include "engine/uploads/chunked_upload.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include "engine/uploads/store_files.hpp"
#include "engine/uploads/upload_names.hpp"

namespace tessarin::engine::uploads {

namespace {

// Below the allocator's mapping threshold: buffers freed there raise it
// for the whole process, and every thread's heap then keeps that much more.
constexpr std::size_t read_block = 64 * 1024;
constexpr std::uint64_t writeback_stretch = 4 * 1024 * 1024;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr auto alphabet_table = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['+'] = table['/'] = true;
  return table;
}();

bool in_alphabet(char c) { return alphabet_table[static_cast<unsigned char>(c)]; }

constexpr std::string_view text_extension = ".b64";
constexpr std::string_view bytes_extension = ".bin";

// A chunk file's index and whether it holds decoded bytes.
std::optional<std::pair<std::uint64_t, bool>> chunk_name(const std::filesystem::path& file) {
  const auto extension = file.extension();
  if (extension != text_extension && extension != bytes_extension) return std::nullopt;
  auto stem = file.stem().string();
  std::uint64_t index = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), index);
  if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return std::pair{index, extension == bytes_extension};
}

std::filesystem::path chunk_path(const std::filesystem::path& folder, std::uint64_t index, bool decoded) {
  return folder / (std::to_string(index) + std::string(decoded ? bytes_extension : text_extension));
}

// Decodes text of whole quads that begin and end in the alphabet and hold
// no "=" (the decoder takes it anywhere as a zero) into `out`; false when
// the decoder refuses a character.
bool decode_quads(std::string_view quads, std::string& out) {
  if (quads.empty() || quads.size() % 4 != 0 || !in_alphabet(quads.front()) || !in_alphabet(quads.back()) ||
      quads.find('=') != std::string_view::npos)
    return false;
  out.resize(quads.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(quads.data()), static_cast<int>(quads.size()));
  return n >= 0 && static_cast<std::size_t>(n) == out.size();
}

// Standard base64 with "=" padding, fed in pieces of the joined text and
// written to `out` as it decodes; keeps at most one block of text.
class StreamDecoder {
public:
  explicit StreamDecoder(PendingFile& out) : out_(out) { held_.reserve(read_block + 4); }

  Result<void> feed(std::string_view text) {
    // Most text comes in runs of whole quads of alphabet characters: such a
    // run goes to the decoder in one pass, and only text it refuses or the
    // tail is checked character by character (which also finds the exact
    // offset of a bad symbol).
    if (pad_ == 0 && held_.empty()) {
      const std::size_t quads = text.size() / 4 * 4;
      // The decoder takes "=" anywhere as a zero, so padding keeps to the
      // checked path.
      if (quads > 0 && decode_quads(text.substr(0, quads), bytes_)) {
        offset_ += quads;
        if (auto r = take(bytes_); !r) return r;
        text.remove_prefix(quads);
      }
    }
    while (!text.empty()) {
      // The longest run of alphabet characters, checked and taken whole.
      std::size_t run = 0;
      if (pad_ == 0)
        while (run < text.size() && in_alphabet(text[run])) ++run;
      held_.append(text.data(), run);
      offset_ += run;
      text.remove_prefix(run);
      if (held_.size() >= read_block)
        if (auto r = flush(held_.size() / 4 * 4); !r) return r;
      if (text.empty()) break;
      // Padding ends the text: only more padding may follow.
      if (text.front() != '=') return invalid_symbol(text.front());
      ++pad_;
      held_.push_back('=');
      ++offset_;
      text.remove_prefix(1);
    }
    return {};
  }

  // The bytes of whole quads of text without padding, decoded already:
  // taken as they are where the text so far ends on a whole quad, else fed
  // again as their text.
  Result<void> feed_decoded(std::string_view bytes) {
    if (pad_ == 0 && held_.size() % 4 == 0) {
      if (auto r = flush(held_.size()); !r) return r;
      offset_ += bytes.size() / 3 * 4;
      return take(bytes);
    }
    std::string text(bytes.size() / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return feed(text);
  }

  // The decoded size, once the whole text is in.
  Result<std::uint64_t> finish() {
    if (offset_ % 4 != 0) return fail_text("Invalid input length");
    if (pad_ > 2) return fail_text("Invalid padding");
    if (auto r = flush(held_.size()); !r) return std::unexpected(r.error());
    return written_;
  }

  std::uint64_t written() const noexcept { return written_; }
  bool too_large() const noexcept { return written_ > largest_upload_bytes; }

private:
  Result<void> flush(std::size_t chars) {
    if (chars == 0) return {};
    bytes_.resize(chars / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes_.data()),
                            reinterpret_cast<const unsigned char*>(held_.data()), static_cast<int>(chars));
    if (n < 0) return fail_text("Invalid symbol");
    std::size_t keep = static_cast<std::size_t>(n);
    // Padding decodes as zero bytes that are not part of the file.
    if (chars == held_.size()) keep -= std::min<std::size_t>(keep, pad_);
    held_.erase(0, chars);
    written_ += keep;
    if (too_large()) return {};
    return write_out(std::string_view(bytes_).substr(0, keep));
  }

  // Counts decoded bytes, and writes them while within the limit.
  Result<void> take(std::string_view bytes) {
    written_ += bytes.size();
    if (too_large()) return {};
    return write_out(bytes);
  }

  // Appends decoded bytes and starts writing each full stretch to disk at
  // once, so the flush before the file is published finds little left.
  Result<void> write_out(std::string_view bytes) {
    if (auto r = out_.append(bytes); !r) return r;
    if (written_ - flushed_from_ >= writeback_stretch) {
      // Only a head start: the flush before publishing reports any error.
      ::sync_file_range(out_.fd(), static_cast<off_t>(flushed_from_), static_cast<off_t>(written_ - flushed_from_),
                        SYNC_FILE_RANGE_WRITE);
      flushed_from_ = written_;
    }
    return {};
  }

  Result<void> invalid_symbol(char c) {
    return fail_text("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                     std::to_string(offset_) + ".");
  }
  static std::unexpected<Error> fail_text(const std::string& detail) {
    return fail("upload is not valid base64: " + detail);
  }

  PendingFile& out_;
  std::string held_;
  std::string bytes_;
  std::uint64_t offset_ = 0;
  std::size_t pad_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_from_ = 0;  // start of the bytes not yet sent to disk
};

// Feeds a chunk file of text with the white space around it left out;
// white space inside is fed, and fails the decode. `block` is room to read
// into.
Result<void> feed_text(int fd, StreamDecoder& decoder, std::string& block) {
  bool started = false;
  std::string spaces;  // white space after text, fed only if text follows
  while (true) {
    auto n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) return {};
    std::string_view piece(block.data(), static_cast<std::size_t>(n));
    if (!started) {
      piece.remove_prefix(static_cast<std::size_t>(std::find_if_not(piece.begin(), piece.end(), is_ascii_space) -
                                                   piece.begin()));
      if (piece.empty()) continue;
      started = true;
    }
    // Only the ends are looked at here: white space inside the text reaches
    // the decoder, which refuses it.
    const auto last_text = std::find_if_not(piece.rbegin(), piece.rend(), is_ascii_space);
    if (last_text == piece.rend()) {
      spaces.append(piece);
      continue;
    }
    const auto text_end = static_cast<std::size_t>(piece.rend() - last_text);
    if (!spaces.empty()) {
      if (auto r = decoder.feed(spaces); !r) return r;
      spaces.clear();
    }
    if (auto r = decoder.feed(piece.substr(0, text_end)); !r) return r;
    spaces.assign(piece.substr(text_end));
    if (decoder.too_large()) return {};
  }
}

// Feeds a chunk file of decoded bytes.
Result<void> feed_bytes(int fd, StreamDecoder& decoder, std::string& block) {
  std::size_t held = 0;  // bytes at the front of `block` not fed yet, fewer than 3
  while (true) {
    auto n = ::read(fd, block.data() + held, block.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    const std::size_t whole = held / 3 * 3;
    if (auto r = decoder.feed_decoded(std::string_view(block.data(), whole)); !r) return r;
    std::memmove(block.data(), block.data() + whole, held - whole);
    held -= whole;
    if (decoder.too_large()) return {};
  }
  // Whole quads decode to whole groups of three bytes: anything else is no
  // file this store wrote.
  if (held != 0) return std::unexpected(io_error(EIO));
  return {};
}

Result<void> feed_chunk(const ChunkFile& chunk, StreamDecoder& decoder, std::string& block) {
  fs::UniqueFd fd(::open(chunk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(io_error(errno));
  return chunk.decoded ? feed_bytes(fd.get(), decoder, block) : feed_text(fd.get(), decoder, block);
}

// The latest modification time of the folder and its entries; none when a
// time cannot be read.
std::optional<std::filesystem::file_time_type> latest_change(const std::filesystem::path& folder,
                                                             std::filesystem::file_time_type cutoff) {
  std::error_code ec;
  auto latest = std::filesystem::last_write_time(folder, ec);
  if (ec) return std::nullopt;
  // Every chunk is renamed into its folder, so a recent folder time covers
  // its files.
  if (latest >= cutoff) return latest;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto t = std::filesystem::last_write_time(it->path(), ec);
    if (ec) return std::nullopt;
    latest = std::max(latest, t);
  }
  if (ec) return std::nullopt;
  return latest;
}

}  // namespace

Result<std::filesystem::path> upload_folder(const UploadStore& store, std::string_view upload_id) {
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
    ChunkFile chunk{index, it->path(), decoded ? size / 3 * 4 : size, decoded};
    auto [at, fresh] = found.try_emplace(index, chunk);
    // Both forms of one index only come from two writers of that index at
    // once; the later write is the one sent last.
    if (!fresh) {
      std::error_code t1, t2;
      if (std::filesystem::last_write_time(chunk.path, t1) > std::filesystem::last_write_time(at->second.path, t2))
        at->second = std::move(chunk);
    }
  }
  std::vector<ChunkFile> out;
  out.reserve(found.size());
  for (auto& [index, chunk] : found) out.push_back(std::move(chunk));
  return out;
}

void ChunkedUploads::prune_stale() {
  const auto now = std::filesystem::file_time_type::clock::now();
  const auto cutoff = now - stale_upload_age;
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(store_->staging_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    auto latest = latest_change(it->path(), cutoff);
    if (latest && *latest < cutoff) stale.push_back(it->path());
  }
  for (const auto& folder : stale) {
    std::error_code rm;
    std::filesystem::remove_all(folder, rm);
    forget(folder.filename().string());
  }
}

void ChunkedUploads::set_aside(const std::filesystem::path& folder) {
  // A hidden name is no upload id, so nothing reaches the folder again; one
  // left behind by a crash goes stale like any other.
  auto aside = store_->staging_dir() / (".done-" + random_suffix());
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
    folders.swap(set_aside_);
  }
  for (const auto& folder : folders) {
    std::error_code rm;
    std::filesystem::remove_all(folder, rm);
  }
}

void ChunkedUploads::forget(const std::string& upload_id) {
  std::lock_guard lock(mu_);
  sizes_.erase(upload_id);
}

Result<void> ChunkedUploads::store_chunk(const api::UploadChunkParams& chunk) {
  if (!is_valid_upload_id(chunk.upload_id)) return fail(std::string(invalid_upload_id));
  tidy();
  return write_chunk(chunk);
}

void ChunkedUploads::tidy() {
  prune_stale();
  remove_set_aside();
}

Result<void> ChunkedUploads::write_chunk(const api::UploadChunkParams& chunk) {
  auto folder = upload_folder(*store_, chunk.upload_id);
  if (!folder) return std::unexpected(folder.error());
  if (auto r = create_folders(*folder); !r) return r;
  std::uint64_t index = 0;
  bool sent_again = false;
  {
    std::lock_guard lock(mu_);
    auto known = sizes_.find(chunk.upload_id);
    if (known == sizes_.end()) {
      ChunkSizes found;
      for (const auto& c : list_chunks(*folder)) {
        found.by_index[c.index] = c.size;
        found.total += c.size;
      }
      known = sizes_.emplace(chunk.upload_id, std::move(found)).first;
    }
    auto& sizes = known->second;
    index = chunk.seq ? *chunk.seq : (sizes.by_index.empty() ? 0 : sizes.by_index.rbegin()->first + 1);
    if (index > largest_chunk_index) return fail(std::string(invalid_chunk_index));
    const auto [at, fresh] = sizes.by_index.try_emplace(index, 0);
    sent_again = !fresh;
    auto& size = at->second;
    const std::uint64_t total = sizes.total - size + chunk.data.size();
    // Four base64 characters carry three bytes.
    if (total * 3 / 4 > largest_upload_bytes) {
      sizes_.erase(known);
      std::error_code rm;
      std::filesystem::remove_all(*folder, rm);
      return fail(std::string(upload_too_large));
    }
    // Counted now, so a chunk written at the same time sees it.
    size = chunk.data.size();
    sizes.total = total;
  }
  auto written = [&]() -> Result<void> {
    // Whole quads are kept decoded, so the commit only copies them.
    thread_local std::string bytes;
    const bool decoded = decode_quads(chunk.data, bytes);
    auto file = PendingFile::create(*folder, false);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->append(decoded ? std::string_view(bytes) : std::string_view(chunk.data)); !r) return r;
    // The chunk it replaces may have the other form: it goes first, so an
    // index never has two files (a crash in between leaves a gap the
    // commit reports).
    if (sent_again) {
      const auto other = chunk_path(*folder, index, !decoded);
      if (::unlink(other.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
    }
    return file->place(chunk_path(*folder, index, decoded));
  }();
  if (!written) forget(chunk.upload_id);
  return written;
}

Result<CommittedUpload> ChunkedUploads::commit(const api::UploadCommitParams& commit) {
  auto folder = upload_folder(*store_, commit.upload_id);
  if (!folder) return std::unexpected(folder.error());
  auto chunks = list_chunks(*folder);
  if (chunks.empty()) return fail(std::string(unknown_upload));
  std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].index != i) return fail(std::string(missing_chunk));

  if (auto r = create_folders(store_->temp_dir()); !r) return std::unexpected(r.error());
  auto file = PendingFile::create(store_->temp_dir());
  if (!file) return std::unexpected(file.error());
  StreamDecoder decoder(*file);
  std::string block(read_block, '\0');
  for (const auto& chunk : chunks) {
    if (auto r = feed_chunk(chunk, decoder, block); !r) return std::unexpected(r.error());
    if (decoder.too_large()) break;
  }
  auto size = decoder.too_large() ? Result<std::uint64_t>(decoder.written()) : decoder.finish();
  if (!size) return std::unexpected(size.error());
  if (*size > largest_upload_bytes) {
    std::error_code rm;
    std::filesystem::remove_all(*folder, rm);
    forget(commit.upload_id);
    return fail(std::string(upload_too_large));
  }
  if (auto r = create_folders(store_->primary()); !r) return std::unexpected(r.error());
  auto target = store_->primary() / stored_upload_name(commit.upload_id, commit.file_name);
  if (auto r = file->publish(target); !r) return std::unexpected(r.error());
  set_aside(*folder);
  forget(commit.upload_id);
  return CommittedUpload{std::move(target), *size};
}

}  // namespace tessarin::engine::uploads
