/*
 * Keeps a document's edit history as one append-only byte log of encoded ops and one text buffer
 * for each peer, with change records and sparse marks to find an atom in them. Ops refer to peers,
 * keys and containers by number in tables shared by the logs, so these are numbered before an op
 * is written. A local edit goes through begin_stage and stage_op, then commit_staged or
 * drop_staged; a blob body goes through load, which writes the same stored form directly. Exports
 * cut change records into pieces and renumber their ops for the blob's own tables. Changes that
 * arrive before what they depend on wait in pending_ until take_ready hands them out.
 */
#include "crdt/oplog.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "crdt/codec/body_writer.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt {

namespace {

using namespace codec;

// Ops with bytes of their own are numbered from 0 in each log, and those numbered 0, 16, 32 and so
// on get a mark. A larger step keeps fewer marks but makes first_op_from decode more ops to reach
// an atom.
constexpr std::uint32_t kMarkEvery = 16;

// Reads what this history wrote itself, so nothing is checked.
struct Cursor {
  // There is no end pointer: reading stops where the stored counts and lengths say, so a cursor
  // must start exactly at an op, a field or a value.
  const std::uint8_t* p;
  std::uint8_t byte() { return *p++; }
  // Seven bits a byte, lowest group first, with the high bit set on all but the last byte. The
  // bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
  std::uint64_t uv() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  // Zigzag form: the lowest bit holds the sign, so small negative numbers stay short. 4 gives 2,
  // and 3 gives 1 ^ -1 = -2.
  std::int64_t sv() {
    std::uint64_t u = uv();
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
  }
  // The bytes are in the machine's own order, as put_fixed32 wrote them. memcpy is needed because
  // the field can start at any address.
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
  // The view points into the log's own bytes, so it lasts only as long as they stay where they
  // are.
  std::string_view str() {
    auto n = static_cast<std::size_t>(uv());
    std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

std::string text_of(const PeerLog& log, std::uint32_t at, std::uint32_t n) {
  std::string s;
  log.text.copy_to(at, n, s);
  return s;
}

// Must step over exactly the bytes read_value would consume, or each later field of the op is read
// from the wrong place. The default covers null, false and true, which are the tag byte alone. An
// int is skipped as unsigned because zigzag does not change its length.
void skip_value(Cursor& c) {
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

// A child container is stored as its type alone; its id comes from `atom`, the op atom that made
// it. Callers must therefore pass the id of the very atom the value belongs to. Values inside
// lists and maps get the same atom.
Value read_value(Cursor& c, OpId atom) {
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
        // The key is read in a statement of its own because the order in which a call's arguments
        // are evaluated is not fixed, and the key's bytes come before the value's.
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

// The inverse of Cursor::uv. The cast keeps the low eight bits: 300 is 0x12C, or-ing in 0x80 gives
// 0x1AC, stored as 0xAC, and 300 >> 7 = 2 follows as the last byte. Zero still takes one byte.
template <class Buffer>
void put_uv(Buffer& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Used for counts that grow when a later insert joins the op. A varint could need more bytes for
// the larger number and would have to move what follows; four fixed bytes can be changed in place.
void put_fixed32(HistoryBuffer& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Only the tail changes: the op it adds to is the peer's last.
void add_fixed32(HistoryBuffer& out, std::size_t at, std::uint32_t more) {
  // `at` is an offset in the whole log, and its four bytes must still be in the unfrozen tail.
  // freeze_settled keeps that true by never cutting after the start of the last op.
  std::uint32_t v;
  std::memcpy(&v, out.tail_at(at), 4);
  v += more;
  std::memcpy(out.tail_at(at), &v, 4);
}

// Buffers that grow for the whole life of a document grow by a quarter, so
// a long history wastes little.
template <class Buffer>
void make_room(Buffer& b, std::size_t more) {
  // With 4000 bytes in a full buffer and 10 more wanted, this reserves 4000 + 1000 + 256 = 5256. A
  // request larger than that growth gets exactly what it needs.
  std::size_t need = b.size() + more;
  if (need > b.capacity()) b.reserve(std::max(need, b.size() + b.size() / 4 + 256));
}

void make_room(HistoryBuffer& b, std::size_t more) { b.reserve_more(more); }

// Appends what `write` puts in a codec writer.
template <class Write>
void put_written(HistoryBuffer& out, Write&& write) {
  Writer w;
  write(w);
  out.append(w.bytes().data(), w.bytes().size());
}

// An origin in stored form (as in blobs, with `origin_peer` numbering its
// peer).
void put_origin(HistoryBuffer& out, const std::optional<OpId>& origin, OpId self, std::uint32_t origin_peer) {
  // The callback ignores the peer it is asked about and returns the number the caller already has.
  // Numbering a peer here could add a log and move the one `out` belongs to.
  put_written(out, [&](Writer& w) { write_origin(w, origin, self, [&](PeerId) { return origin_peer; }); });
}

// The offset of the log's last op when an insert of `kind` into
// `container` with `origin` continues it: same kind and container, inserted
// right after the last op's last atom.
std::uint32_t continued_insert(const PeerLog& log, std::uint8_t kind, std::uint32_t container,
                               const std::optional<OpId>& origin, OpId self) {
  // An empty origin is unequal to the previous atom, so an insert at the very start never joins.
  // Since the last op ends at the peer's newest atom, the counter test is enough: if it covers
  // atoms 5 to 7, an insert at 8 with origin 7 continues it.
  if (log.last_op == kNone || origin != OpId{self.peer, self.counter - 1}) return kNone;
  Cursor c{log.ops.at(log.last_op)};
  if (c.byte() != kind) return kNone;
  if (c.uv() != container) return kNone;
  return log.last_op;
}

// Where the fixed fields of the insert at `at` start: after kind, container
// and origin.
std::size_t insert_fixed_fields(const HistoryBuffer& out, std::uint32_t at) {
  // Container and origin are varints, so the place has to be found by reading. With a one-byte
  // container number and the previous-atom origin it is at + 3; an explicit origin adds a peer and
  // a counter to step over.
  const std::uint8_t* start = out.at(at);
  Cursor c{start + 1};
  c.uv();
  if (std::uint8_t tag = c.byte(); tag == kExplicitOrigin) c.uv(), c.uv();
  return at + static_cast<std::size_t>(c.p - start);
}

}  // namespace

// ---- tables ----------------------------------------------------------------

std::uint32_t Oplog::peer_index(PeerId peer) {
  // A peer's number is its position in logs_, and stored ops hold that number, so logs are never
  // removed or reordered. Adding one can move the whole vector: a PeerLog reference taken before
  // this call must be looked up again after it.
  if (auto p = find_peer(peer)) return *p;
  // The map is filled even while find_peer still scans, so it is complete at the moment the peer
  // count passes kScanPeers.
  auto [it, added] = peer_numbers_.try_emplace(peer, static_cast<std::uint32_t>(logs_.size()));
  if (added) logs_.push_back(PeerLog{peer, {}, {}, {}, {}, {}, 0, kNone});
  return it->second;
}

std::optional<std::uint32_t> Oplog::find_peer(PeerId peer) const {
  // Most documents have a handful of peers, and every op names one or two:
  // a scan beats hashing until there are more.
  if (logs_.size() <= kScanPeers) {
    for (std::uint32_t i = 0; i < logs_.size(); ++i)
      if (logs_[i].peer == peer) return i;
    return std::nullopt;
  }
  auto it = peer_numbers_.find(peer);
  if (it == peer_numbers_.end()) return std::nullopt;
  return it->second;
}

// The number is the key's position in keys_ and is written into ops, so it never changes. As with
// peers, the map is filled from the first key on, ready for when find_key stops scanning.
std::uint32_t Oplog::key_index(std::string_view key) {
  if (auto k = find_key(key)) return *k;
  auto n = static_cast<std::uint32_t>(keys_.size());
  keys_.emplace_back(key);
  key_numbers_.emplace(keys_.back(), n);
  return n;
}

std::optional<std::uint32_t> Oplog::find_key(std::string_view key) const {
  // Documents use a few keys over and over; scan those without building a
  // string to hash.
  if (keys_.size() <= kScanKeys) {
    for (std::uint32_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return std::nullopt;
  }
  auto it = key_numbers_.find(std::string(key));
  if (it == key_numbers_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t Oplog::container_hash(const ContainerRecord& r) const noexcept {
  // A root's ref numbers its name, so no string is hashed.
  std::uint64_t h = static_cast<std::uint64_t>(r.ref) << 32 | static_cast<std::uint32_t>(r.counter);
  h ^= static_cast<std::uint64_t>(r.type) << 61 | static_cast<std::uint64_t>(r.root) << 60;
  return h * 0x9E3779B97F4A7C15ULL;
}

// The read-only counterpart of container_index: it adds no name and no peer. A root name or
// creator peer without a number means that no such container can be in the table, hence nullopt. A
// root keeps counter 0.
std::optional<Oplog::ContainerRecord> Oplog::record_of(const ContainerId& id) const {
  ContainerRecord r{0, 0, id.type, id.root};
  if (id.root) {
    auto it = std::find(root_names_.begin(), root_names_.end(), id.name);
    if (it == root_names_.end()) return std::nullopt;
    r.ref = static_cast<std::uint32_t>(it - root_names_.begin());
  } else {
    auto p = find_peer(id.creator.peer);
    if (!p) return std::nullopt;
    r.ref = *p;
    r.counter = id.creator.counter;
  }
  return r;
}

std::uint32_t Oplog::find_record(const ContainerRecord& r) const {
  if (container_slots_.empty()) return kNone;
  // Open addressing with linear probing. Table sizes are 16 doubled some number of times, so size
  // - 1 works as a mask. Slots hold the container number plus one, which leaves 0 for empty, and
  // the loop ends because container_index leaves empty slots in the table. Two records with the
  // same hash only lengthen the probe, as all four fields are compared.
  std::size_t mask = container_slots_.size() - 1;
  for (std::size_t i = container_hash(r) >> 20 & mask;; i = (i + 1) & mask) {
    std::uint32_t s = container_slots_[i];
    if (s == 0) return kNone;
    const ContainerRecord& c = containers_[s - 1];
    if (c.ref == r.ref && c.counter == r.counter && c.type == r.type && c.root == r.root) return s - 1;
  }
}

// Slots depend on the mask, so each record is placed anew in the larger table. The records and
// their numbers stay as they are, which matters because stored ops contain those numbers.
void Oplog::grow_container_slots() {
  decltype(container_slots_) slots(std::max<std::size_t>(16, container_slots_.size() * 2), 0);
  std::size_t mask = slots.size() - 1;
  for (std::uint32_t n = 0; n < containers_.size(); ++n) {
    std::size_t i = container_hash(containers_[n]) >> 20 & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = n + 1;
  }
  container_slots_ = std::move(slots);
}

std::optional<std::uint32_t> Oplog::find_container(const ContainerId& id) const {
  auto r = record_of(id);
  if (!r) return std::nullopt;
  std::uint32_t n = find_record(*r);
  if (n == kNone) return std::nullopt;
  return n;
}

// Finds or adds the container. For a child it also numbers the creator's peer, which may add an
// empty log, so PeerLog references do not survive this call.
std::uint32_t Oplog::container_index(const ContainerId& id) {
  ContainerRecord r{0, 0, id.type, id.root};
  if (id.root) {
    auto it = std::find(root_names_.begin(), root_names_.end(), id.name);
    if (it == root_names_.end()) {
      root_names_.push_back(id.name);
      it = root_names_.end() - 1;
    }
    r.ref = static_cast<std::uint32_t>(it - root_names_.begin());
  } else {
    r.ref = peer_index(id.creator.peer);
    r.counter = id.creator.counter;
  }
  if (std::uint32_t n = find_record(r); n != kNone) return n;
  // At most half full, so probes stay short.
  if ((containers_.size() + 1) * 2 > container_slots_.size()) grow_container_slots();
  auto n = static_cast<std::uint32_t>(containers_.size());
  make_room(containers_, 1);
  containers_.push_back(r);
  // Taken after any growth, since the table may just have doubled. With 8 containers in 16 slots,
  // a ninth gives 18 > 16 and the table grows to 32 first.
  std::size_t mask = container_slots_.size() - 1;
  std::size_t i = container_hash(r) >> 20 & mask;
  while (container_slots_[i] != 0) i = (i + 1) & mask;
  container_slots_[i] = n + 1;
  return n;
}

// The inverse of container_index: `ref` is a position in root_names_ for a root and in logs_ for a
// child.
ContainerId Oplog::container_at(std::uint32_t index) const {
  const ContainerRecord& r = containers_[index];
  if (r.root) return ContainerId::root_of(root_names_[r.ref], r.type);
  return ContainerId::child_of(OpId{logs_[r.ref].peer, r.counter}, r.type);
}

// ---- stored ops ------------------------------------------------------------

StoredOp Oplog::read_op(std::uint32_t peer, std::uint32_t offset, Counter counter) const {
  const PeerLog& log = logs_[peer];
  // Offsets within the op are counted from its start: it lies in one block.
  const std::uint8_t* start = log.ops.at(offset);
  // Turns a pointer inside the op back into a log offset, the form in which StoredOp refers to its
  // values and spans.
  auto offset_of = [&](const std::uint8_t* p) { return offset + static_cast<std::uint32_t>(p - start); };
  Cursor c{start};
  StoredOp op;
  op.begin = offset;
  // The counter is not stored in the op, so the caller has to supply the right one. Walks do this
  // by going from one op to the next with op.end and counter + atoms. A wrong counter would also
  // give a wrong previous-atom origin below.
  op.counter = counter;
  op.kind = c.byte();
  op.container = static_cast<std::uint32_t>(c.uv());
  auto origin = [&] {
    switch (c.byte()) {
      case kPreviousAtom:
        op.origin = OpId{log.peer, counter - 1};
        break;
      case kExplicitOrigin: {
        PeerId p = logs_[c.uv()].peer;
        op.origin = OpId{p, static_cast<Counter>(c.uv())};
        break;
      }
      default:
        break;
    }
  };
  auto element = [&] {
    PeerId p = logs_[c.uv()].peer;
    op.element = OpId{p, static_cast<Counter>(c.uv())};
  };
  switch (op.kind) {
    case kMapSet:
      op.key = static_cast<std::uint32_t>(c.uv());
      op.has_value = true;
      op.value = offset_of(c.p);
      skip_value(c);
      break;
    case kMapDelete:
      op.key = static_cast<std::uint32_t>(c.uv());
      break;
    case kListInsert: {
      origin();
      op.atoms = static_cast<Counter>(c.fixed32());
      // The byte length lets the reader jump over all the values without decoding them. They can
      // be read later from op.value.
      std::uint32_t bytes = c.fixed32();
      op.has_value = true;
      op.value = offset_of(c.p);
      c.p += bytes;
      break;
    }
    case kTextInsert:
      origin();
      // Three fixed words: where the text starts in log.text, its length in bytes, and its length
      // in atoms. Writers change the second and third at +4 and +8 when an insert is extended, so
      // this order must match theirs.
      op.text = c.fixed32();
      op.bytes = c.fixed32();
      op.atoms = static_cast<Counter>(c.fixed32());
      break;
    case kDelete:
      op.n_spans = static_cast<std::uint32_t>(c.uv());
      op.spans = offset_of(c.p);
      // The spans are walked just to find where the op ends; each is a peer number, a counter and
      // a length.
      for (std::uint32_t i = 0; i < op.n_spans; ++i) c.uv(), c.uv(), c.uv();
      break;
    case kMove:
      element();
      origin();
      break;
    default:  // kSet
      element();
      op.has_value = true;
      op.value = offset_of(c.p);
      skip_value(c);
      break;
  }
  op.end = offset_of(c.p);
  return op;
}

Value Oplog::value_at(std::uint32_t peer, std::uint32_t offset, OpId atom) const {
  Cursor c{logs_[peer].ops.at(offset)};
  return read_value(c, atom);
}

Op Oplog::to_op(std::uint32_t peer, const StoredOp& s) const {
  const PeerLog& log = logs_[peer];
  Op op{container_at(s.container), s.counter, {}};
  OpId self{log.peer, s.counter};
  switch (s.kind) {
    case kMapSet:
      op.content = MapSetOp{std::string(key_at(s.key)), value_at(peer, s.value, self)};
      break;
    case kMapDelete:
      op.content = MapSetOp{std::string(key_at(s.key)), std::nullopt};
      break;
    case kListInsert: {
      ListInsertOp ins{s.origin, {}};
      ins.values.reserve(static_cast<std::size_t>(s.atoms));
      Cursor c{log.ops.at(s.value)};
      // Each list value is an atom of its own, so a child made by the third value of an insert at
      // counter 10 has the creator counter 12.
      for (Counter k = 0; k < s.atoms; ++k) ins.values.push_back(read_value(c, OpId{log.peer, s.counter + k}));
      op.content = std::move(ins);
      break;
    }
    case kTextInsert:
      op.content = TextInsertOp{s.origin, text_of(log, s.text, s.bytes), static_cast<std::uint32_t>(s.atoms)};
      break;
    case kDelete: {
      DeleteOp del;
      Cursor c{log.ops.at(s.spans)};
      for (std::uint32_t i = 0; i < s.n_spans; ++i) {
        // Stored spans hold peer numbers of this Oplog, so they are turned back into peer ids
        // here.
        PeerId p = logs_[c.uv()].peer;
        auto counter = static_cast<Counter>(c.uv());
        del.spans.push_back(IdSpan{p, counter, static_cast<Counter>(c.uv())});
      }
      op.content = std::move(del);
      break;
    }
    case kMove:
      op.content = MoveOp{s.element, s.origin};
      break;
    default:
      op.content = SetOp{s.element, value_at(peer, s.value, self)};
      break;
  }
  return op;
}

// Call it only for an op that got bytes of its own. A joined insert has no start in the log, and a
// mark or last_op pointing at its bytes would make read_op decode values as an op header.
void Oplog::note_op(PeerLog& log, Counter counter, std::uint32_t offset) {
  log.last_op = offset;
  if (log.since_mark++ % kMarkEvery == 0) log.marks.emplace_back(counter, offset);
}

void Oplog::reserve_for(std::uint32_t peer, const Change& change) {
  // Grows the buffers once for a whole change instead of op by op. Only capacity changes, so
  // offsets taken before or after the call agree. The peer must already have a log.
  std::size_t text = 0;
  for (const Op& op : change.ops)
    if (auto* ins = std::get_if<TextInsertOp>(&op.content)) text += ins->text.size();
  PeerLog& log = logs_[peer];
  // Most stored ops take a dozen bytes or so; a long one grows the buffer itself.
  make_room(log.ops, change.ops.size() * 16 + 32);
  make_room(log.text, text);
}

// Appends one op to the peer's log, or extends its last insert when may_join allows it and
// continued_insert agrees. In the joined case the returned op still describes just the added
// atoms, with its own counter and value or text range, although the bytes belong to the earlier
// op.
Oplog::Encoded Oplog::encode_op(std::uint32_t peer, const Op& op, bool may_join) {
  // Everything the op names is numbered first: numbering may add logs.
  std::uint32_t container = container_index(op.container);
  std::uint32_t key = 0, origin_peer = 0, element_peer = 0;
  std::vector<std::uint32_t> span_peers;
  const std::optional<OpId>* origin = nullptr;
  if (auto* set = std::get_if<MapSetOp>(&op.content)) key = key_index(set->key);
  if (auto* ins = std::get_if<ListInsertOp>(&op.content)) origin = &ins->origin;
  if (auto* ins = std::get_if<TextInsertOp>(&op.content)) origin = &ins->origin;
  if (auto* mv = std::get_if<MoveOp>(&op.content)) origin = &mv->origin, element_peer = peer_index(mv->element.peer);
  if (auto* st = std::get_if<SetOp>(&op.content)) element_peer = peer_index(st->element.peer);
  if (auto* del = std::get_if<DeleteOp>(&op.content))
    for (const auto& s : del->spans) span_peers.push_back(peer_index(s.peer));
  if (origin && *origin) origin_peer = peer_index((*origin)->peer);
  // Children are numbered as they are created, so the state finds them.
  if (auto* set = std::get_if<MapSetOp>(&op.content); set && set->value)
    if (auto* child = set->value->get_if<ContainerId>()) container_index(*child);
  if (auto* ins = std::get_if<ListInsertOp>(&op.content))
    for (const auto& v : ins->values)
      if (auto* child = v.get_if<ContainerId>()) container_index(*child);

  // Nothing is numbered from here on, so this reference stays valid to the end of the function.
  PeerLog& log = logs_[peer];
  HistoryBuffer& out = log.ops;
  const OpId self{log.peer, op.counter};
  Encoded e;
  e.op.container = container;
  e.op.counter = op.counter;
  e.op.begin = static_cast<std::uint32_t>(out.size());
  if (origin) e.op.origin = *origin;

  auto write_origin = [&] { put_origin(out, *origin, self, origin_peer); };
  auto write_value_bytes = [&](const Value& v) { put_written(out, [&](Writer& w) { write_value(w, v); }); };
  // Called in the two insert branches only, where `origin` has been set. kNone means that the
  // insert becomes an op of its own.
  auto continued = [&](std::uint8_t kind) {
    return may_join ? continued_insert(log, kind, container, *origin, self) : kNone;
  };
  auto fixed_fields = [&](std::uint32_t at) { return insert_fixed_fields(out, at); };

  make_room(out, 32);
  if (auto* set = std::get_if<MapSetOp>(&op.content)) {
    e.op.kind = set->value ? kMapSet : kMapDelete;
    e.op.key = key;
    out.push_back(e.op.kind);
    put_uv(out, container);
    put_uv(out, key);
    if (set->value) {
      e.op.has_value = true;
      e.op.value = static_cast<std::uint32_t>(out.size());
      write_value_bytes(*set->value);
    }
  } else if (auto* ins = std::get_if<ListInsertOp>(&op.content)) {
    e.op.kind = kListInsert;
    e.op.atoms = static_cast<Counter>(ins->values.size());
    e.op.has_value = true;
    std::uint32_t last = continued(kListInsert);
    std::size_t fixed = 0;
    if (last == kNone) {
      out.push_back(kListInsert);
      put_uv(out, container);
      write_origin();
      fixed = out.size();
      // The counts start at zero and are raised after the values are written, because the byte
      // length is not known before. The joined case uses the same additions: 2 values of 3 bytes
      // each added to an op with 5 atoms in 12 bytes leave 7 and 18.
      put_fixed32(out, 0);
      put_fixed32(out, 0);
    } else {
      fixed = fixed_fields(last);
      e.joined = true;
    }
    // When joining, the last op's values end where the log ends, so new values appended here
    // directly follow them and the op simply gets longer.
    std::size_t values = out.size();
    e.op.value = static_cast<std::uint32_t>(values);
    for (const auto& v : ins->values) write_value_bytes(v);
    add_fixed32(out, fixed, static_cast<std::uint32_t>(ins->values.size()));
    add_fixed32(out, fixed + 4, static_cast<std::uint32_t>(out.size() - values));
  } else if (auto* text = std::get_if<TextInsertOp>(&op.content)) {
    e.op.kind = kTextInsert;
    e.op.atoms = static_cast<Counter>(text->chars);
    // Taken before the text is appended, so it is where the new bytes start. If the insert joins,
    // the last op's text ended exactly there, which is why raising its lengths is enough and its
    // start stays.
    e.op.text = static_cast<std::uint32_t>(log.text.size());
    e.op.bytes = static_cast<std::uint32_t>(text->text.size());
    make_room(log.text, text->text.size());
    log.text.append(text->text);
    if (std::uint32_t last = continued(kTextInsert); last != kNone) {
      std::size_t fixed = fixed_fields(last);
      add_fixed32(out, fixed + 4, e.op.bytes);
      add_fixed32(out, fixed + 8, text->chars);
      e.joined = true;
    } else {
      out.push_back(kTextInsert);
      put_uv(out, container);
      write_origin();
      put_fixed32(out, e.op.text);
      put_fixed32(out, e.op.bytes);
      put_fixed32(out, text->chars);
    }
  } else if (auto* del = std::get_if<DeleteOp>(&op.content)) {
    e.op.kind = kDelete;
    out.push_back(kDelete);
    put_uv(out, container);
    put_uv(out, del->spans.size());
    e.op.n_spans = static_cast<std::uint32_t>(del->spans.size());
    e.op.spans = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < del->spans.size(); ++i) {
      // span_peers was filled in the order of the spans, so entry i is the number of span i's
      // peer.
      put_uv(out, span_peers[i]);
      put_uv(out, static_cast<std::uint32_t>(del->spans[i].counter));
      put_uv(out, static_cast<std::uint32_t>(del->spans[i].len));
    }
  } else if (auto* mv = std::get_if<MoveOp>(&op.content)) {
    e.op.kind = kMove;
    e.op.element = mv->element;
    out.push_back(kMove);
    put_uv(out, container);
    put_uv(out, element_peer);
    put_uv(out, static_cast<std::uint32_t>(mv->element.counter));
    write_origin();
  } else {
    const auto& st = std::get<SetOp>(op.content);
    e.op.kind = kSet;
    e.op.element = st.element;
    out.push_back(kSet);
    put_uv(out, container);
    put_uv(out, element_peer);
    put_uv(out, static_cast<std::uint32_t>(st.element.counter));
    e.op.has_value = true;
    e.op.value = static_cast<std::uint32_t>(out.size());
    write_value_bytes(st.value);
  }
  e.op.end = static_cast<std::uint32_t>(out.size());
  // Also moves last_op, so the next insert is compared with this op. A joined insert leaves
  // last_op at the op it extended.
  if (!e.joined) note_op(log, op.counter, e.op.begin);
  return e;
}

// `offset` must be the first byte of a value and at least n values must follow. For n = 0 the
// result is 0.
std::uint32_t Oplog::values_bytes(std::uint32_t peer, std::uint32_t offset, std::uint32_t n) const {
  const std::uint8_t* start = logs_[peer].ops.at(offset);
  Cursor c{start};
  for (std::uint32_t i = 0; i < n; ++i) skip_value(c);
  return static_cast<std::uint32_t>(c.p - start);
}

// ---- reading a blob body straight into stored form --------------------------

namespace {

// Checks a body value as the blob decoder does and steps over it; false
// when the decoder would refuse it. A child container's type goes to
// `child`.
bool check_value(codec::Reader& r, std::size_t depth, std::optional<ContainerType>& child) {
  // Bounds the recursion: nested lists and maps call this function with depth + 1, and the caller
  // starts at 0.
  if (depth > json::max_depth) return false;
  switch (r.byte()) {
    case kNull:
    case kFalse:
    case kTrue:
      break;
    case kInt:
      r.svarint();
      break;
    case kDouble:
      r.fixed64();
      break;
    case kString:
      r.str();
      break;
    case kBytes:
      r.raw(r.count(1));
      break;
    case kList: {
      std::size_t n = r.count(1);
      for (std::size_t i = 0; i < n && r.ok(); ++i)
        if (!check_value(r, depth + 1, child)) return false;
      break;
    }
    case kMap: {
      std::size_t n = r.count(2);
      std::vector<std::string_view> keys;
      keys.reserve(n);
      for (std::size_t i = 0; i < n && r.ok(); ++i) {
        keys.push_back(r.str());
        if (!check_value(r, depth + 1, child)) return false;
      }
      // Sorting puts equal keys side by side: b, a, b becomes a, b, b, and the neighbours give it
      // away. The keys are views into the body, so sorting them leaves the value's bytes alone.
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
      break;
    }
    case kChild: {
      // A child is allowed only as the whole value, not inside a list or map. Its id is made from
      // the op's atom alone, so two children inside one value would get the same id.
      std::uint8_t type = r.byte();
      if (depth != 0 || type > static_cast<std::uint8_t>(ContainerType::movable_list)) return false;
      child = static_cast<ContainerType>(type);
      break;
    }
    default:
      return false;
  }
  return r.ok();
}

}  // namespace

// Reads a blob body in one pass: peers, containers, then changes with their ops, each written to
// the logs as soon as it is read. A false return undoes nothing: changes read before the failure,
// and part of the failing one, stay in the logs and tables. A caller that goes on after false
// needs a fresh Oplog.
bool Oplog::load(std::span<const std::uint8_t> body) {
  constexpr Counter kMaxCounter = std::numeric_limits<Counter>::max();
  constexpr std::int64_t kMaxLamport = std::numeric_limits<Lamport>::max();
  codec::Reader r(body);
  // Set by the peer and counter readers below, which return plain values and have no other way to
  // report a failure. It is never cleared, so one test after several reads covers them all.
  bool bad = false;

  std::vector<PeerId> peers(r.count(8));
  for (PeerId& p : peers) p = r.fixed64();
  auto peer = [&]() -> PeerId {
    std::uint64_t i = r.uvarint();
    if (!r.ok() || i >= peers.size()) {
      bad = true;
      return 0;
    }
    return peers[i];
  };
  auto counter = [&]() -> Counter {
    std::uint64_t c = r.uvarint(5);
    if (c > static_cast<std::uint64_t>(kMaxCounter)) bad = true;
    return static_cast<Counter>(c);
  };
  // The blob's containers, numbered here when an op first names them.
  struct Named {
    ContainerId id;
    std::uint32_t number = kNone;
  };
  std::vector<Named> containers(r.count(2));
  for (Named& c : containers) {
    std::uint8_t head = r.byte();
    auto type = static_cast<ContainerType>(head & 0x7F);
    // The head byte packs the type in its low seven bits and the root flag in the top one: 0x81 is
    // a root of type number 1. Transcoder::tables writes the same layout.
    if ((head & 0x7F) > static_cast<std::uint8_t>(ContainerType::movable_list)) return false;
    if (head & 0x80) {
      c.id = ContainerId::root_of(r.str(), type);
    } else {
      PeerId p = peer();
      c.id = ContainerId::child_of(OpId{p, counter()}, type);
    }
  }
  if (bad || !r.ok()) return false;

  std::vector<OpId> deps;
  std::vector<std::uint32_t> span_peers;
  std::vector<IdSpan> spans;
  bool reserved = false;
  std::size_t n_changes = r.count(4);
  for (std::size_t ci = 0; ci < n_changes; ++ci) {
    const PeerId cp = peer();
    const Counter cc = counter();
    std::int64_t lamport_delta = r.svarint();
    // The Lamport time is stored as its difference from the counter. At counter 10 a difference of
    // -4 means time 6, while -11 would go below zero and is refused. The limits are moved to the
    // other side of the comparison so that the sum cannot overflow.
    if (bad || !r.ok() || lamport_delta < -static_cast<std::int64_t>(cc) || lamport_delta > kMaxLamport - cc)
      return false;
    const auto lamport = static_cast<Lamport>(cc + lamport_delta);
    // Only a change that starts where its peer's history ends and follows
    // everything it names applies as read; anything else (overlaps, changes
    // out of causal order) takes the general path.
    if (cc != version_.get(cp)) return false;
    // Atoms of the change itself count as earlier here without a lookup, because they have no
    // record to look up yet. An id that no record holds gives false.
    auto later = [&](OpId id, Lamport at) {
      if (id.peer == cp && id.counter >= cc) return true;
      auto l = lamport_of(id);
      return l && *l < at;
    };
    if (cc > 0 && !later(OpId{cp, cc - 1}, lamport)) return false;
    deps.resize(r.count(2));
    for (OpId& d : deps) {
      d.peer = peer();
      d.counter = counter();
      // Each dep must have a smaller Lamport time than the change. causal_records relies on this
      // when it sorts by Lamport time alone to put causes before effects.
      if (bad || !version_.contains(d) || !later(d, lamport)) return false;
    }
    std::size_t n_ops = r.count(2);
    if (!r.ok() || n_ops == 0) return false;

    // Kept as a number, not a reference, because numbering peers and containers below may move
    // logs_.
    const std::uint32_t p = peer_index(cp);
    if (!reserved && logs_[p].ops.empty()) {
      // The first peer of a snapshot usually holds most of it: its buffers
      // grow once (trimmed below when that was far too much).
      reserved = true;
      make_room(logs_[p].ops, body.size() / 2);
      make_room(logs_[p].text, body.size());
    }
    // A change that continues its peer's last one joins it, and its first
    // op may extend that change's last insert. (Numbering below may add
    // logs, so a log is looked up again after it.)
    const std::vector<ChangeRecord>& before = logs_[p].changes;
    // To join, the change must go on in both counter and Lamport time and name no deps. If the
    // last change starts at counter 0 and time 5 with 3 atoms, one at counter 3 and time 8 joins.
    // At time 9 it needs its own record, since lamport_of counts on consecutive times within a
    // record.
    const bool joins = !before.empty() && before.back().end() == cc &&
                       before.back().lamport + static_cast<Lamport>(before.back().atoms) == lamport && deps.empty();
    if (!joins) {
      PeerLog& log = logs_[p];
      ChangeRecord rec;
      rec.counter = cc;
      rec.lamport = lamport;
      rec.ops = static_cast<std::uint32_t>(log.ops.size());
      rec.deps = static_cast<std::uint32_t>(log.deps.size());
      rec.n_deps = static_cast<std::uint32_t>(deps.size());
      log.deps.insert(log.deps.end(), deps.begin(), deps.end());
      // The record goes in before its ops are read; its atoms and op count are raised through
      // changes.back() as each op is stored.
      log.changes.push_back(rec);
    }

    Counter next = cc;
    for (std::size_t i = 0; i < n_ops; ++i) {
      if (next == kMaxCounter) return false;
      std::uint8_t kind = r.byte();
      std::uint64_t index = r.uvarint();
      if (!r.ok() || index >= containers.size()) return false;
      Named& named = containers[index];
      if (!codec::op_fits(kind, named.id.type)) return false;
      // Op sizes are tested against this remainder instead of adding them to `next` first, which
      // could overflow.
      const Counter room = kMaxCounter - next;
      const OpId self{cp, next};
      const Lamport at = lamport + static_cast<Lamport>(next - cc);
      // version_ is extended only after the whole change, so atoms made by its earlier ops have to
      // be accepted separately. The op's own atoms are not included.
      auto known = [&](OpId id) {
        return version_.contains(id) || (id.peer == cp && id.counter >= cc && id.counter < next);
      };
      auto origin_ok = [&](const std::optional<OpId>& o) { return !o || (known(*o) && later(*o, at)); };
      // Returns whether the origin could be read; whether it names a known and earlier atom is
      // left to origin_ok. The previous-atom form is refused at counter 0, where no atom comes
      // before.
      auto read_origin = [&](std::optional<OpId>& o) {
        switch (r.byte()) {
          case kNoOrigin:
            return r.ok();
          case kPreviousAtom:
            if (self.counter == 0) return false;
            o = OpId{cp, self.counter - 1};
            return true;
          case kExplicitOrigin: {
            PeerId op = peer();
            o = OpId{op, counter()};
            return !bad && r.ok();
          }
          default:
            return false;
        }
      };
      if (!named.id.root && !known(named.id.creator)) return false;
      if (named.number == kNone) named.number = container_index(named.id);
      const std::uint32_t container = named.number;
      // Later ops of the change keep the boundaries they have in the blob; just the first may melt
      // into the op stored before it.
      const bool may_join = i == 0 && joins;

      Counter atoms = 1;
      bool joined = false;
      std::uint32_t begin = 0;
      switch (kind) {
        case kMapSet:
        case kMapDelete: {
          std::string_view key = r.str();
          if (!r.ok()) return false;
          std::uint32_t k = key_index(key);
          std::size_t from = r.position();
          std::optional<ContainerType> child;
          if (kind == kMapSet && !check_value(r, 0, child)) return false;
          // Blob and log use the same encoding for values, so the bytes that passed check_value
          // are copied as they are.
          auto value = r.since(from);
          if (child) container_index(ContainerId::child_of(self, *child));
          auto& out = logs_[p].ops;
          // The tag takes one byte and the two numbers at most five each, 11 in all, plus the
          // value.
          make_room(out, 12 + value.size());
          begin = static_cast<std::uint32_t>(out.size());
          out.push_back(kind);
          put_uv(out, container);
          put_uv(out, k);
          out.append(value.data(), value.size());
          break;
        }
        case kListInsert: {
          std::optional<OpId> o;
          if (!read_origin(o)) return false;
          std::size_t n = r.count(1);
          if (!r.ok() || n == 0 || n > static_cast<std::size_t>(room) || !origin_ok(o)) return false;
          std::size_t from = r.position();
          for (std::size_t k = 0; k < n; ++k) {
            std::optional<ContainerType> child;
            if (!check_value(r, 0, child)) return false;
            // Number each child under the id read_value will later give it: value k belongs to the
            // atom at next + k. This may add containers, so the log is looked up after the loop.
            if (child) container_index(ContainerId::child_of(OpId{cp, next + static_cast<Counter>(k)}, *child));
          }
          auto values = r.since(from);
          std::uint32_t origin_peer = o ? peer_index(o->peer) : 0;
          PeerLog& log = logs_[p];
          auto& out = log.ops;
          make_room(out, 32 + values.size());
          begin = static_cast<std::uint32_t>(out.size());
          std::uint32_t last = may_join ? continued_insert(log, kind, container, o, self) : kNone;
          std::size_t fixed = 0;
          if (last == kNone) {
            out.push_back(kListInsert);
            put_uv(out, container);
            put_origin(out, o, self, origin_peer);
            fixed = out.size();
            put_fixed32(out, 0);
            put_fixed32(out, 0);
          } else {
            fixed = insert_fixed_fields(out, last);
            joined = true;
          }
          out.append(values.data(), values.size());
          add_fixed32(out, fixed, static_cast<std::uint32_t>(n));
          add_fixed32(out, fixed + 4, static_cast<std::uint32_t>(values.size()));
          atoms = static_cast<Counter>(n);
          break;
        }
        case kTextInsert: {
          std::optional<OpId> o;
          if (!read_origin(o)) return false;
          std::string_view text = r.str();
          if (!r.ok()) return false;
          // Atoms count characters while the stored length counts bytes, so both are kept: a text
          // of just "é" in two bytes is one atom. Text that does not count as valid, or is empty,
          // is refused.
          auto chars = utf8::count_valid(text);
          if (!chars || *chars == 0 || *chars > static_cast<std::size_t>(room) || !origin_ok(o)) return false;
          std::uint32_t origin_peer = o ? peer_index(o->peer) : 0;
          PeerLog& log = logs_[p];
          auto& out = log.ops;
          auto offset = static_cast<std::uint32_t>(log.text.size());
          make_room(log.text, text.size());
          log.text.append(text);
          make_room(out, 32);
          begin = static_cast<std::uint32_t>(out.size());
          if (std::uint32_t last = may_join ? continued_insert(log, kind, container, o, self) : kNone;
              last != kNone) {
            std::size_t fixed = insert_fixed_fields(out, last);
            add_fixed32(out, fixed + 4, static_cast<std::uint32_t>(text.size()));
            add_fixed32(out, fixed + 8, static_cast<std::uint32_t>(*chars));
            joined = true;
          } else {
            out.push_back(kTextInsert);
            put_uv(out, container);
            put_origin(out, o, self, origin_peer);
            put_fixed32(out, offset);
            put_fixed32(out, static_cast<std::uint32_t>(text.size()));
            put_fixed32(out, static_cast<std::uint32_t>(*chars));
          }
          atoms = static_cast<Counter>(*chars);
          break;
        }
        case kDelete: {
          spans.resize(r.count(3));
          for (IdSpan& s : spans) {
            s.peer = peer();
            s.counter = counter();
            s.len = counter();
            // The length is compared with what is left above the counter, so computing the span's
            // end cannot overflow.
            if (bad || s.len <= 0 || s.len > kMaxCounter - s.counter) return false;
            // A peer's known atoms have no gaps, so testing the first and the last atom of the
            // span covers those between.
            if (!known(OpId{s.peer, s.counter}) || !known(OpId{s.peer, s.end() - 1})) return false;
          }
          if (!r.ok()) return false;
          span_peers.clear();
          for (const IdSpan& s : spans) span_peers.push_back(peer_index(s.peer));
          auto& out = logs_[p].ops;
          make_room(out, 16 + spans.size() * 12);
          begin = static_cast<std::uint32_t>(out.size());
          out.push_back(kDelete);
          put_uv(out, container);
          put_uv(out, spans.size());
          for (std::size_t k = 0; k < spans.size(); ++k) {
            put_uv(out, span_peers[k]);
            put_uv(out, static_cast<std::uint32_t>(spans[k].counter));
            put_uv(out, static_cast<std::uint32_t>(spans[k].len));
          }
          break;
        }
        case kMove:
        case kSet: {
          PeerId ep = peer();
          const OpId element{ep, counter()};
          if (bad || !r.ok() || !known(element)) return false;
          std::optional<OpId> o;
          std::size_t from = 0;
          if (kind == kMove) {
            if (!read_origin(o) || !origin_ok(o)) return false;
          } else {
            from = r.position();
            std::optional<ContainerType> child;
            // Setting an element may not create a child container; such a value is refused even
            // though it is well formed.
            if (!check_value(r, 0, child) || child) return false;
          }
          std::uint32_t element_peer = peer_index(element.peer);
          std::uint32_t origin_peer = o ? peer_index(o->peer) : 0;
          auto& out = logs_[p].ops;
          make_room(out, 32 + (kind == kSet ? r.position() - from : 0));
          begin = static_cast<std::uint32_t>(out.size());
          out.push_back(kind);
          put_uv(out, container);
          put_uv(out, element_peer);
          put_uv(out, static_cast<std::uint32_t>(element.counter));
          if (kind == kMove) {
            put_origin(out, o, self, origin_peer);
          } else {
            auto value = r.since(from);
            out.append(value.data(), value.size());
          }
          break;
        }
        default:
          return false;
      }
      // Looked up afresh, as the op above may have added logs.
      PeerLog& log = logs_[p];
      ChangeRecord& rec = log.changes.back();
      rec.atoms += atoms;
      // A joined insert adds atoms but no op. Counting it would make n_ops larger than the number
      // of ops a walk over the log finds, and full exports write n_ops as the count.
      if (!joined) {
        ++rec.n_ops;
        note_op(log, next, begin);
      }
      next += atoms;  // at most kMaxCounter: checked against `room`
    }
    // The change's length is known only after its ops. The sum is done in 64 bits so that it
    // cannot wrap before the comparison.
    if (static_cast<std::int64_t>(lamport) + (next - cc) > kMaxLamport) return false;
    for (OpId d : deps) {
      if (d.peer == cp) continue;
      // covered_ keeps, for each peer, the highest atom that a change of another peer depends on;
      // frontier uses it to leave out ends that others already follow.
      auto [it, added] = covered_.try_emplace(d.peer, d.counter);
      if (!added) it->second = std::max(it->second, d.counter);
    }
    // Moved only once the whole change is stored, so the next change in the blob can refer to its
    // atoms.
    version_.extend(cp, next);
    ++version_changes_;
    next_lamport_ = std::max(next_lamport_, lamport + static_cast<Lamport>(next - cc));
  }
  if (bad || !r.ok() || !r.at_end()) return false;
  // Runs over all logs because naming a peer may have created one, and gives back what the early
  // reservation did not use.
  for (PeerLog& log : logs_) {
    freeze_settled(log);
    log.ops.shrink();
    log.text.shrink();
  }
  return true;
}

// ---- the open transaction --------------------------------------------------

bool Oplog::continues_last(PeerId peer, Counter counter, Lamport lamport) const {
  auto p = find_peer(peer);
  if (!p || logs_[*p].changes.empty()) return false;
  const ChangeRecord& last = logs_[*p].changes.back();
  // The counter and Lamport half of the joining test in load. Deps are not looked at, so a caller
  // that wants to join has to consider them itself.
  return last.end() == counter && last.lamport + static_cast<Lamport>(last.atoms) == lamport;
}

void Oplog::begin_stage(std::uint32_t peer, bool joins) {
  const PeerLog& log = logs_[peer];
  // Logs only grow while a stage is open, apart from the counts of the op being extended. Sizes
  // and the mark state are therefore enough to go back, and nothing is copied here.
  stage_ = Stage{true, joins, peer, log.ops.size(), log.text.size(), log.marks.size(), log.since_mark, log.last_op,
                 0, 0, kNone, {}};
}

StoredOp Oplog::stage_op(const Op& op, bool join_text) {
  PeerLog& log = logs_[stage_.peer];
  bool first = stage_.staged++ == 0;
  bool is_text = std::holds_alternative<TextInsertOp>(op.content);
  // The first op may extend the op committed before it, when the stage continues the last change.
  // Later ops may extend one staged just before them, but only text inserts and only if the caller
  // asks for it.
  bool may_join = first ? stage_.joins : join_text && is_text;
  // An extension of the last committed op is undone by restoring its bytes.
  if (may_join && log.last_op != kNone && log.last_op < stage_.ops && stage_.saved_at == kNone) {
    stage_.saved_at = log.last_op;
    const std::uint8_t* last = log.ops.at(log.last_op);
    // Joining changes only the fixed fields near the op's start, and 48 bytes reach past them: tag
    // 1, container 5, origin 11 and three words of 4 make 29. The copy stops at the old end of the
    // log, as bytes after it are cut off anyway. For an op at 1000 in a log of 1020 bytes it saves
    // 20.
    stage_.saved.assign(last, last + (std::min<std::size_t>(stage_.ops, log.last_op + 48) - log.last_op));
  }
  Encoded e = encode_op(stage_.peer, op, may_join);
  if (!e.joined) ++stage_.n_ops;
  return e.op;
}

void Oplog::note_change(const Change& change) {
  for (OpId dep : change.deps) {
    if (dep.peer == change.peer) continue;
    auto [it, added] = covered_.try_emplace(dep.peer, dep.counter);
    if (!added) it->second = std::max(it->second, dep.counter);
  }
  version_.extend(change.peer, change.end());
  ++version_changes_;
  next_lamport_ = std::max(next_lamport_, change.lamport_end());
}

// The ops are in the log already; this records the change over them and moves the version. The
// change passed in must be the one whose ops were staged, since its atoms and deps are stored
// without comparison.
void Oplog::commit_staged(const Change& change) {
  PeerLog& log = logs_[stage_.peer];
  note_change(change);
  if (stage_.joins) {
    ChangeRecord& last = log.changes.back();
    last.atoms += change.atoms();
    last.n_ops += stage_.n_ops;
  } else {
    ChangeRecord rec;
    rec.counter = change.counter;
    rec.lamport = change.lamport;
    rec.atoms = change.atoms();
    // The log's size before staging is where the first staged op begins.
    rec.ops = static_cast<std::uint32_t>(stage_.ops);
    rec.n_ops = stage_.n_ops;
    rec.deps = static_cast<std::uint32_t>(log.deps.size());
    rec.n_deps = static_cast<std::uint32_t>(change.deps.size());
    log.deps.insert(log.deps.end(), change.deps.begin(), change.deps.end());
    log.changes.push_back(rec);
  }
  // Has to be cleared before freezing, because freeze_settled does nothing while a stage is open.
  stage_ = Stage{};
  freeze_settled(log);
}

void Oplog::freeze_settled(PeerLog& log) {
  // An open stage may still be dropped, which truncates the tail and writes saved bytes back into
  // it. That needs those bytes to be unfrozen.
  if (stage_.open) return;
  constexpr std::size_t block = HistoryBuffer::kBlockBytes;
  // The newest bytes stay plain: a streamed reply reads and extends them.
  constexpr std::size_t plain = block / 4;
  while (log.text.tail_size() >= block + plain) log.text.freeze(log.text.frozen() + block);
  // Ops are cut where one starts (a mark), never after the last op, which
  // the next commit may extend.
  while (log.ops.tail_size() >= block + plain && log.last_op != kNone) {
    auto by_offset = [](std::uint32_t o, const std::pair<Counter, std::uint32_t>& m) { return o < m.second; };
    std::size_t from = log.ops.frozen();
    // Finds the first mark beyond one block, so the one before it is the last place to cut within
    // the block. Taking a block as 100 bytes, with nothing frozen and marks at 0, 60 and 130, the
    // cut is at 60. With marks at 0 and 130 only, it moves on to 130.
    auto past = std::upper_bound(log.marks.begin(), log.marks.end(), static_cast<std::uint32_t>(from + block),
                                 by_offset);
    std::size_t cut = past == log.marks.begin() ? 0 : std::prev(past)->second;
    // No op starts inside the block's span: the first that starts after.
    if (cut <= from) cut = past == log.marks.end() ? log.last_op : past->second;
    cut = std::min<std::size_t>(cut, log.last_op);
    // No op boundary lies ahead that could be cut at, so stop; without this the loop would repeat
    // with the same sizes forever.
    if (cut <= from) break;
    log.ops.freeze(cut);
  }
}

// Puts the log back to where begin_stage found it. Numbers given to peers, keys and containers
// while staging remain; they stay valid and are found again if the same names return.
void Oplog::drop_staged() {
  if (!stage_.open) return;
  PeerLog& log = logs_[stage_.peer];
  log.ops.truncate(stage_.ops);
  log.text.truncate(stage_.text);
  log.marks.resize(stage_.marks);
  log.since_mark = stage_.since_mark;
  log.last_op = stage_.last_op;
  // Must come after truncating: the bytes belong to an op that started before the stage and whose
  // counts were raised in place.
  if (stage_.saved_at != kNone) std::copy(stage_.saved.begin(), stage_.saved.end(), log.ops.tail_at(stage_.saved_at));
  stage_ = Stage{};
}

// ---- lookups ---------------------------------------------------------------

const ChangeRecord* Oplog::record_holding(const PeerLog& log, Counter counter) const {
  // Finds the first record that starts after the counter and steps back one. With records starting
  // at 0, 10 and 25, counter 12 lands on the one at 10; its end is then compared, as the counter
  // may lie beyond it. The pointer holds until the log's changes grow.
  auto it = std::upper_bound(log.changes.begin(), log.changes.end(), counter,
                             [](Counter c, const ChangeRecord& r) { return c < r.counter; });
  if (it == log.changes.begin()) return nullptr;
  --it;
  return counter < it->end() ? &*it : nullptr;
}

StoredOp Oplog::first_op_from(std::uint32_t peer, const ChangeRecord& rec, Counter counter) const {
  const PeerLog& log = logs_[peer];
  // Decodes forward from the record's start, or from a nearer mark, to the op that contains
  // `counter`. The counter must lie inside the record, because the loop has no other end. The
  // returned op may start before it.
  std::uint32_t at = rec.ops;
  Counter c = rec.counter;
  // The latest mark at or before `counter` inside this change.
  auto mark = std::upper_bound(log.marks.begin(), log.marks.end(), counter,
                               [](Counter x, const auto& m) { return x < m.first; });
  if (mark != log.marks.begin()) {
    --mark;
    // A mark from an earlier change would also lead here, but by a longer way than the record's
    // own start.
    if (mark->first >= rec.counter && mark->second >= rec.ops) at = mark->second, c = mark->first;
  }
  for (;;) {
    StoredOp op = read_op(peer, at, c);
    // An op at 40 with 5 atoms covers 40 to 44. For counter 43, 45 > 43 ends the search; for 45
    // the walk goes on to the next op.
    if (c + op.atoms > counter) return op;
    at = op.end;
    c += op.atoms;
  }
}

std::optional<StoredOp> Oplog::op_holding(OpId id) const {
  auto p = find_peer(id.peer);
  if (!p) return std::nullopt;
  const ChangeRecord* rec = record_holding(logs_[*p], id.counter);
  if (!rec) return std::nullopt;
  return first_op_from(*p, *rec, id.counter);
}

std::optional<Lamport> Oplog::lamport_of(OpId id) const {
  auto p = find_peer(id.peer);
  if (!p) return std::nullopt;
  const ChangeRecord* rec = record_holding(logs_[*p], id.counter);
  if (!rec) return std::nullopt;
  // Atoms of a record have consecutive Lamport times: in one that starts at counter 10 and time
  // 50, atom 13 has time 53.
  return rec->lamport + static_cast<Lamport>(id.counter - rec->counter);
}

Result<void> Oplog::resolve(Change& change) const {
  // A compact append arrives without its container and Lamport time; both are taken from the atom
  // just before it, which must be known and be text. On failure the change is left untouched and
  // still unresolved.
  if (!change.unresolved) return {};
  OpId prev{change.peer, change.counter - 1};
  std::optional<StoredOp> op;
  if (change.counter > 0) op = op_holding(prev);
  if (!op) return fail("a compact text append follows an atom this document does not have");
  if (op->kind != kTextInsert) return fail("a compact text append follows an atom that is not text");
  // The lookup cannot come back empty, because op_holding has just found the record that holds
  // this atom.
  Lamport lamport = *lamport_of(prev) + 1;
  if (static_cast<std::uint64_t>(lamport) + static_cast<std::uint64_t>(change.atoms()) >
      std::numeric_limits<Lamport>::max())
    return fail("a compact text append runs past the Lamport time range");
  change.lamport = lamport;
  change.ops.front().container = container_at(op->container);
  change.unresolved = false;
  return {};
}

bool Oplog::can_apply(const Change& change) const {
  // A change that starts beyond the known end would leave a gap. One that starts earlier is let
  // through, and take_ready cuts off the part already known.
  if (change.unresolved || change.counter > version_.get(change.peer)) return false;
  // Lamport time `at` is later than that of known atom `id`; atoms of the
  // change itself are later by construction.
  auto later = [&](OpId id, Lamport at) {
    if (id.peer == change.peer && id.counter >= change.counter) return true;
    auto l = lamport_of(id);
    return l && *l < at;
  };
  if (change.counter > 0 && !later(OpId{change.peer, change.counter - 1}, change.lamport)) return false;
  for (OpId d : change.deps)
    if (!version_.contains(d) || !later(d, change.lamport)) return false;
  // Every id an op refers to must be known already or made earlier in the
  // change. A peer always lists what its ops refer to in its deps; checking
  // the references too keeps a peer that leaves one out from making
  // replicas place the op differently depending on arrival order.
  for (const Op& op : change.ops) {
    auto known = [&](OpId id) {
      return version_.contains(id) ||
             (id.peer == change.peer && id.counter >= change.counter && id.counter < op.counter);
    };
    if (!op.container.root && !known(op.container.creator)) return false;
    Lamport at = change.lamport + static_cast<Lamport>(op.counter - change.counter);
    bool ok = std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ListInsertOp> || std::is_same_v<T, TextInsertOp>) {
            return !x.origin || (known(*x.origin) && later(*x.origin, at));
          } else if constexpr (std::is_same_v<T, MoveOp>) {
            return known(x.element) && (!x.origin || (known(*x.origin) && later(*x.origin, at)));
          } else if constexpr (std::is_same_v<T, SetOp>) {
            return known(x.element);
          } else if constexpr (std::is_same_v<T, DeleteOp>) {
            return std::all_of(x.spans.begin(), x.spans.end(), [&](const IdSpan& s) {
              return known(OpId{s.peer, s.counter}) && known(OpId{s.peer, s.end() - 1});
            });
          } else {
            // Map ops name no atoms besides the container's creator, which is tested above.
            return true;
          }
        },
        op.content);
    if (!ok) return false;
  }
  return true;
}

std::vector<OpId> Oplog::frontier() const {
  std::vector<OpId> out;
  for (auto [peer, end] : version_.entries()) {
    auto it = covered_.find(peer);
    // A peer's last atom is part of the frontier unless another peer's change depends on it. With
    // end 5 the last atom is 4: covered up to 4 it is left out, covered up to 3 it is listed.
    if (it == covered_.end() || it->second < end - 1) out.push_back(OpId{peer, end - 1});
  }
  return out;
}

Result<VersionVector> Oplog::version_of(std::span<const OpId> frontier) const {
  VersionVector out;
  std::vector<OpId> todo(frontier.begin(), frontier.end());
  while (!todo.empty()) {
    OpId id = todo.back();
    todo.pop_back();
    // Already included through another path. This also makes the walk end, since each id that
    // passes raises its peer's entry in `out`.
    if (out.contains(id)) continue;
    if (!version_.contains(id)) return fail("frontier names an operation this document does not have");
    // Everything of the peer up to the id, and what those changes depend on.
    Counter from = out.get(id.peer);
    const PeerLog& log = logs_[*find_peer(id.peer)];
    for (const auto& c : log.changes)
      if (c.end() > from && c.counter <= id.counter)
        todo.insert(todo.end(), log.deps.begin() + c.deps, log.deps.begin() + c.deps + c.n_deps);
    out.set(id.peer, id.counter + 1);
  }
  return out;
}

// ---- export ----------------------------------------------------------------

std::vector<std::pair<std::uint32_t, const ChangeRecord*>> Oplog::causal_records() const {
  std::vector<std::pair<std::uint32_t, const ChangeRecord*>> out;
  for (std::uint32_t p = 0; p < logs_.size(); ++p)
    for (const auto& rec : logs_[p].changes) out.emplace_back(p, &rec);
  // A change's Lamport time exceeds that of everything it depends on.
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    // Equal times are ordered by peer id, not by local number, because numbers depend on the order
    // in which this Oplog met the peers. The pointers returned are good until a log's changes
    // grow.
    return std::tuple(a.second->lamport, logs_[a.first].peer, a.second->counter) <
           std::tuple(b.second->lamport, logs_[b.first].peer, b.second->counter);
  });
  return out;
}

namespace {

// Transcodes stored ops into blob ops, numbering peers and containers in
// the blob's tables in the order the blob encoder would (a container's
// creator right after the container).
class Transcoder {
public:
  // The tables from local to blob numbers are sized here, so the history must not gain peers or
  // containers while a Transcoder is in use.
  explicit Transcoder(const Oplog& log)
      : log_(log), peer_numbers_(log.peer_count(), kNone), container_numbers_(log.container_count(), kNone) {}

  std::uint64_t peer(std::uint32_t p) {
    if (peer_numbers_[p] == kNone) {
      peer_numbers_[p] = static_cast<std::uint32_t>(peers_.size());
      peers_.push_back(p);
    }
    return peer_numbers_[p];
  }
  std::uint64_t peer_of(PeerId id) { return peer(*log_.find_peer(id)); }
  std::uint64_t container(std::uint32_t c) {
    if (container_numbers_[c] == kNone) {
      container_numbers_[c] = static_cast<std::uint32_t>(containers_.size());
      containers_.push_back(c);
      if (ContainerId id = log_.container_at(c); !id.root) peer_of(id.creator.peer);
    }
    return container_numbers_[c];
  }
  void origin(Writer& w, const std::optional<OpId>& o, OpId self) {
    write_origin(w, o, self, [&](PeerId p) { return peer_of(p); });
  }
  // Call it after the last op. The peer count is written first, so no new peer may turn up below;
  // container() has numbered the creators of all listed children already.
  std::vector<std::uint8_t> tables() {
    Writer w;
    w.uvarint(peers_.size());
    for (std::uint32_t p : peers_) w.fixed64(log_.peer_at(p));
    w.uvarint(containers_.size());
    for (std::uint32_t c : containers_) {
      ContainerId id = log_.container_at(c);
      w.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(id.type) | (id.root ? 0x80 : 0)));
      if (id.root) {
        w.str(id.name);
      } else {
        w.uvarint(peer_of(id.creator.peer));
        w.uvarint(static_cast<std::uint32_t>(id.creator.counter));
      }
    }
    return w.take();
  }

  // Atoms [from, to) of `op` (relative to its first atom) as a blob op.
  void op(Writer& w, std::uint32_t p, const StoredOp& op, Counter from, Counter to) {
    const PeerLog& log = log_.log(p);
    OpId self{log.peer, op.counter + from};
    // Atoms of one insert follow each other, so a part that starts later has the atom before it as
    // origin. Cutting an op at counter 20 from atom 3 gives self 23 and origin 22.
    std::optional<OpId> origin = from > 0 ? std::optional<OpId>(OpId{log.peer, self.counter - 1}) : op.origin;
    w.byte(op.kind);
    w.uvarint(container(op.container));
    switch (op.kind) {
      case kMapSet:
      case kMapDelete:
        w.str(log_.key_at(op.key));
        if (op.kind == kMapSet) copy_value(w, log, op.value);
        return;
      case kListInsert: {
        this->origin(w, origin, self);
        w.uvarint(static_cast<std::uint64_t>(to - from));
        Cursor v{log.ops.at(op.value)};
        for (Counter k = 0; k < from; ++k) skip_value(v);
        const std::uint8_t* start = v.p;
        for (Counter k = from; k < to; ++k) skip_value(v);
        w.raw(std::span(start, v.p));
        return;
      }
      case kTextInsert: {
        this->origin(w, origin, self);
        std::string_view text = log.text.view(op.text, op.bytes, scratch_);
        if (from > 0 || to < op.atoms) {
          // Positions are in characters and have to be turned into bytes. For "aéb" from 1 to 2, b
          // is 1 and e is 1 + 2 = 3, which leaves "é". A whole op skips this scan.
          std::size_t b = utf8::byte_offset(text, static_cast<std::size_t>(from));
          std::size_t e = b + utf8::byte_offset(text.substr(b), static_cast<std::size_t>(to - from));
          text = text.substr(b, e - b);
        }
        w.str(text);
        return;
      }
      case kDelete: {
        w.uvarint(op.n_spans);
        Cursor c{log.ops.at(op.spans)};
        for (std::uint32_t i = 0; i < op.n_spans; ++i) {
          // Only the peer is renumbered, from this Oplog's number to the blob's; counter and
          // length pass through.
          w.uvarint(peer(static_cast<std::uint32_t>(c.uv())));
          w.uvarint(c.uv());
          w.uvarint(c.uv());
        }
        return;
      }
      case kMove:
        w.uvarint(peer_of(op.element.peer));
        w.uvarint(static_cast<std::uint32_t>(op.element.counter));
        this->origin(w, origin, self);
        return;
      default:
        w.uvarint(peer_of(op.element.peer));
        w.uvarint(static_cast<std::uint32_t>(op.element.counter));
        copy_value(w, log, op.value);
        return;
    }
  }

private:
  // The bytes can be copied unread because a value holds no peer or container number: a child is
  // stored as its type alone.
  static void copy_value(Writer& w, const PeerLog& log, std::uint32_t at) {
    const std::uint8_t* start = log.ops.at(at);
    Cursor v{start};
    skip_value(v);
    w.raw(std::span(start, v.p));
  }

  const Oplog& log_;
  std::string scratch_;  // text that crosses a frozen block
  std::vector<std::uint32_t> peers_, peer_numbers_;
  std::vector<std::uint32_t> containers_, container_numbers_;
};

}  // namespace

// Writes the pieces in the given order, or sorted by Lamport time when `sort` is set. Pieces must
// not be empty and must lie inside their records. They point into the logs, so no change may be
// added meanwhile.
std::vector<std::uint8_t> Oplog::export_pieces(BlobKind kind, std::vector<Piece>& pieces, bool sort) const {
  if (sort)
    std::sort(pieces.begin(), pieces.end(), [&](const Piece& a, const Piece& b) {
      return std::tuple(a.lamport, logs_[a.peer].peer, a.from) < std::tuple(b.lamport, logs_[b.peer].peer, b.from);
    });
  Transcoder transcoder(*this);
  Writer w;
  // The tables go before the changes but are known only after them: the
  // changes are written after room for the largest tables this history can
  // need, whose unwritten part is never touched.
  std::size_t room = 0;
  if (kind == BlobKind::snapshot) {
    // Upper limits for each part: two counts of at most 10 bytes, 8 bytes for a peer, 1 + 10 plus
    // the name for a root, and 1 + 10 + 10 for a child. Tables larger than this room would not fit
    // in front of the changes.
    room = 20 + logs_.size() * 8;
    for (const ContainerRecord& r : containers_) room += r.root ? 11 + root_names_[r.ref].size() : 21;
  }
  // A snapshot is about as large as the history: one buffer, never regrown.
  std::size_t estimate = room + 16 + pieces.size() * 16 + containers_.size() * 12 + logs_.size() * 9;
  if (kind == BlobKind::snapshot)
    for (const PeerLog& log : logs_) estimate += log.ops.size() + log.text.size();
  w.bytes().reserve(estimate);
  w.bytes().resize(room);
  w.uvarint(pieces.size());
  for (const Piece& piece : pieces) {
    const PeerLog& log = logs_[piece.peer];
    const ChangeRecord& rec = *piece.rec;
    w.uvarint(transcoder.peer(piece.peer));
    w.uvarint(static_cast<std::uint32_t>(piece.from));
    // The same difference between Lamport time and counter that load adds back.
    w.svarint(static_cast<std::int64_t>(piece.lamport) - piece.from);
    // The deps belong to the first atom; a later start depends on the atom
    // before it, which is implied.
    if (piece.from == rec.counter) {
      w.uvarint(rec.n_deps);
      for (std::uint32_t i = 0; i < rec.n_deps; ++i) {
        const OpId& d = log.deps[rec.deps + i];
        w.uvarint(transcoder.peer_of(d.peer));
        w.uvarint(static_cast<std::uint32_t>(d.counter));
      }
    } else {
      w.uvarint(0);
    }
    StoredOp first = first_op_from(piece.peer, rec, piece.from);
    std::uint64_t n_ops = 0;
    // The op count is written before the ops. For a whole record it is stored; for a part the ops
    // are walked once to count them and again to write them.
    if (piece.from == rec.counter && piece.to == rec.end()) {
      n_ops = rec.n_ops;
    } else {
      for (StoredOp op = first;;) {
        ++n_ops;
        if (op.counter + op.atoms >= piece.to) break;
        op = read_op(piece.peer, op.end, op.counter + op.atoms);
      }
    }
    w.uvarint(n_ops);
    for (StoredOp op = first;;) {
      // Clips the op to the piece, relative to the op's first atom. A piece from 12 to 18 over an
      // op at 10 with 5 atoms gives a = 2 and b = min(18, 15) - 10 = 5.
      Counter a = std::max(piece.from, op.counter) - op.counter;
      Counter b = std::min(piece.to, op.counter + op.atoms) - op.counter;
      transcoder.op(w, piece.peer, op, a, b);
      if (op.counter + op.atoms >= piece.to) break;
      op = read_op(piece.peer, op.end, op.counter + op.atoms);
    }
  }
  std::vector<std::uint8_t> tables = transcoder.tables();
  return finish_blob(kind, tables, w.take_buffer(), room);
}

std::vector<std::uint8_t> Oplog::export_blob(BlobKind kind, const VersionVector& since) const {
  std::vector<Piece> pieces;
  for (std::uint32_t p = 0; p < logs_.size(); ++p) {
    const PeerLog& log = logs_[p];
    Counter from = since.get(log.peer);
    for (const auto& rec : log.changes) {
      if (rec.end() <= from) continue;
      Counter start = std::max(from, rec.counter);
      // A change cut at its front starts later in Lamport time by the same number of atoms: if it
      // has counter 10 and time 50 and the receiver knows up to 12, the piece starts at 12 with
      // time 52.
      pieces.push_back(Piece{p, &rec, start, rec.end(), rec.lamport + static_cast<Lamport>(start - rec.counter)});
    }
  }
  return export_pieces(kind, pieces, true);
}

std::vector<std::uint8_t> Oplog::export_range(PeerId peer, Counter from, Counter to) const {
  std::vector<Piece> pieces;
  // An unknown peer or an empty range still gives a blob, with no changes in it.
  if (auto p = find_peer(peer); p && from < to) {
    for (const auto& rec : logs_[*p].changes) {
      if (rec.end() <= from || rec.counter >= to) continue;
      Counter start = std::max(from, rec.counter);
      pieces.push_back(Piece{*p, &rec, start, std::min(to, rec.end()),
                             rec.lamport + static_cast<Lamport>(start - rec.counter)});
    }
  }
  // Not sorted: the changes of a single peer are stored in counter order already.
  return export_pieces(BlobKind::update, pieces, false);
}

// ---- pending ---------------------------------------------------------------

void Oplog::hold(Change change) {
  auto& held = pending_[change.peer];
  auto [it, added] = held.try_emplace(change.counter, std::move(change));
  // try_emplace leaves its argument alone when the counter is already held, so `change` can still
  // be used here. Of two changes with the same start the longer one is kept.
  if (!added && change.end() > it->second.end()) it->second = std::move(change);
}

// Gives out at most one change and removes it from pending_. Applying it can make others ready, so
// a caller repeats this until it returns nothing. For each peer only the held change with the
// lowest counter is tried.
std::optional<Change> Oplog::take_ready() {
  for (auto peer_it = pending_.begin(); peer_it != pending_.end();) {
    auto& held = peer_it->second;
    Counter known = version_.get(peer_it->first);
    while (!held.empty() && held.begin()->second.end() <= known) held.erase(held.begin());
    // An unresolved change whose previous atom is now known either resolves
    // or can never apply.
    while (!held.empty() && held.begin()->second.unresolved && held.begin()->first <= known) {
      if (auto ok = resolve(held.begin()->second); ok) break;
      LOG_WARN("crdt", "dropping a held compact text append that does not continue text",
               {"peer", held.begin()->second.peer},
               {"counter", static_cast<std::int64_t>(held.begin()->first)});
      held.erase(held.begin());
    }
    if (!held.empty()) {
      Change& first = held.begin()->second;
      if (can_apply(first)) {
        // Cuts off atoms the document already has: a change from 3 to 8 with 5 known is given out
        // as 5 to 8.
        Change ready = first.counter < known ? slice_change(first, known, first.end()) : std::move(first);
        held.erase(held.begin());
        if (held.empty()) pending_.erase(peer_it);
        return ready;
      }
    }
    if (held.empty())
      peer_it = pending_.erase(peer_it);
    else
      ++peer_it;
  }
  return std::nullopt;
}

std::vector<IdSpan> Oplog::pending() const {
  std::vector<IdSpan> out;
  for (const auto& [peer, held] : pending_) {
    Counter known = version_.get(peer);
    for (const auto& [counter, change] : held) {
      // Known atoms are left out, and ranges that touch or overlap become one. With 5 known, held
      // changes 3 to 8 and 8 to 10 give a single span at 5 with length 5.
      Counter a = std::max(counter, known), b = change.end();
      if (a >= b) continue;
      if (!out.empty() && out.back().peer == peer && out.back().end() >= a)
        out.back().len = std::max(out.back().end(), b) - out.back().counter;
      else
        out.push_back(IdSpan{peer, a, b - a});
    }
  }
  return out;
}

// ---- memory ----------------------------------------------------------------

std::size_t change_memory(const Change& c) {
  std::size_t n = sizeof(Change) + c.deps.capacity() * sizeof(OpId) + c.ops.capacity() * sizeof(Op);
  for (const Op& op : c.ops) {
    // Strings of up to 15 bytes are counted as stored inside the string object itself, which
    // sizeof already covers.
    if (op.container.root && op.container.name.size() > 15) n += op.container.name.capacity();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, MapSetOp>) {
            n += x.key.size() > 15 ? x.key.capacity() : 0;
            if (x.value) n += value_memory(*x.value);
          } else if constexpr (std::is_same_v<T, ListInsertOp>) {
            for (const auto& v : x.values) n += value_memory(v);
          } else if constexpr (std::is_same_v<T, TextInsertOp>) {
            n += x.text.size() > 15 ? x.text.capacity() : 0;
          } else if constexpr (std::is_same_v<T, DeleteOp>) {
            n += x.spans.capacity() * sizeof(IdSpan);
          } else if constexpr (std::is_same_v<T, SetOp>) {
            n += value_memory(x.value);
          }
        },
        op.content);
  }
  return n;
}

std::size_t Oplog::memory_estimate() const {
  // Heap blocks carry a header of about 16 bytes.
  constexpr std::size_t kBlock = 16;
  std::size_t n = sizeof(*this) + version_.entries().size() * sizeof(VersionVector::Entry);
  n += logs_.capacity() * sizeof(PeerLog) + peer_numbers_.size() * (sizeof(std::pair<PeerId, std::uint32_t>) + 32);
  for (const PeerLog& log : logs_) {
    // The five extra block headers stand for the log's changes, deps, ops, text and marks.
    n += log.changes.capacity() * sizeof(ChangeRecord) + log.deps.capacity() * sizeof(OpId) + log.ops.memory() + log.text.memory() +
         log.marks.capacity() * sizeof(std::pair<Counter, std::uint32_t>) + 5 * kBlock;
  }
  n += containers_.capacity() * sizeof(ContainerRecord) + container_slots_.capacity() * sizeof(std::uint32_t);
  for (const auto& name : root_names_) n += sizeof(std::string) + (name.size() > 15 ? name.capacity() + kBlock : 0);
  // Each key is counted twice because keys_ and key_numbers_ both hold a copy.
  for (const auto& key : keys_) n += 2 * (sizeof(std::string) + (key.size() > 15 ? key.capacity() + kBlock : 0)) + 32;
  n += covered_.size() * 32;
  for (const auto& [peer, held] : pending_)
    for (const auto& [counter, c] : held) n += 64 + change_memory(c);
  return n;
}

}  // namespace tessarin::crdt

