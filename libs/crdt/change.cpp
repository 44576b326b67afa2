/*
 * Measures, cuts and joins changes by counter. An op's length comes from its content and a
 * change's length from its last op, so slicing and appending both need ops in counter order
 * without gaps. A cut insert gets the very origin that try_append_change looks for, so
 * neighbouring slices of a resolved change can be joined again.
 */
#include "crdt/change.hpp"

#include <algorithm>

#include "crdt/compact_append.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt {

Counter Op::atoms() const noexcept {
  if (auto* list = std::get_if<ListInsertOp>(&content)) return static_cast<Counter>(list->values.size());
  // The stored count is used, so `chars` must match `text`: "né" is 3 bytes but 2 atoms.
  if (auto* text = std::get_if<TextInsertOp>(&content)) return static_cast<Counter>(text->chars);
  return 1;
}

Counter Change::atoms() const noexcept {
  if (ops.empty()) return 0;
  // A change at counter 10 whose last op starts at 14 and spans 3 atoms has 14 + 3 - 10 = 7.
  return ops.back().counter + ops.back().atoms() - counter;
}

namespace {

// The atoms [from, to) of `op` (relative to the op's first atom). Only
// inserts span more than one atom, so only they are ever cut.
Op slice_op(const Op& op, PeerId peer, Counter from, Counter to) {
  if (from == 0 && to == op.atoms()) return op;
  Op out{op.container, op.counter + from, {}};
  std::optional<OpId> origin;
  // Cutting an op at counter 20 with `from` 3 makes atom 22, the last one left out, the origin.
  if (from > 0) origin = OpId{peer, op.counter + from - 1};
  if (auto* list = std::get_if<ListInsertOp>(&op.content)) {
    ListInsertOp part{from > 0 ? origin : list->origin, {}};
    part.values.assign(list->values.begin() + from, list->values.begin() + to);
    out.content = std::move(part);
  } else if (auto* text = std::get_if<TextInsertOp>(&op.content)) {
    std::size_t b = utf8::byte_offset(text->text, static_cast<std::size_t>(from));
    std::size_t e = b + utf8::byte_offset(std::string_view(text->text).substr(b), static_cast<std::size_t>(to - from));
    out.content = TextInsertOp{from > 0 ? origin : text->origin, text->text.substr(b, e - b),
                               static_cast<std::uint32_t>(to - from)};
  } else {
    out.content = op.content;
  }
  return out;
}

}  // namespace

Change slice_change(const Change& change, Counter from, Counter to) {
  from = std::max(from, change.counter);
  to = std::min(to, change.end());
  Change out{change.peer, from, change.lamport + static_cast<Lamport>(from - change.counter), {}, {}};
  if (from >= to) return out;
  // The deps belong to the first atom; a later start depends on the atom
  // before it, which is implied.
  if (from == change.counter) out.deps = change.deps;
  // The op holding `from` is the one before the first op that starts later: with ops at 10, 14 and
  // 17 and `from` 15, the search finds 17 and the step back lands on 14.
  auto it = std::upper_bound(change.ops.begin(), change.ops.end(), from,
                             [](Counter c, const Op& op) { return c < op.counter; });
  if (it != change.ops.begin()) --it;
  for (; it != change.ops.end() && it->counter < to; ++it) {
    Counter a = std::max(from, it->counter) - it->counter;
    Counter b = std::min(to, it->counter + it->atoms()) - it->counter;
    if (a < b) out.ops.push_back(slice_op(*it, change.peer, a, b));
  }
  return out;
}

bool try_append_change(Change& last, Change&& next) {
  if (last.peer != next.peer || last.end() != next.counter || last.lamport_end() != next.lamport ||
      !next.deps.empty() || next.ops.empty() || next.unresolved || last.unresolved)
    return false;
  auto ops = next.ops.begin();
  if (!last.ops.empty()) {
    Op& prev = last.ops.back();
    Op& first = *ops;
    // Counters run on without gaps, so this is the last atom of `prev`. An insert with any other
    // origin was made elsewhere and stays an op of its own.
    OpId prev_atom{last.peer, first.counter - 1};
    if (prev.container == first.container) {
      auto* pt = std::get_if<TextInsertOp>(&prev.content);
      auto* ft = std::get_if<TextInsertOp>(&first.content);
      auto* pl = std::get_if<ListInsertOp>(&prev.content);
      auto* fl = std::get_if<ListInsertOp>(&first.content);
      if (pt && ft && ft->origin == prev_atom) {
        compact_append(pt->text, ft->text);
        pt->chars += ft->chars;
        ++ops;
      } else if (pl && fl && fl->origin == prev_atom) {
        pl->values.insert(pl->values.end(), std::make_move_iterator(fl->values.begin()),
                          std::make_move_iterator(fl->values.end()));
        ++ops;
      }
    }
  }
  // `ops` is already past the first op if that was joined, so its atoms are not added twice.
  last.ops.insert(last.ops.end(), std::make_move_iterator(ops), std::make_move_iterator(next.ops.end()));
  return true;
}

}  // namespace tessarin::crdt
