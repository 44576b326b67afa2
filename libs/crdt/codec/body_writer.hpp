// The writing half of the blob body (see FORMAT.md): the op, value and
// origin tags, the tables of peers and containers a blob names, and the
// framing of a finished body as a snapshot or update. Shared by the blob
// encoder and the history's export, which transcodes its stored ops into
// body ops without building Change values. Single-task values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "crdt/change.hpp"
#include "crdt/codec/blob.hpp"
#include "crdt/codec/varint.hpp"

namespace tessarin::crdt::codec {

enum OpKind : std::uint8_t {
  kMapSet = 1,
  kMapDelete = 2,
  kListInsert = 3,
  kTextInsert = 4,
  kDelete = 5,
  kMove = 6,
  kSet = 7,
};

// Whether an op of `kind` applies to a container of `type`.
bool op_fits(std::uint8_t kind, ContainerType type);

enum ValueTag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kDouble = 4,
  kString = 5,
  kBytes = 6,
  kList = 7,
  kMap = 8,
  kChild = 9,
};

enum OriginTag : std::uint8_t { kNoOrigin = 0, kPreviousAtom = 1, kExplicitOrigin = 2 };

// A value in body form; a child container is written as its tag and type
// (its id is the atom that holds it).
void write_value(Writer& w, const Value& v);

// An origin in body form; `number` gives a peer's index in the blob. `Out`
// is a Writer or anything with its byte and uvarint.
template <class Out, class Number>
void write_origin(Out& w, const std::optional<OpId>& o, OpId self, Number&& number) {
  if (!o) {
    w.byte(kNoOrigin);
  } else if (o->peer == self.peer && o->counter + 1 == self.counter) {
    w.byte(kPreviousAtom);
  } else {
    w.byte(kExplicitOrigin);
    w.uvarint(number(o->peer));
    w.uvarint(static_cast<std::uint32_t>(o->counter));
  }
}

// Tables of the peers and containers a blob names, filled as changes are
// written. A commit's update names one or two of each, so small tables are
// searched directly and hash maps are built only for large ones (snapshots).
class BodyWriter {
public:
  std::uint64_t peer(PeerId p);
  std::uint64_t container(const ContainerId& c);
  void origin(Writer& w, const std::optional<OpId>& o, OpId self);
  void change(Writer& w, const Change& c);
  void tables(Writer& w);

private:
  static constexpr std::size_t small_size = 16;
  std::vector<PeerId> peers_;
  std::unordered_map<PeerId, std::uint64_t> peer_index_;
  std::vector<ContainerId> containers_;
  std::unordered_map<ContainerId, std::uint64_t, ContainerIdHash> container_index_;
};

// The blob of `kind` whose body is `tables` followed by `changes` (the count
// of changes and the changes; the body is assembled in its buffer):
// version 1 for snapshots, version 2's general form for updates, compressed
// when that is smaller. `changes` may start with `room` unused bytes kept
// for the tables: when they fit there, the changes are not moved.
std::vector<std::uint8_t> finish_blob(BlobKind kind, std::span<const std::uint8_t> tables, WriterBytes changes,
                                      std::size_t room = 0);

}  // namespace tessarin::crdt::codec
