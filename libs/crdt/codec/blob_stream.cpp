/*
 * Decodes a blob while its pieces are still arriving. Once feed() has the header, it either keeps
 * all bytes for decode_blob or passes them through take() to read(), which turns complete units at
 * the front of pending_ into changes. A long text cut off by the end of the input becomes a hole
 * that take() fills directly, after which the same change is read again with the text supplied.
 * Body errors are held until finish(), which comes last because it moves the changes out.
 */
#include "crdt/codec/blob_stream.hpp"

#include <algorithm>

namespace tessarin::crdt::codec {

namespace {

// Consumed bytes are dropped from the front once they are this many and
// most of the buffer.
constexpr std::size_t compact_at = std::size_t{64} << 10;
// A read that ran out waits for at least this much more.
constexpr std::size_t retry_step = 4096;

Result<DecodedBlob> body_refused(std::string why) { return fail(Error(std::move(why)).context("blob body is invalid")); }

}  // namespace

void BlobStream::feed(std::span<const std::uint8_t> piece) {
  size_ += piece.size();
  if (mode_ == Mode::whole) {
    head_.insert(head_.end(), piece.begin(), piece.end());
    return;
  }
  if (mode_ == Mode::header) {
    // Two bytes tell the version, and so the header's length.
    auto need = [&] { return head_.size() < 2 || head_[1] != magic1 ? short_header_bytes : header_bytes; };
    // Bytes go in singly because the need can rise from 2 to 8 when the second one arrives. What
    // is left in `piece` then belongs to the payload.
    while (!piece.empty() && head_.size() < need()) {
      head_.push_back(piece.front());
      piece = piece.subspan(1);
    }
    if (head_.size() < need()) return;
    start_body();
    if (mode_ == Mode::whole) {
      head_.insert(head_.end(), piece.begin(), piece.end());
      return;
    }
  }
  if (stored_crc_) crc_ = checksum(piece, crc_);
  take(piece);
}

void BlobStream::start_body() {
  // What cannot be read in pieces, or is refused, decode_blob reads whole.
  auto header = read_header(head_);
  if (!header || header->compressed || header->text_append) {
    mode_ = Mode::whole;
    return;
  }
  kind_ = header->kind;
  stored_crc_ = header->checksum;
  mode_ = Mode::body;
}

void BlobStream::take(std::span<const std::uint8_t> piece) {
  while (filling_ && !piece.empty()) {
    TextHole& hole = holes_[*filling_];
    const std::size_t n = std::min(hole.size - hole.text.size(), piece.size());
    hole.text.append(reinterpret_cast<const char*>(piece.data()), n);
    hole.count_more();
    if (filling_packed_) packings_.back().grew(hole.text.size(), offload_);
    piece = piece.subspan(n);
    if (!hole.complete()) return;
    filling_.reset();
    filling_packed_ = false;
    // pending_ was cut back to where the text began, so a threshold based on its old length no
    // longer applies.
    retry_at_ = 0;
  }
  pending_.insert(pending_.end(), piece.begin(), piece.end());
  read();
}

void BlobStream::read() {
  while (!error_ && !filling_) {
    const auto unit = std::span(pending_).subspan(start_);
    if (tables_ && left_ == 0) {
      if (!unit.empty()) error_ = "body has trailing bytes";
      return;
    }
    if (unit.size() < retry_at_) return;
    reader_.set_input(unit, &holes_);
    bool read = false;
    if (!tables_) {
      read = tables_ = reader_.read_tables();
      if (read) {
        left_ = reader_.change_count();
        changes_.reserve(left_);
      }
    } else if (auto change = reader_.read_change()) {
      changes_.push_back(std::move(*change));
      --left_;
      read = true;
    }
    if (read) {
      // Only a complete unit moves start_; a failed attempt is repeated from the same place.
      start_ += reader_.position();
      clear_holes();
      retry_at_ = 0;
      // Waiting until half the buffer is consumed keeps the copying small: a 1 MiB buffer is not
      // compacted before 512 KiB of it is used.
      if (start_ >= compact_at && start_ * 2 >= pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
      }
      continue;
    }
    if (reader_.error()) {
      error_ = *reader_.error();
      return;
    }
    if (const auto& cut = reader_.cut_text()) {
      // The text's bytes from here on go straight into the insert it makes.
      TextHole hole{cut->at, cut->size, {}};
      const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(start_ + cut->at);
      // Limits the reservation to bytes that can still come, whatever size the text declares: with
      // 4,000 bytes here and 500,000 expected, a text of 1,000,000 reserves 504,000.
      const std::uint64_t still = expected_ && *expected_ > size_ ? *expected_ - size_ : 0;
      hole.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          hole.size, static_cast<std::uint64_t>(pending_.end() - from) + still)));
      hole.text.append(from, pending_.end());
      hole.count_more();
      pending_.erase(from, pending_.end());
      // Packed only where its storage never moves as it fills.
      filling_packed_ = hole.text.capacity() >= hole.size && HistoryBuffer::settled_blocks(hole.size) > 0;
      if (filling_packed_) {
        packings_.emplace_back(hole.text.data(), hole.size);
        packings_.back().grew(hole.text.size(), offload_);
      }
      // Moving a string this long keeps its heap buffer, so the address given to the packing stays
      // valid.
      holes_.push_back(std::move(hole));
      filling_ = holes_.size() - 1;
      return;
    }
    // The wait at least doubles the unit, so that many small pieces do not cause a reread each:
    // 1,000 bytes wait for 5,096 and 10,000 for 20,000.
    retry_at_ = unit.size() + std::max(unit.size(), retry_step);
    return;
  }
}

void BlobStream::clear_holes() {
  for (const TextHole& hole : holes_) {
    // An empty text was taken over by the change just read, and its packing is still wanted. A
    // text still here is about to be freed, so its packing must go first.
    if (hole.text.empty()) continue;
    std::erase_if(packings_, [&](const TextPacking& p) { return p.text() == hole.text.data(); });
  }
  holes_.clear();
}

std::vector<PackedText> BlobStream::collect_packed() {
  std::vector<PackedText> out;
  for (const Change& change : changes_) {
    for (const Op& op : change.ops) {
      const auto* insert = std::get_if<TextInsertOp>(&op.content);
      if (!insert || insert->text.size() < BodyReader::long_text) continue;
      for (TextPacking& p : packings_) {
        // The buffer's address identifies the text, so an insert must not be copied or edited
        // between reading and this match.
        if (p.text() != insert->text.data() || p.bytes() != insert->text.size()) continue;
        out.push_back(PackedText{OpId{change.peer, op.counter}, p.text(), p.bytes(), p.collect()});
        break;
      }
    }
  }
  packings_.clear();
  return out;
}

Result<DecodedBlob> BlobStream::finish() {
  // A header that never became complete ends up here too, and decode_blob reports it.
  if (mode_ != Mode::body) return decode_blob(head_);
  if (stored_crc_ && crc_ != *stored_crc_) return fail("blob checksum mismatch");
  // No more bytes will come, so the last unit is tried even if it is below the threshold.
  retry_at_ = 0;
  read();
  if (error_) return body_refused(*error_);
  if (filling_ || !tables_ || left_ != 0) return body_refused("body is truncated or malformed");
  // Must come before changes_ is moved out, since it walks that list. Moving the vector leaves the
  // text buffers in place, so the collected pointers still hold.
  auto packed = collect_packed();
  return DecodedBlob{kind_, std::move(changes_), std::move(packed)};
}

}  // namespace tessarin::crdt::codec
