#include "engine/uploads/base64_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes/base64.hpp"
#include "engine/uploads/chunked_upload.hpp"

namespace tessarin::engine::uploads {

namespace {

constexpr std::uint64_t writeback_stretch = 4 * 1024 * 1024;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool in_alphabet(char c) { return bytes::is_base64_char(c); }

std::unexpected<Error> fail_text(const std::string& detail) { return fail("upload is not valid base64: " + detail); }

}  // namespace

bool decode_quads(std::string_view quads, std::string& out) {
  // Padding ends a text: a run of whole quads holds none. The decoder
  // refuses "=" anywhere but at the end, so only the end is looked at here.
  if (quads.empty() || quads.back() == '=') return false;
  return bytes::base64_decode_into(quads, out);
}

long ChunkSource::read(char* into, std::size_t room) {
  while (true) {
    ssize_t n = 0;
    if (offset) {
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, length));
      if (room == 0) return 0;
      n = ::pread(fd, into, room, static_cast<off_t>(*offset));
      // The stretch was written before its record: a short file is damage.
      if (n == 0) {
        errno = EIO;
        return -1;
      }
      if (n > 0) {
        *offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
      }
    } else {
      n = ::read(fd, into, room);
    }
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

bool StreamDecoder::too_large() const noexcept { return written_ > largest_upload_bytes; }

Result<void> StreamDecoder::feed(std::string_view text) {
  // Most text comes in runs of whole quads of alphabet characters: such a
  // run goes to the decoder in one pass, and only text it refuses or the
  // tail is checked character by character (which also finds the exact
  // offset of a bad symbol).
  if (pad_ == 0 && held_.empty()) {
    const std::size_t quads = text.size() / 4 * 4;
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

Result<void> StreamDecoder::feed_decoded(std::string_view bytes) {
  // Taken as they are where the text so far ends on a whole quad, else fed
  // again as their text.
  if (pad_ == 0 && held_.size() % 4 == 0) {
    if (auto r = flush(held_.size()); !r) return r;
    offset_ += bytes.size() / 3 * 4;
    return take(bytes);
  }
  return feed(bytes::base64_encode(bytes));
}

Result<std::uint64_t> StreamDecoder::finish() {
  if (offset_ % 4 != 0) return fail_text("Invalid input length");
  if (pad_ > 2) return fail_text("Invalid padding");
  if (auto r = flush(held_.size()); !r) return std::unexpected(r.error());
  return written_;
}

Result<void> StreamDecoder::flush(std::size_t chars) {
  if (chars == 0) return {};
  // Only the last flush takes the padding, which the decoder leaves out.
  if (!bytes::base64_decode_into(std::string_view(held_).substr(0, chars), bytes_)) return fail_text("Invalid symbol");
  const std::size_t keep = bytes_.size();
  held_.erase(0, chars);
  written_ += keep;
  if (too_large()) return {};
  return write_out(std::string_view(bytes_).substr(0, keep));
}

// Counts decoded bytes, and writes them while within the limit.
Result<void> StreamDecoder::take(std::string_view bytes) {
  written_ += bytes.size();
  if (too_large()) return {};
  return write_out(bytes);
}

// Appends decoded bytes and starts writing each full stretch to disk at
// once, so the flush before the file is published finds little left.
Result<void> StreamDecoder::write_out(std::string_view bytes) {
  if (auto r = out_.append(bytes); !r) return r;
  if (written_ - flushed_from_ >= writeback_stretch) {
    // Only a head start: the flush before publishing reports any error.
    ::sync_file_range(out_.fd(), static_cast<off_t>(flushed_from_), static_cast<off_t>(written_ - flushed_from_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_from_ = written_;
  }
  return {};
}

Result<void> StreamDecoder::invalid_symbol(char c) {
  return fail_text("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                   std::to_string(offset_) + ".");
}

Result<void> feed_text(ChunkSource source, StreamDecoder& decoder, std::string& block) {
  bool started = false;
  std::string spaces;  // white space after text, fed only if text follows
  while (true) {
    auto n = source.read(block.data(), block.size());
    if (n < 0) return std::unexpected(io_error(errno));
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

Result<void> feed_bytes(ChunkSource source, StreamDecoder& decoder, std::string& block) {
  std::size_t held = 0;  // bytes at the front of `block` not fed yet, fewer than 3
  while (true) {
    auto n = source.read(block.data() + held, block.size() - held);
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    const std::size_t whole = held / 3 * 3;
    if (auto r = decoder.feed_decoded(std::string_view(block.data(), whole)); !r) return r;
    std::memmove(block.data(), block.data() + whole, held - whole);
    held -= whole;
    if (decoder.too_large()) return {};
  }
  // Whole quads decode to whole groups of three bytes: anything else is no
  // chunk this store wrote.
  if (held != 0) return std::unexpected(io_error(EIO));
  return {};
}

}  // namespace tessarin::engine::uploads
