// LEB128 writer and bounded reader shared by every encoder of the library.
// A Reader never reads past its span and reports the first malformed field;
// both are single-task values.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/mapped_allocator.hpp"

namespace tessarin::crdt::codec {

// Large buffers (a snapshot's body) are mappings of their own, so building
// one leaves no large hole in the heap; growing one does not clear it.
using WriterBytes = std::vector<std::uint8_t, MappedBufferAllocator<std::uint8_t>>;

class Writer {
public:
  void byte(std::uint8_t b) { out_.push_back(b); }
  void uvarint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void svarint(std::int64_t v) { uvarint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void fixed64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void fixed32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void str(std::string_view s) {
    uvarint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  WriterBytes& bytes() noexcept { return out_; }
  // The bytes as a plain vector of exactly their size.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out(out_.begin(), out_.end());
    out_ = WriterBytes();
    return out;
  }
  WriterBytes take_buffer() noexcept { return std::move(out_); }

private:
  WriterBytes out_;
};

class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool ok() const noexcept { return ok_; }
  bool at_end() const noexcept { return pos_ == in_.size(); }
  // The bytes read from `from` (an earlier position()) up to here.
  std::size_t position() const noexcept { return pos_; }
  std::span<const std::uint8_t> since(std::size_t from) const noexcept { return in_.subspan(from, pos_ - from); }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  void fail() noexcept {
    ok_ = false;
    pos_ = in_.size();
  }

  std::uint8_t byte() {
    if (pos_ >= in_.size()) {
      fail();
      return 0;
    }
    return in_[pos_++];
  }
  // At most `max_bytes` groups of seven bits; longer encodings are invalid.
  std::uint64_t uvarint(int max_bytes = 10) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      std::uint8_t b = byte();
      if (!ok_) return 0;
      if (i == 9 && b > 1) break;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    fail();
    return 0;
  }
  std::int64_t svarint(int max_bytes = 10) {
    std::uint64_t u = uvarint(max_bytes);
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
  }
  std::uint64_t fixed64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return ok_ ? v : 0;
  }
  std::uint32_t fixed32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return ok_ ? v : 0;
  }
  std::span<const std::uint8_t> raw(std::size_t n) {
    if (n > remaining()) {
      fail();
      return {};
    }
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::string_view str() {
    std::uint64_t n = uvarint();
    auto s = raw(ok_ ? n : 0);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  // A count of items that each take at least `min_item_bytes`: anything
  // larger than the bytes left could hold is invalid, which bounds every
  // allocation by the input's size.
  std::size_t count(std::size_t min_item_bytes = 1) {
    std::uint64_t n = uvarint();
    if (!ok_ || (min_item_bytes && n > remaining() / min_item_bytes)) {
      fail();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace tessarin::crdt::codec
