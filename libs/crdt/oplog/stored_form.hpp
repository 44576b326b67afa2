// The stored-op form's small readers and writers, shared by the parts of
// the history (oplog/*.cpp): a cursor over bytes the history wrote itself,
// the varint and fixed-field writers, the growth rule of its buffers and
// the test for an insert that continues the peer's last one. Internal to
// the crdt library; pure functions over the buffers they are given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/codec/body_writer.hpp"
#include "crdt/oplog.hpp"

namespace tessarin::crdt::stored_form {

using namespace codec;

inline constexpr std::uint32_t mark_every = 16;

// Reads what this history wrote itself, so nothing is checked.
struct Cursor {
  const std::uint8_t* p;
  std::uint8_t byte() { return *p++; }
  std::uint64_t uv() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  std::int64_t sv() {
    std::uint64_t u = uv();
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
  }
  std::uint32_t fixed32() {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  std::uint64_t fixed64() {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
  }
  std::string_view str() {
    auto n = static_cast<std::size_t>(uv());
    std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

inline std::string text_of(const PeerLog& log, std::uint32_t at, std::uint32_t n) {
  std::string s;
  log.text.copy_to(at, n, s);
  return s;
}

inline void skip_value(Cursor& c) {
  switch (c.byte()) {
    case kInt:
      c.uv();
      return;
    case kDouble:
      c.p += 8;
      return;
    case kString:
    case kBytes:
      c.str();
      return;
    case kList:
      for (auto n = c.uv(); n > 0; --n) skip_value(c);
      return;
    case kMap:
      for (auto n = c.uv(); n > 0; --n) {
        c.str();
        skip_value(c);
      }
      return;
    case kChild:
      c.byte();
      return;
    default:
      return;
  }
}

inline Value read_value(Cursor& c, OpId atom) {
  switch (c.byte()) {
    case kFalse:
      return Value(false);
    case kTrue:
      return Value(true);
    case kInt:
      return Value(static_cast<std::int64_t>(c.sv()));
    case kDouble: {
      std::uint64_t bits = c.fixed64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Value(d);
    }
    case kString:
      return Value(c.str());
    case kBytes: {
      auto s = c.str();
      return Value(Bytes(s.begin(), s.end()));
    }
    case kList: {
      ValueList list;
      auto n = c.uv();
      list.reserve(n);
      for (; n > 0; --n) list.push_back(read_value(c, atom));
      return Value(std::move(list));
    }
    case kMap: {
      ValueMap map;
      for (auto n = c.uv(); n > 0; --n) {
        std::string key(c.str());
        map.emplace_hint(map.end(), std::move(key), read_value(c, atom));
      }
      return Value(std::move(map));
    }
    case kChild:
      return Value(ContainerId::child_of(atom, static_cast<ContainerType>(c.byte())));
    default:
      return Value();
  }
}

template <class Buffer>
void put_uv(Buffer& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

template <class Buffer>
void put_fixed32(Buffer& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// An op's leading fields (kind, container, key or origin, fixed fields),
// built on the stack and appended to the history at once: bytes pushed one
// by one into the buffer each reload its end, which they may alias.
struct OpHead {
  static constexpr std::size_t capacity = 40;  // kind, two varints, an origin, three fixed fields
  std::uint8_t bytes[capacity];
  std::size_t size = 0;
  void push_back(std::uint8_t b) { bytes[size++] = b; }
  void append(const void* p, std::size_t n) {
    std::memcpy(bytes + size, p, n);
    size += n;
  }
};

// Only the tail changes: the op it adds to is the peer's last.
inline void add_fixed32(HistoryBuffer& out, std::size_t at, std::uint32_t more) {
  std::uint32_t v;
  std::memcpy(&v, out.tail_at(at), 4);
  v += more;
  std::memcpy(out.tail_at(at), &v, 4);
}

// Buffers that grow for the whole life of a document grow by a quarter, so
// a long history wastes little.
template <class Buffer>
void make_room(Buffer& b, std::size_t more) {
  std::size_t need = b.size() + more;
  if (need > b.capacity()) b.reserve(std::max(need, b.size() + b.size() / 4 + 256));
}

inline void make_room(HistoryBuffer& b, std::size_t more) { b.reserve_more(more); }

// Appends what `write` puts in a codec writer.
template <class Write>
void put_written(HistoryBuffer& out, Write&& write) {
  Writer w;
  write(w);
  out.append(w.bytes().data(), w.bytes().size());
}

// An origin in stored form (as in blobs, with `origin_peer` numbering its
// peer). Written in place: every insert has one.
template <class Buffer>
void put_origin(Buffer& out, const std::optional<OpId>& origin, OpId self, std::uint32_t origin_peer) {
  struct To {
    Buffer& out;
    void byte(std::uint8_t b) { out.push_back(b); }
    void uvarint(std::uint64_t v) { put_uv(out, v); }
  } to{out};
  write_origin(to, origin, self, [&](PeerId) { return origin_peer; });
}

// The offset of the log's last op when an insert of `kind` into
// `container` with `origin` continues it: same kind and container, inserted
// right after the last op's last atom.
inline std::uint32_t continued_insert(const PeerLog& log, std::uint8_t kind, std::uint32_t container,
                               const std::optional<OpId>& origin, OpId self) {
  if (log.last_op == no_index || origin != OpId{self.peer, self.counter - 1}) return no_index;
  Cursor c{log.ops.at(log.last_op)};
  if (c.byte() != kind) return no_index;
  if (c.uv() != container) return no_index;
  return log.last_op;
}

// Where the fixed fields of the insert at `at` start: after kind, container
// and origin.
inline std::size_t insert_fixed_fields(const HistoryBuffer& out, std::uint32_t at) {
  const std::uint8_t* start = out.at(at);
  Cursor c{start + 1};
  c.uv();
  if (std::uint8_t tag = c.byte(); tag == kExplicitOrigin) c.uv(), c.uv();
  return at + static_cast<std::size_t>(c.p - start);
}

}  // namespace tessarin::crdt::stored_form
