// The commit's base64 decoding: the joined text of an upload's chunks, fed
// piece by piece and written out as it decodes, so the file is never held
// whole. Chunks kept as bytes (whole quads decoded on arrival) are taken as
// the text they stand for: offsets in error texts, the padding rules and
// the size are those of the joined text.
//
// One decoder per commit, used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/uploads/store_files.hpp"

namespace tessarin::engine::uploads {

// Room the commit reads chunks into. Below the allocator's mapping
// threshold: buffers freed there raise it for the whole process, and every
// thread's heap then keeps that much more.
inline constexpr std::size_t read_block = 64 * 1024;

// Decodes text of whole quads that begin and end in the alphabet and hold
// no "=" into `out`; false for any other text.
bool decode_quads(std::string_view quads, std::string& out);

// Where a chunk's stored form is read from: a whole file, or a stretch of
// one (`offset`, `length`).
struct ChunkSource {
  int fd = -1;
  std::optional<std::uint64_t> offset;
  std::uint64_t length = 0;  // with `offset`

  // Like read(2): bytes read, 0 at the end, -1 with errno.
  long read(char* into, std::size_t room);
};

// Standard base64 with "=" padding; keeps at most one block of text.
class StreamDecoder {
public:
  explicit StreamDecoder(PendingFile& out) : out_(out) { held_.reserve(read_block + 4); }

  Result<void> feed(std::string_view text);
  // The bytes of whole quads of text without padding, decoded already.
  Result<void> feed_decoded(std::string_view bytes);
  // The decoded size, once the whole text is in.
  Result<std::uint64_t> finish();

  std::uint64_t written() const noexcept { return written_; }
  bool too_large() const noexcept;

private:
  Result<void> flush(std::size_t chars);
  Result<void> take(std::string_view bytes);
  Result<void> write_out(std::string_view bytes);
  Result<void> invalid_symbol(char c);

  PendingFile& out_;
  std::string held_;
  std::string bytes_;
  std::uint64_t offset_ = 0;
  std::size_t pad_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_from_ = 0;  // start of the bytes not yet sent to disk
};

// Feeds a chunk kept as text with the white space around it left out (white
// space inside is fed, and fails the decode), or a chunk kept as bytes.
// `block` is room to read into.
Result<void> feed_text(ChunkSource source, StreamDecoder& decoder, std::string& block);
Result<void> feed_bytes(ChunkSource source, StreamDecoder& decoder, std::string& block);

}  // namespace tessarin::engine::uploads
