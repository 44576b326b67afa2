/*
 * Turns the bytes of a blob body back into changes, checking each field as it is read. run() takes
 * a whole body; a caller whose input is still arriving calls set_input before each try,
 * read_tables until it succeeds, then read_change for each change. The tables stay in the reader
 * and turn the indexes inside changes back into ids. Bad input fails the shared Reader, which
 * stops the loops, and read_change then drops the half-built change.
 */
#include "crdt/codec/body_reader.hpp"

#include <cstring>
#include <limits>

#include "base/json/parse.hpp"
#include "crdt/codec/body_writer.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt::codec {

// Moves `counted` on over the new bytes and adds their code points to `chars`. Once `chars` is
// none it stays none, and later calls return at once.
void TextHole::count_more() {
  if (!chars) return;
  std::size_t end = text.size();
  if (!complete()) {
    // A character cut by the end of what came waits for its last bytes.
    for (std::size_t i = end; i > counted && end - i < 4;) {
      // Steps back to the last lead byte, four bytes at most. If the text ends in E2 82, E2
      // announces three bytes but two are here, so `end` falls back before E2 and a later call
      // counts the character whole.
      const auto b = static_cast<unsigned char>(text[--i]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
      if (i + len > end) end = i;
      break;
    }
  }
  if (end == counted) return;
  const auto more = utf8::count_valid(std::string_view(text).substr(counted, end - counted));
  if (more) *chars += *more;
  else chars.reset();
  counted = end;
}

// Succeeds only when the tables and exactly the declared number of changes fill the body. `error_`
// is looked at first because it holds the precise reason; the general message is for a reader that
// failed without one.
Result<std::vector<Change>> BodyReader::run() {
  if (!read_tables()) {
    if (error_) return fail(*error_);
    return fail("body is truncated or malformed");
  }
  std::vector<Change> changes;
  changes.reserve(changes_);
  for (std::size_t i = 0; i < changes_; ++i) {
    auto next = read_change();
    if (error_) return fail(*error_);
    if (!next) return fail("body is truncated or malformed");
    changes.push_back(std::move(*next));
  }
  if (!r_.at_end()) return fail("body has trailing bytes");
  return changes;
}

// Keeps the tables and any error of earlier steps, so tables read from one input serve changes
// read from the next. `holes` is kept as a pointer: it must outlive the reads and not be resized
// during one, as `taken_` points into it.
void BodyReader::set_input(std::span<const std::uint8_t> input, TextHoles* holes) {
  r_ = Reader(input);
  holes_ = holes;
  cut_.reset();
}

// Clears the tables first, so a call that ran out can be repeated on longer input. Peers come
// before containers because a child container names its creator by an index into them.
bool BodyReader::read_tables() {
  peers_.clear();
  containers_.clear();
  std::size_t n_peers = r_.count(8);
  peers_.reserve(n_peers);
  for (std::size_t i = 0; i < n_peers && r_.ok(); ++i) peers_.push_back(r_.fixed64());
  std::size_t n_containers = r_.count(2);
  containers_.reserve(n_containers);
  for (std::size_t i = 0; i < n_containers && r_.ok(); ++i) {
    // The low seven bits are the type. The top bit marks a root, stored by name; without it the
    // creating atom follows as peer index and counter.
    std::uint8_t head = r_.byte();
    auto type = static_cast<ContainerType>(head & 0x7F);
    if (!r_.ok()) break;
    if ((head & 0x7F) > static_cast<std::uint8_t>(ContainerType::movable_list)) {
      invalid("unknown container type");
      break;
    }
    if (head & 0x80) {
      containers_.push_back(ContainerId::root_of(r_.str(), type));
    } else {
      PeerId p = peer();
      Counter c = counter();
      containers_.push_back(ContainerId::child_of(OpId{p, c}, type));
    }
  }
  changes_ = r_.count(4);
  return r_.ok() && !error_;
}

// `taken_` is reset because its op indexes belong to one change. On success the hole texts leave
// inside the change.
std::optional<Change> BodyReader::read_change() {
  taken_.clear();
  Change c = change();
  if (r_.ok() && !error_) return c;
  // A change read again once more input came takes the same texts.
  for (auto [op, hole] : taken_) hole->text = std::move(std::get<TextInsertOp>(c.ops[op].content).text);
  return std::nullopt;
}

// Looks for a hole at this offset before trying the input, because there the input already goes on
// with what follows the text. Using a hole does not move the reader; using the input does.
std::optional<std::string_view> BodyReader::text_at(std::size_t size, TextHole*& hole) {
  hole = nullptr;
  bool coming = false;  // taken out already, its bytes still arriving
  if (holes_) {
    for (auto& h : *holes_) {
      if (h.at != r_.position() || h.size != size) continue;
      if (!h.complete()) {
        coming = true;
        break;
      }
      hole = &h;
      return std::string_view(h.text);
    }
  }
  // A hole still filling fails the read without setting `cut_`, since its text is already being
  // collected. Otherwise a text of 100000 bytes with 40000 left is named in `cut_`, while one of
  // 60000 is under the 65536 of long_text and only fails.
  if (coming || size > r_.remaining()) {
    if (size >= long_text && !coming) cut_ = TextHole{r_.position(), size, {}};
    r_.fail();
    return std::nullopt;
  }
  auto bytes = r_.raw(size);
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The first reason wins; failing the reader ends the loops that test it.
void BodyReader::invalid(std::string what) {
  if (!error_) error_ = std::move(what);
  r_.fail();
}

// The 0 returned on failure could pass for an id, so callers go by the state of the reader, not by
// the value.
PeerId BodyReader::peer() {
  std::uint64_t i = r_.uvarint();
  if (!r_.ok()) return 0;
  if (i >= peers_.size()) {
    invalid("peer index out of range");
    return 0;
  }
  return peers_[i];
}

// Above 2147483647 the cast would yield a different counter, possibly a negative one.
Counter BodyReader::counter() {
  std::uint64_t c = r_.uvarint(5);
  if (c > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max())) invalid("counter out of range");
  return static_cast<Counter>(c);
}

// Reverses write_origin. The previous-atom tag carries no id: for an op at counter 7 it means
// counter 6 of the same peer, and at counter 0 there is no such atom.
std::optional<OpId> BodyReader::origin(OpId self) {
  switch (r_.byte()) {
    case kNoOrigin:
      return std::nullopt;
    case kPreviousAtom:
      if (self.counter == 0) invalid("origin before a peer's first atom");
      return OpId{self.peer, self.counter - 1};
    case kExplicitOrigin: {
      PeerId p = peer();
      return OpId{p, counter()};
    }
    default:
      invalid("unknown origin tag");
      return std::nullopt;
  }
}

// Reads a value into `out` (null until then), where it will live. `depth`
// counts the lists and maps around it: writers nest at most
// json::max_depth of them (an empty list is one deep, as JSON counts);
// reading takes an empty list or map one level further, as it always has.
void BodyReader::value(Value& out, OpId atom, std::size_t depth) {
  if (depth > json::max_depth) {
    invalid("value nested too deeply");
    return;
  }
  auto& data = out.data;
  switch (r_.byte()) {
    case kNull:
      return;
    case kFalse:
      data = false;
      return;
    case kTrue:
      data = true;
      return;
    case kInt:
      data = r_.svarint();
      return;
    case kDouble: {
      std::uint64_t bits = r_.fixed64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      data = d;
      return;
    }
    case kString:
      data.emplace<std::string>(r_.str());
      return;
    case kBytes: {
      auto s = r_.raw(r_.count(1));
      data.emplace<Bytes>(s.begin(), s.end());
      return;
    }
    case kList: {
      std::size_t n = r_.count(1);
      auto& list = data.emplace<ValueList>();
      list.reserve(n);
      for (std::size_t i = 0; i < n && r_.ok(); ++i) value(list.emplace_back(), atom, depth + 1);
      return;
    }
    case kMap: {
      std::size_t n = r_.count(2);
      auto& map = data.emplace<ValueMap>();
      for (std::size_t i = 0; i < n && r_.ok(); ++i) {
        auto [it, added] = map.try_emplace(std::string(r_.str()));
        if (!added) invalid("map value repeats a key");
        value(it->second, atom, depth + 1);
      }
      return;
    }
    case kChild: {
      // Only the type is stored; the id is built from `atom`, the atom holding the child. Inside a
      // list or map no atom belongs to the child alone, hence the depth test.
      std::uint8_t type = r_.byte();
      if (depth != 0) invalid("container inside a plain value");
      if (type > static_cast<std::uint8_t>(ContainerType::movable_list)) invalid("unknown container type");
      data.emplace<ContainerId>(ContainerType(type), false, std::string(), atom);
      return;
    }
    default:
      invalid("unknown value tag");
  }
}

// Appends the next op of `peer`, whose first atom is `counter` (below the
// largest counter), to `ops`; false, appending nothing, when the input is
// bad. Each op is built in place from fields read first: a snapshot holds
// thousands, and an op made empty and then filled is zeroed first.
bool BodyReader::read_op(std::vector<Op>& ops, PeerId peer, Counter counter) {
  std::uint8_t kind = r_.byte();
  std::uint64_t ci = r_.uvarint();
  if (!r_.ok()) return false;
  if (ci >= containers_.size()) {
    invalid("container index out of range");
    return false;
  }
  const ContainerId& container = containers_[ci];
  if (!op_fits(kind, container.type)) {
    invalid("operation does not fit its container");
    return false;
  }
  // Atoms the op may still take: its last counter stays below the maximum.
  const Counter room = std::numeric_limits<Counter>::max() - counter;
  const OpId self{peer, counter};
  // Appends only while the reader is good, so an op with a field that failed never joins the
  // change.
  auto add = [&](auto&& content) {
    if (r_.ok()) ops.emplace_back(container, counter, std::forward<decltype(content)>(content));
    return r_.ok();
  };
  switch (kind) {
    case kMapSet:
    case kMapDelete: {
      std::string key(r_.str());
      std::optional<Value> v;
      // Setting a key to null and deleting it stay distinct: the first holds a Null value, the
      // second holds no value.
      if (kind == kMapSet) value(v.emplace(), self, 0);
      return add(MapSetOp{std::move(key), std::move(v)});
    }
    case kListInsert: {
      std::optional<OpId> at = origin(self);
      std::size_t n = r_.count(1);
      if (n == 0) invalid("empty insert");
      // With `counter` at 2147483640, `room` is 7: seven values end at 2147483646 and pass, eight
      // are refused.
      if (n > static_cast<std::size_t>(room)) invalid("change runs past the counter range");
      if (!r_.ok()) return false;
      std::vector<Value> values;
      values.reserve(n);
      // Each value is an atom of its own: in an insert at counter 10 the third value is atom 12,
      // which becomes its id if it is a child container.
      for (std::size_t k = 0; k < n && r_.ok(); ++k)
        value(values.emplace_back(), OpId{peer, counter + static_cast<Counter>(k)}, 0);
      return add(ListInsertOp{at, std::move(values)});
    }
    case kTextInsert: {
      std::optional<OpId> at = origin(self);
      const std::uint64_t size = r_.uvarint();
      if (!r_.ok()) return false;
      TextHole* hole = nullptr;
      auto text = text_at(static_cast<std::size_t>(size), hole);
      if (!text) return false;
      // A hole's text was counted as it came.
      auto chars = hole ? hole->chars : utf8::count_valid(*text);
      if (!chars || *chars == 0) invalid("text insert is empty or not UTF-8");
      if (chars && *chars > static_cast<std::size_t>(room)) invalid("change runs past the counter range");
      // Must come before the hole's text is moved. No read follows, so the op lands at the index
      // noted in `taken_`, where read_change looks for the text if a later op fails.
      if (!r_.ok()) return false;
      if (!hole) return add(TextInsertOp{at, std::string(*text), static_cast<std::uint32_t>(*chars)});
      taken_.emplace_back(ops.size(), hole);
      return add(TextInsertOp{at, std::move(hole->text), static_cast<std::uint32_t>(*chars)});
    }
    case kDelete: {
      std::vector<IdSpan> spans;
      std::size_t n = r_.count(3);
      spans.reserve(n);
      for (std::size_t k = 0; k < n && r_.ok(); ++k) {
        IdSpan s;
        s.peer = this->peer();
        s.counter = this->counter();
        s.len = this->counter();
        if (s.len <= 0 || s.len > std::numeric_limits<Counter>::max() - s.counter) invalid("bad delete span");
        spans.push_back(s);
      }
      return add(DeleteOp{std::move(spans)});
    }
    case kMove: {
      PeerId p = this->peer();
      OpId element{p, this->counter()};
      return add(MoveOp{element, origin(self)});
    }
    case kSet: {
      PeerId p = this->peer();
      OpId element{p, this->counter()};
      Value v;
      value(v, self, 0);
      // value() accepts a container at depth 0 for map sets and list inserts; a set op may not
      // hold one, so it is refused here.
      if (v.is<ContainerId>()) invalid("container inside a plain value");
      return add(SetOp{element, std::move(v)});
    }
  }
  return false;  // op_fits knows no other kind
}

// Every range is checked before the arithmetic it guards: counters are
// 32-bit signed, and a hostile blob names any value a varint holds.
Change BodyReader::change() {
  constexpr Counter max_counter = std::numeric_limits<Counter>::max();
  constexpr std::int64_t max_lamport = std::numeric_limits<Lamport>::max();
  Change c;
  c.peer = peer();
  c.counter = counter();
  std::int64_t lamport_delta = r_.svarint();
  // The lamport is stored as its distance from the counter: counter 5 with delta 3 gives 8, while
  // delta -6 would go below zero and is refused.
  if (lamport_delta < -static_cast<std::int64_t>(c.counter) || lamport_delta > max_lamport - c.counter)
    invalid("lamport time out of range");
  else
    c.lamport = static_cast<Lamport>(c.counter + lamport_delta);
  std::size_t n_deps = r_.count(2);
  c.deps.reserve(n_deps);
  for (std::size_t i = 0; i < n_deps && r_.ok(); ++i) {
    PeerId p = peer();
    c.deps.push_back(OpId{p, counter()});
  }
  std::size_t n_ops = r_.count(2);
  if (n_ops == 0 && r_.ok()) invalid("change without operations");
  c.ops.reserve(n_ops);
  // The counter of the op's first atom; every op takes at least one.
  Counter next = c.counter;
  for (std::size_t i = 0; i < n_ops && r_.ok(); ++i) {
    // The op before may have used up all its room and left `next` at the maximum, with no counter
    // for another op.
    if (next == max_counter) {
      invalid("change runs past the counter range");
      break;
    }
    if (!read_op(c.ops, c.peer, next)) break;
    next = next + c.ops.back().atoms();  // at most max_counter: read_op checks
  }
  // A change of three atoms must start at least three below the largest lamport.
  if (r_.ok() && static_cast<std::int64_t>(c.lamport) + (next - c.counter) > max_lamport)
    invalid("change runs past the counter range");
  return c;
}

}  // namespace tessarin::crdt::codec
