// Reading a blob body's ops straight into stored form: each op checked as
// the blob decoder checks it (kind, container, origin, values) and written
// in the history's stored form, a continued insert extending the last one.
#include "crdt/oplog.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "crdt/oplog/body_load.hpp"
#include "crdt/oplog/stored_form.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt {

namespace {
using namespace codec;
using namespace stored_form;

// Checks a body value as the blob decoder does and steps over it; false
// when the decoder would refuse it. A child container's type goes to
// `child`.
bool check_value(codec::Reader& r, std::size_t depth, std::optional<ContainerType>& child) {
  // Lists and maps recurse one level deeper for each nesting, so this bounds the stack that a body
  // can make the check use.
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
      // The loop also stops once the reader has failed, so a large count in a cut-off body does
      // not keep it running.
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
      // Sorting brings equal keys together: b, a, b becomes a, b, b and is refused. The keys are
      // views, so the body's own bytes stay in order.
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
      break;
    }
    case kChild: {
      std::uint8_t type = r.byte();
      // A child container may only be the whole value, not an item inside a list or map. A value
      // therefore yields at most one child, and one optional is enough to report it.
      if (depth != 0 || type > static_cast<std::uint8_t>(ContainerType::movable_list)) return false;
      child = static_cast<ContainerType>(type);
      break;
    }
    default:
      return false;
  }
  // The simple cases above do not check their reads; a reader that ran out of bytes is caught
  // here.
  return r.ok();
}

}  // namespace

bool BodyLoad::read_op(std::size_t i) {
  // Every op takes at least one atom. The ops of exactly one atom rely on this check alone, while
  // the inserts also compare their length with the room left.
  if (next_ == max_counter) return false;
  std::uint8_t kind = r_.byte();
  std::uint64_t index = r_.uvarint();
  if (!r_.ok() || index >= containers_.size()) return false;
  Named& named = containers_[index];
  if (!codec::op_fits(kind, named.type)) return false;
  self_ = OpId{peer_, next_};
  // Lamport times rise with the counter inside a change: with lamport_ 20 and first_ 5, the op at
  // counter 8 has time 23.
  at_ = lamport_ + static_cast<Lamport>(next_ - first_);
  // A child container can be used in the very change that creates it, but only after the op that
  // does so.
  if (!named.root && !known(named.creator)) return false;
  // The number is kept in the blob's entry, so later ops on the same container skip the lookup.
  // Numbering may add a log, which is why no reference into the logs is held across it.
  if (named.number == no_index)
    named.number = named.root ? log_.root_index(named.name, named.type)
                              : log_.child_index(log_.peer_index(named.creator.peer), named.creator.counter, named.type);
  const std::uint32_t container = named.number;
  // Only the first op of a joining change can continue an insert stored before it. Later ops are
  // stored on their own, even where one insert follows another.
  const bool may_join = i == 0 && joins_;

  // The defaults, one atom and not joined, are right for map ops, deletes, moves and sets; only
  // the insert readers change them.
  Stored stored;
  bool read = false;
  switch (kind) {
    case kMapSet:
    case kMapDelete:
      read = read_map_op(kind, container, stored);
      break;
    case kListInsert:
      read = read_list_insert(container, may_join, stored);
      break;
    case kTextInsert:
      read = read_text_insert(container, may_join, stored);
      break;
    case kDelete:
      read = read_delete(container, stored);
      break;
    case kMove:
    case kSet:
      read = read_move_or_set(kind, container, stored);
      break;
    default:
      return false;
  }
  if (!read) return false;
  // Looked up only now, as the readers may have added logs. The last change is the one that
  // open_change_record opened or chose to join.
  PeerLog& log = log_.logs_[log_peer_];
  ChangeRecord& rec = log.changes.back();
  rec.atoms += stored.atoms;
  // A joined insert grew the op before it, so the change gains atoms but no op, and there is no
  // new start to note.
  if (!stored.joined) {
    ++rec.n_ops;
    log_.note_op(log, next_, stored.begin);
  }
  next_ += stored.atoms;  // at most max_counter: checked against the room left
  // Freezing as the body is read keeps each buffer's plain tail at a block
  // or two (a snapshot's history is often one long change), so the tail
  // neither grows nor moves much and its pages stay warm.
  log_.freeze_settled(log);
  return true;
}

// Leaves `o` empty when the op has no origin. It checks only the form: the callers pass the result
// to origin_ok, which wants an atom that is known and earlier.
bool BodyLoad::read_origin(std::optional<OpId>& o) {
  switch (r_.byte()) {
    case kNoOrigin:
      return r_.ok();
    case kPreviousAtom:
      // Counter 0 is the peer's first atom and has none before it to name.
      if (self_.counter == 0) return false;
      o = OpId{peer_, self_.counter - 1};
      return true;
    case kExplicitOrigin: {
      PeerId op = peer();
      o = OpId{op, counter()};
      return !bad_ && r_.ok();
    }
    default:
      return false;
  }
}

bool BodyLoad::read_map_op(std::uint8_t kind, std::uint32_t container, Stored& stored) {
  std::string_view key = r_.str();
  if (!r_.ok()) return false;
  std::uint32_t k = log_.key_index(key);
  // The value is checked in place and its bytes are then copied as they are. A delete reads
  // nothing after the key, so its value is empty.
  std::size_t from = r_.position();
  std::optional<ContainerType> child;
  if (kind == kMapSet && !check_value(r_, 0, child)) return false;
  auto value = r_.since(from);
  // A child container is identified by the atom that creates it, here the op's own.
  if (child) log_.child_index(log_peer_, self_.counter, *child);
  auto& out = log_.logs_[log_peer_].ops;
  OpHead head;
  head.push_back(kind);
  put_uv(head, container);
  put_uv(head, k);
  make_room(out, head.size + value.size());
  stored.begin = static_cast<std::uint32_t>(out.size());
  out.append(head.bytes, head.size);
  out.append(value.data(), value.size());
  return true;
}

bool BodyLoad::read_list_insert(std::uint32_t container, bool may_join, Stored& stored) {
  const Counter room = max_counter - next_;
  std::optional<OpId> o;
  if (!read_origin(o)) return false;
  std::size_t n = r_.count(1);
  // An insert without values would own no atom, so it is refused. The limit keeps next_ from
  // passing max_counter.
  if (!r_.ok() || n == 0 || n > static_cast<std::size_t>(room) || !origin_ok(o)) return false;
  std::size_t from = r_.position();
  for (std::size_t k = 0; k < n; ++k) {
    std::optional<ContainerType> child;
    if (!check_value(r_, 0, child)) return false;
    // Each value is an atom of its own: with next_ at 7, a child in the third value is created by
    // atom 9.
    if (child) log_.child_index(log_peer_, next_ + static_cast<Counter>(k), *child);
  }
  auto values = r_.since(from);
  // The peer is numbered before `log` is taken, since a new peer may move the logs.
  std::uint32_t origin_peer = o ? log_.peer_index(o->peer) : 0;
  PeerLog& log = log_.logs_[log_peer_];
  auto& out = log.ops;
  make_room(out, OpHead::capacity + values.size());
  stored.begin = static_cast<std::uint32_t>(out.size());
  if (std::uint32_t last = may_join ? continued_insert(log, kListInsert, container, o, self_) : no_index;
      last != no_index) {
    // The last insert ends where the buffer ends, so new values can simply be appended and its two
    // fixed fields, the count and then the byte length, raised in place. Three values in 12 bytes
    // joined by two in 5 become five in 17.
    std::size_t fixed = insert_fixed_fields(out, last);
    out.append(values.data(), values.size());
    add_fixed32(out, fixed, static_cast<std::uint32_t>(n));
    add_fixed32(out, fixed + 4, static_cast<std::uint32_t>(values.size()));
    stored.joined = true;
  } else {
    OpHead head;
    head.push_back(kListInsert);
    put_uv(head, container);
    put_origin(head, o, self_, origin_peer);
    // These two have a fixed width because a later join adds to them; a varint could grow and push
    // the values behind it along.
    put_fixed32(head, static_cast<std::uint32_t>(n));
    put_fixed32(head, static_cast<std::uint32_t>(values.size()));
    out.append(head.bytes, head.size);
    out.append(values.data(), values.size());
  }
  stored.atoms = static_cast<Counter>(n);
  return true;
}

bool BodyLoad::read_text_insert(std::uint32_t container, bool may_join, Stored& stored) {
  const Counter room = max_counter - next_;
  std::optional<OpId> o;
  if (!read_origin(o)) return false;
  std::string_view text = r_.str();
  if (!r_.ok()) return false;
  // Text that is not valid UTF-8 gives no count and is refused. The count is in characters, each
  // of them one atom.
  auto chars = utf8::count_valid(text);
  if (!chars || *chars == 0 || *chars > static_cast<std::size_t>(room) || !origin_ok(o)) return false;
  std::uint32_t origin_peer = o ? log_.peer_index(o->peer) : 0;
  PeerLog& log = log_.logs_[log_peer_];
  auto& out = log.ops;
  // Taken before the append, so that it points at this insert's first byte.
  auto offset = static_cast<std::uint32_t>(log.text.size());
  make_room(log.text, text.size());
  log.text.append(text);
  stored.begin = static_cast<std::uint32_t>(out.size());
  if (std::uint32_t last = may_join ? continued_insert(log, kTextInsert, container, o, self_) : no_index;
      last != no_index) {
    std::size_t fixed = insert_fixed_fields(out, last);
    // The text starts right after the last insert's, so that op's offset stays and only its byte
    // length and character count grow. "ab" joined by "é" goes from 2 bytes and 2 characters to 4
    // and 3.
    add_fixed32(out, fixed + 4, static_cast<std::uint32_t>(text.size()));
    add_fixed32(out, fixed + 8, static_cast<std::uint32_t>(*chars));
    stored.joined = true;
  } else {
    OpHead head;
    head.push_back(kTextInsert);
    put_uv(head, container);
    put_origin(head, o, self_, origin_peer);
    put_fixed32(head, offset);
    put_fixed32(head, static_cast<std::uint32_t>(text.size()));
    put_fixed32(head, static_cast<std::uint32_t>(*chars));
    out.append(head.bytes, head.size);
  }
  stored.atoms = static_cast<Counter>(*chars);
  return true;
}

bool BodyLoad::read_delete(std::uint32_t container, Stored& stored) {
  spans_.resize(r_.count(3));
  for (IdSpan& s : spans_) {
    s.peer = peer();
    s.counter = counter();
    s.len = counter();
    // The length is held against the room above the counter first, so that end() on the next line
    // cannot overflow.
    if (bad_ || s.len <= 0 || s.len > max_counter - s.counter) return false;
    // A peer's known atoms have no gaps, this change's own following straight on, so the two ends
    // vouch for the whole span. A span at 4 of length 3 checks atoms 4 and 6.
    if (!known(OpId{s.peer, s.counter}) || !known(OpId{s.peer, s.end() - 1})) return false;
  }
  if (!r_.ok()) return false;
  span_peers_.clear();
  // All peers are numbered in a pass of their own, before the reference to the log's ops is taken.
  for (const IdSpan& s : spans_) span_peers_.push_back(log_.peer_index(s.peer));
  auto& out = log_.logs_[log_peer_].ops;
  make_room(out, 16 + spans_.size() * 12);
  stored.begin = static_cast<std::uint32_t>(out.size());
  out.push_back(kDelete);
  put_uv(out, container);
  put_uv(out, spans_.size());
  for (std::size_t k = 0; k < spans_.size(); ++k) {
    put_uv(out, span_peers_[k]);
    put_uv(out, static_cast<std::uint32_t>(spans_[k].counter));
    put_uv(out, static_cast<std::uint32_t>(spans_[k].len));
  }
  return true;
}

bool BodyLoad::read_move_or_set(std::uint8_t kind, std::uint32_t container, Stored& stored) {
  PeerId ep = peer();
  const OpId element{ep, counter()};
  if (bad_ || !r_.ok() || !known(element)) return false;
  std::optional<OpId> o;
  std::size_t from = 0;
  if (kind == kMove) {
    if (!read_origin(o) || !origin_ok(o)) return false;
  } else {
    from = r_.position();
    std::optional<ContainerType> child;
    // A set may not create a child container, unlike a map set or a list insert.
    if (!check_value(r_, 0, child) || child) return false;
  }
  std::uint32_t element_peer = log_.peer_index(element.peer);
  std::uint32_t origin_peer = o ? log_.peer_index(o->peer) : 0;
  auto& out = log_.logs_[log_peer_].ops;
  make_room(out, 32 + (kind == kSet ? r_.position() - from : 0));
  stored.begin = static_cast<std::uint32_t>(out.size());
  out.push_back(kind);
  put_uv(out, container);
  put_uv(out, element_peer);
  put_uv(out, static_cast<std::uint32_t>(element.counter));
  if (kind == kMove) {
    put_origin(out, o, self_, origin_peer);
  } else {
    // Nothing has been read since the value was checked, so these are exactly its bytes.
    auto value = r_.since(from);
    out.append(value.data(), value.size());
  }
  return true;
}

}  // namespace tessarin::crdt
