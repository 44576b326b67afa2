// Ops in stored form: writing a change's op at the end of its peer's log
// (joining a continued insert) and reading one back.
#include "crdt/oplog.hpp"

#include <type_traits>

#include "crdt/oplog/stored_form.hpp"

namespace tessarin::crdt {

namespace {
using namespace codec;
using namespace stored_form;
}  // namespace

// Converts ops between their in-memory form and the packed bytes of a peer's log. encode_op
// numbers the containers, keys and peers an op names, then appends the op or extends the log's
// last insert, and note_op records where new ops start. read_op parses an op's fields but leaves
// values, text and spans as offsets, which to_op and value_at decode on demand. The field order in
// encode_op, read_op and to_op must stay the same, since nothing in the bytes marks a field.
// Counters are not stored either, so the reader must pass the right one in.
StoredOp Oplog::read_op(std::uint32_t peer, std::uint32_t offset, Counter counter) const {
  const PeerLog& log = logs_[peer];
  // Offsets within the op are counted from its start: it lies in one block.
  const std::uint8_t* start = log.ops.at(offset);
  auto offset_of = [&](const std::uint8_t* p) { return offset + static_cast<std::uint32_t>(p - start); };
  Cursor c{start};
  StoredOp op;
  op.begin = offset;
  op.counter = counter;
  op.kind = c.byte();
  op.container = static_cast<std::uint32_t>(c.uv());
  // Reads one origin. The previous-atom form carries no id and is rebuilt from the op's own
  // counter, so a wrong `counter` argument would give a wrong origin.
  auto origin = [&] {
    switch (c.byte()) {
      case kPreviousAtom:
        op.origin = OpId{log.peer, counter - 1};
        break;
      case kExplicitOrigin: {
        // Peers are stored as indexes into logs_. The index is read in its own statement because
        // the two reads must happen in stored order.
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
      // The stored byte length lets the reader jump over all the values without parsing them.
      std::uint32_t bytes = c.fixed32();
      op.has_value = true;
      op.value = offset_of(c.p);
      c.p += bytes;
      break;
    }
    case kTextInsert:
      origin();
      op.text = c.fixed32();
      op.bytes = c.fixed32();
      op.atoms = static_cast<Counter>(c.fixed32());
      break;
    case kDelete:
      op.n_spans = static_cast<std::uint32_t>(c.uv());
      op.spans = offset_of(c.p);
      // Spans are three varints each (peer index, counter, length), so their end is found only by
      // walking them.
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

// `atom` must be the atom that holds the value: a child container is stored as just its type, and
// its id is rebuilt from that atom.
Value Oplog::value_at(std::uint32_t peer, std::uint32_t offset, OpId atom) const {
  Cursor c{logs_[peer].ops.at(offset)};
  return read_value(c, atom);
}

// Builds a full op with its own copies of text, values and spans. An insert that was extended by
// joining comes back as one op covering all its atoms.
Op Oplog::to_op(std::uint32_t peer, const StoredOp& s) const {
  const PeerLog& log = logs_[peer];
  Op op{container_at(s.container), s.counter, {}};
  OpId self{log.peer, s.counter};
  switch (s.kind) {
    case kMapSet:
      op.content = MapSetOp{std::string(key_at(s.key)), value_at(peer, s.value, self)};
      break;
    case kMapDelete:
      // A set without a value is how a map delete looks in memory; encode_op turns it back into
      // kMapDelete.
      op.content = MapSetOp{std::string(key_at(s.key)), std::nullopt};
      break;
    case kListInsert: {
      ListInsertOp ins{s.origin, {}};
      ins.values.reserve(static_cast<std::size_t>(s.atoms));
      Cursor c{log.ops.at(s.value)};
      // Each value belongs to its own atom. In an insert starting at counter 10, a child container
      // at k = 2 gets the id made from atom 12.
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

// Called for new ops but not for joined inserts, whose offset is already noted. A mark is added
// when the running count is a multiple of mark_every, so counting from 0 the 1st, 17th and 33rd
// ops get one, which keeps the walk in first_op_from short. Marks must be added in counter order,
// as that lookup is a binary search.
void Oplog::note_op(PeerLog& log, Counter counter, std::uint32_t offset) {
  log.last_op = offset;
  if (log.since_mark++ % mark_every == 0) log.marks.emplace_back(counter, offset);
}

void Oplog::reserve_for(std::uint32_t peer, const Change& change) {
  std::size_t text = 0;
  PeerLog& log = logs_[peer];
  // Text that arrives in packed blocks is left out, since encode_op adopts those blocks instead of
  // copying them.
  for (const Op& op : change.ops)
    if (auto* ins = std::get_if<TextInsertOp>(&op.content); ins && !packed_for(log, op, *ins)) text += ins->text.size();
  // Most stored ops take a dozen bytes or so; a long one grows the buffer itself.
  make_room(log.ops, change.ops.size() * 16 + 32);
  make_room(log.text, text);
}

codec::PackedText* Oplog::packed_for(const PeerLog& log, const Op& op, const TextInsertOp& insert) {
  // Packed as though appended at a block's start: only onto an empty tail.
  if (!packed_ || stage_.open || log.text.tail_size() != 0) return nullptr;
  for (codec::PackedText& p : *packed_) {
    // The match is on the text's address as well as its id and size, so the op's string must not
    // have been moved or copied since packing. An entry whose blocks encode_op has taken is empty
    // and no longer matches.
    if (p.insert == OpId{log.peer, op.counter} && p.text == insert.text.data() && p.bytes == insert.text.size() &&
        !p.blocks.empty() && p.blocks.size() == HistoryBuffer::settled_blocks(p.bytes))
      return &p;
  }
  return nullptr;
}

// Appends one op to the peer's log and returns its stored description. When the op joins the last
// insert, the description covers just the newly added atoms, not the whole merged op.
Oplog::Encoded Oplog::encode_op(std::uint32_t peer, const Op& op, bool may_join) {
  // Everything the op names is numbered first: numbering may add logs.
  std::uint32_t container = container_index(op.container);
  std::uint32_t key = 0, origin_peer = 0, element_peer = 0;
  std::vector<std::uint32_t> span_peers;
  // Null for kinds that have no origin; pointing to an empty optional for an insert or move that
  // has none set.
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

  // Taken only after the numbering above: a new peer can grow logs_ and move its elements, which
  // would leave an earlier reference dangling.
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
  // Dereferences `origin`, so it is for inserts only. Gives the offset of the insert to extend, or
  // no_index to start a new op.
  auto continued = [&](std::uint8_t kind) {
    return may_join ? continued_insert(log, kind, container, *origin, self) : no_index;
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
    if (last == no_index) {
      out.push_back(kListInsert);
      put_uv(out, container);
      write_origin();
      fixed = out.size();
      // Both counts start at zero and are raised after the values are written, so the same two
      // additions serve new and joined inserts.
      put_fixed32(out, 0);
      put_fixed32(out, 0);
    } else {
      fixed = fixed_fields(last);
      e.joined = true;
    }
    // A joined insert is the last op in the log, so values appended here land directly behind its
    // existing ones.
    std::size_t values = out.size();
    e.op.value = static_cast<std::uint32_t>(values);
    for (const auto& v : ins->values) write_value_bytes(v);
    add_fixed32(out, fixed, static_cast<std::uint32_t>(ins->values.size()));
    // The byte length is known only now. Joining 2 values of 4 bytes in total to an insert of 3
    // values in 6 bytes leaves 5 and 10 in the two fields.
    add_fixed32(out, fixed + 4, static_cast<std::uint32_t>(out.size() - values));
  } else if (auto* text = std::get_if<TextInsertOp>(&op.content)) {
    e.op.kind = kTextInsert;
    e.op.atoms = static_cast<Counter>(text->chars);
    // Taken before the text is appended, so it is where this op's text starts.
    e.op.text = static_cast<std::uint32_t>(log.text.size());
    e.op.bytes = static_cast<std::uint32_t>(text->text.size());
    if (codec::PackedText* packed = packed_for(log, op, *text)) {
      // Whole blocks are adopted and only the text past them is copied. This must be computed
      // before the move below empties the list of blocks.
      const std::size_t frozen = packed->blocks.size() * HistoryBuffer::block_bytes;
      log.text.adopt(std::move(packed->blocks), std::string_view(text->text).substr(frozen));
      packed->blocks.clear();
    } else {
      make_room(log.text, text->text.size());
      log.text.append(text->text);
    }
    if (std::uint32_t last = continued(kTextInsert); last != no_index) {
      std::size_t fixed = fixed_fields(last);
      // The text offset at `fixed` stays as it is, because the new text was appended right after
      // the last insert's. Only bytes (+4) and characters (+8) grow: adding 3 one-byte characters
      // to an insert of 5 makes both 8.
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
      // span_peers was filled in the same order as the spans, so index i matches in both.
      put_uv(out, span_peers[i]);
      put_uv(out, static_cast<std::uint32_t>(del->spans[i].counter));
      put_uv(out, static_cast<std::uint32_t>(del->spans[i].len));
    }
  } else if (auto* mv = std::get_if<MoveOp>(&op.content)) {
    e.op.kind = kMove;
    e.op.element = mv->element;
    out.push_back(kMove);
    put_uv(out, container);
    // The element goes before the origin, the order in which read_op takes them.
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
  // A joined insert leaves last_op where it was, so a further insert can extend the same op.
  if (!e.joined) note_op(log, op.counter, e.op.begin);
  return e;
}

// Measures `n` consecutive values by skipping them without building any. `offset` must be the
// first byte of a value, and zero values give 0.
std::uint32_t Oplog::values_bytes(std::uint32_t peer, std::uint32_t offset, std::uint32_t n) const {
  const std::uint8_t* start = logs_[peer].ops.at(offset);
  Cursor c{start};
  for (std::uint32_t i = 0; i < n; ++i) skip_value(c);
  return static_cast<std::uint32_t>(c.p - start);
}

}  // namespace tessarin::crdt
