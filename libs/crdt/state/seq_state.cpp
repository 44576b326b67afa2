/*
 * Merges inserts, deletions and moves into one ordered sequence and answers reads by visible
 * position. An insert goes through integrate, which finds the origin, cuts its run if needed,
 * steps past later-stamped runs, and then extends the run before or adds a new one. Deletion only
 * hides runs, so they can still serve as origins. Chunk counts, the total count and, once built,
 * the index must stay in step with the runs. Inserting or splitting a run may split its chunk, so
 * a place found earlier must be looked up again.
 */
#include "crdt/state/seq_state.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "crdt/oplog.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt {

// `n` must not be below size_, since all runs are copied over.
void SeqState::RunList::relocate(std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  Run* from = data();
  Run* to = n > 1 ? static_cast<Run*>(::operator new(n * sizeof(Run))) : nullptr;
  Run moved;  // the run in place may be the destination
  if (!to) {
    if (size_) moved = from[0];
  } else if (size_) {
    std::memcpy(to, from, size_ * sizeof(Run));
  }
  if (capacity_ > 1) ::operator delete(from);
  capacity_ = static_cast<std::uint16_t>(n);
  // The pointer shares its bytes with the run in place, so it may be written only once that run
  // has been copied out.
  if (to) std::memcpy(many_, &to, sizeof to);
  else one_ = moved;
}

// `run` must not refer into this list: growing frees the old array, and the memmove shifts what
// lies behind `at`. Capacity grows 1, 2, 3, 4, 8, 16.
void SeqState::RunList::insert(std::size_t at, const Run& run) {
  if (size_ == capacity_) {
    // Small lists grow one run at a time: most stay at a few.
    std::size_t n = size_ < 4 ? size_ + 1u : size_ * 2u;
    if (n > UINT16_MAX) throw std::length_error("too many runs in one chunk");
    relocate(n);
  }
  Run* p = data();
  std::memmove(p + at + 1, p + at, (size_ - at) * sizeof(Run));
  p[at] = run;
  ++size_;
}

void SeqState::RunList::assign(const Run* first, const Run* last) {
  auto n = static_cast<std::size_t>(last - first);
  // With the size at 0 first, growing copies none of the old runs. The source range must belong to
  // another list.
  size_ = 0;
  reserve(n);
  if (n) std::memcpy(data(), first, n * sizeof(Run));
  size_ = static_cast<std::uint16_t>(n);
}

// Past the last run of all, the result stays in the last chunk with index equal to its size, so
// holds_run turns false and loops end.
SeqState::At SeqState::next(At at) const {
  ++at.index;
  if (at.index >= at.chunk->runs.size() && pos_of(at.chunk) + 1 < chunk_count())
    return At{chunk(pos_of(at.chunk) + 1), 0};
  return at;
}

SeqState::At SeqState::previous(At at) const {
  if (!at) return at;
  if (at.index > 0) return At{at.chunk, at.index - 1};
  if (at.chunk == &head_) return At{};
  // The chunk before is never empty, as a split leaves runs on both sides and runs are never taken
  // out; so size() - 1 cannot wrap.
  Chunk* before = chunk(pos_of(at.chunk) - 1);
  return At{before, before->runs.size() - 1};
}

SeqState::At SeqState::find(std::uint32_t peer, Counter counter) const {
  if (!index()) {
    // Most lookups are for a recent run, near the end.
    for (std::size_t i = head_.runs.size(); i-- > 0;)
      if (head_.runs[i].holds(peer, counter)) return At{&head_, i};
    return At{};
  }
  Chunk* c = index()->at_or_before(peer, counter);
  if (!c) return At{};
  // The chunk may still lack the atom, because a peer's counters can have gaps here, so each run
  // is checked with holds.
  for (std::size_t i = 0; i < c->runs.size(); ++i)
    if (c->runs[i].holds(peer, counter)) return At{c, i};
  return At{};
}

SeqState::At SeqState::find(const Oplog& log, OpId id) const {
  auto peer = log.find_peer(id.peer);
  return peer ? find(*peer, id.counter) : At{};
}

void SeqState::index_run(const Run& run, Chunk* c) {
  if (index()) index()->set(run.peer, run.counter, c);
}

// Moves the later half of the runs to a new chunk right after `c`. At 129 runs, `c` keeps 64 and
// the new chunk gets 65. Visibility does not change, so only the two chunk counts are worked out
// again, not the total.
void SeqState::split_chunk(Chunk* c) {
  auto fresh = std::make_unique<MoreChunk>();
  std::size_t half = c->runs.size() / 2;
  fresh->runs.assign(c->runs.begin() + half, c->runs.end());
  c->runs.truncate(half);
  c->runs.shrink_to_fit();
  c->visible = 0;
  for (const Run& r : c->runs)
    if (r.visible) c->visible += r.len;
  for (const Run& r : fresh->runs)
    if (r.visible) fresh->visible += r.len;
  Chunk* moved = fresh.get();
  const std::size_t pos = pos_of(c);
  // Chunk `pos` sits at more[pos - 1], so inserting at offset `pos` makes the new one chunk pos +
  // 1. Every chunk from there on then needs its stored position renewed.
  extras().more.insert(extras().more.begin() + static_cast<std::ptrdiff_t>(pos), std::move(fresh));
  for (std::size_t i = pos + 1; i < chunk_count(); ++i) x_->more[i - 1]->pos = static_cast<std::uint32_t>(i);
  // The first split builds the index from all runs. Later splits only point the moved runs at
  // their new chunk, since the others stay where they were.
  if (!index()) {
    extras().index = std::make_unique<Index>();
    for (std::size_t i = 0; i < chunk_count(); ++i)
      for (const Run& r : chunk(i)->runs) index_run(r, chunk(i));
  } else {
    for (const Run& r : moved->runs) index_run(r, moved);
  }
}

void SeqState::insert_run(At at, const Run& run) {
  if (!at) at = At{&head_, 0};
  Chunk* c = at.chunk;
  c->runs.insert(at.index, run);
  if (run.visible) {
    c->visible += run.len;
    visible_ += run.len;
  }
  // Indexed before a possible split, which then redirects the entry if the run moves to the new
  // chunk.
  index_run(run, c);
  if (c->runs.size() > 2 * chunk_runs) split_chunk(c);
}

// `offset` must lie strictly inside the run. Cutting counters 10 to 14 with Lamport times from 20
// at offset 2 leaves 10 and 11, and a tail of three atoms starting at counter 12, Lamport 22.
void SeqState::split(const Oplog& log, At at, std::uint32_t offset) {
  Run& head = run_at(at);
  Run tail = head;
  tail.counter += static_cast<Counter>(offset);
  tail.lamport += offset;
  tail.len = head.len - offset;
  if (type_ == ContainerType::text) {
    std::string scratch;
    std::string_view text = log.log(head.peer).text.view(head.content, head.bytes, scratch);
    // `offset` counts characters while content and bytes count bytes, so the cut has to be found
    // in the text itself.
    auto bytes = static_cast<std::uint32_t>(utf8::byte_offset(text, offset));
    tail.content += bytes;
    tail.bytes -= bytes;
    head.bytes = bytes;
  } else if (type_ == ContainerType::list) {
    std::uint32_t bytes = log.values_bytes(head.peer, head.content, offset);
    tail.content += bytes;
    tail.bytes -= bytes;
    head.bytes = bytes;
  }
  head.len = offset;
  // Both halves keep the run's visibility, so the counts stay as they are.
  Chunk* c = at.chunk;
  // `head` must not be used from here on: the insert may move the runs to another array.
  c->runs.insert(at.index + 1, tail);
  index_run(tail, c);
  if (c->runs.size() > 2 * chunk_runs) split_chunk(c);
}

// Replicas agree on the order because the place depends only on the origin and the stamps. A
// missing origin means the start of the sequence, from where later-stamped runs are still skipped.
void SeqState::integrate(const Oplog& log, Run run, std::optional<OpId> origin) {
  At at;
  std::optional<std::uint32_t> origin_peer;
  if (origin) origin_peer = log.find_peer(origin->peer);
  if (origin_peer) {
    if (At o = find(*origin_peer, origin->counter)) {
      auto offset = static_cast<std::uint32_t>(origin->counter - run_at(o).counter);
      // With origin 12 inside a run of 10 to 14, the offset is 2 and the run is cut after three
      // atoms, so the new run can go between 12 and 13. An origin that ends its run needs no cut.
      if (offset + 1 < run_at(o).len) {
        split(log, o, offset + 1);
        o = find(*origin_peer, origin->counter);
      }
      at = At{o.chunk, o.index + 1};
    }
  }
  if (!at) at = At{&head_, 0};
  // The end of a chunk is turned into the start of the next one; otherwise holds_run would be
  // false and the walk below would stop too early.
  if (at.index == at.chunk->runs.size() && pos_of(at.chunk) + 1 < chunk_count())
    at = At{chunk(pos_of(at.chunk) + 1), 0};
  // Siblings with a later stamp, and everything inserted after them, stay
  // before the new atoms.
  PeerId peer = log.peer_at(run.peer);
  while (holds_run(at) &&
         std::tuple(run_at(at).lamport, log.peer_at(run_at(at).peer)) > std::tuple(run.lamport, peer))
    at = next(at);
  // Movable lists never join runs, because content and bytes name an element there and each slot
  // must be hidden alone.
  if (At prev_at = previous(at); prev_at && type_ != ContainerType::movable_list && origin) {
    Run& prev = run_at(prev_at);
    // Joining needs counters, Lamport times and stored content that all continue without a gap,
    // and the last atom of `prev` as origin. If one differs, the atoms could no longer be derived
    // from the run's start.
    if (prev.visible == run.visible && prev.peer == run.peer &&
        prev.counter + static_cast<Counter>(prev.len) == run.counter && prev.lamport + prev.len == run.lamport &&
        *origin == OpId{peer, run.counter - 1} && prev.content + prev.bytes == run.content) {
      // The run keeps its first counter, so the index needs no change.
      prev.len = prev.len + run.len;
      prev.bytes += run.bytes;
      if (run.visible) {
        prev_at.chunk->visible += run.len;
        visible_ += run.len;
      }
      return;
    }
  }
  insert_run(at, run);
}

void SeqState::set_visible(At at, bool visible) {
  Run& r = run_at(at);
  // Without this check, hiding a hidden run would subtract its length from the counts twice.
  if (static_cast<bool>(r.visible) == visible) return;
  r.visible = visible;
  if (visible) {
    at.chunk->visible += r.len;
    visible_ += r.len;
  } else {
    at.chunk->visible -= r.len;
    visible_ -= r.len;
  }
}

void SeqState::insert_text(const Oplog& log, std::uint32_t peer, Counter counter, Lamport lamport,
                           std::optional<OpId> origin, std::uint32_t text, std::uint32_t bytes, std::uint32_t chars) {
  Run run;
  run.peer = peer;
  run.counter = counter;
  run.lamport = lamport;
  run.len = chars;
  run.content = text;
  run.bytes = bytes;
  integrate(log, run, origin);
}

void SeqState::insert_values(const Oplog& log, std::uint32_t peer, Counter counter, Lamport lamport,
                             std::optional<OpId> origin, std::uint32_t values, std::uint32_t n) {
  if (type_ != ContainerType::movable_list) {
    Run run;
    run.peer = peer;
    run.counter = counter;
    run.lamport = lamport;
    run.len = n;
    run.content = values;
    run.bytes = log.values_bytes(peer, values, n);
    integrate(log, run, origin);
    return;
  }
  // Each element of a movable list is its own slot, so a later move can hide
  // it alone.
  PeerId id = log.peer_at(peer);
  std::uint32_t at = values;
  for (std::uint32_t k = 0; k < n; ++k) {
    OpId atom{id, counter + static_cast<Counter>(k)};
    // Each further element has the one before it as origin, so the group keeps its order.
    std::optional<OpId> atom_origin = k == 0 ? origin : std::optional<OpId>(OpId{id, atom.counter - 1});
    extras().elements[atom] = Element{atom, lamport + k, false, lamport + k, id, peer, at};
    at += log.values_bytes(peer, at, 1);
    Run run;
    run.peer = peer;
    run.counter = atom.counter;
    run.lamport = lamport + k;
    run.len = 1;
    // The slot records its element, which at insertion has the same id as the slot. Later moves
    // add slots with other ids that name this element.
    run.content = static_cast<std::uint32_t>(atom.counter);
    run.bytes = peer;
    integrate(log, run, atom_origin);
  }
}

void SeqState::remove(const Oplog& log, const IdSpan& span) {
  if (span.len <= 0) return;
  if (type_ == ContainerType::movable_list) {
    if (!elements()) return;
    auto hide = [&](Element& e) {
      if (e.deleted) return;
      // The flag stays set, so a later move cannot make the element visible again.
      e.deleted = true;
      if (At at = find(log, e.slot)) set_visible(at, false);
    };
    // Walks whichever is smaller, the span or the element table, so a huge span over a small list
    // stays cheap.
    if (static_cast<std::size_t>(span.len) <= elements()->size()) {
      for (Counter c = span.counter; c < span.end(); ++c)
        if (auto it = elements()->find(OpId{span.peer, c}); it != elements()->end()) hide(it->second);
    } else {
      for (auto& [id, e] : *elements())
        if (span.contains(id)) hide(e);
    }
    return;
  }
  auto peer = log.find_peer(span.peer);
  if (!peer) return;
  Counter c = span.counter;
  // To hide 13 to 15 in a run of 10 to 19, the first pass cuts before 13, the second cuts after 15
  // and hides the middle, and `c` ends at 16.
  while (c < span.end()) {
    At at = find(*peer, c);
    if (!at) {
      // Ids this container does not hold; go on with the next run of the
      // peer, if it holds any further on.
      Counter skip = span.end();
      if (index()) {
        if (auto next = index()->next_after(*peer, c)) skip = std::min(skip, *next);
      } else {
        for (const Run& r : head_.runs)
          if (r.peer == *peer && r.counter > c) skip = std::min(skip, r.counter);
      }
      c = skip;
      continue;
    }
    Counter start = run_at(at).counter;
    Counter end = start + static_cast<Counter>(run_at(at).len);
    if (!run_at(at).visible) {
      c = end;
      continue;
    }
    if (start < c) {
      split(log, at, static_cast<std::uint32_t>(c - start));
      continue;  // the next pass finds the part that starts at c
    }
    if (end > span.end()) {
      split(log, at, static_cast<std::uint32_t>(span.end() - start));
      // The split may have moved the run to another chunk, so it is found again.
      at = find(*peer, c);
      end = span.end();
    }
    set_visible(at, false);
    c = end;
  }
}

void SeqState::move(const Oplog& log, std::uint32_t peer, Counter counter, Lamport lamport, OpId element,
                    std::optional<OpId> origin) {
  Run run;
  run.peer = peer;
  run.counter = counter;
  run.lamport = lamport;
  run.len = 1;
  // The new slot starts hidden and is shown only if this move wins and the element is not deleted.
  // It stays in the sequence either way, as other atoms may name it as origin.
  run.visible = 0;
  auto element_peer = log.find_peer(element.peer);
  run.content = static_cast<std::uint32_t>(element.counter);
  run.bytes = element_peer ? *element_peer : no_index;
  integrate(log, run, origin);
  if (!elements()) return;
  auto it = elements()->find(element);
  if (it == elements()->end()) return;
  Element& e = it->second;
  PeerId id = log.peer_at(peer);
  // The current slot's peer is the one that made the winning insert or move, so it completes the
  // stamp to compare.
  if (std::tie(lamport, id) <= std::tie(e.lamport, e.slot.peer)) return;
  if (!e.deleted) {
    if (At old = find(log, e.slot)) set_visible(old, false);
    if (At now = find(peer, counter)) set_visible(now, true);
  }
  // Recorded for a deleted element too, so that later moves are compared with the latest stamp.
  e.slot = OpId{id, counter};
  e.lamport = lamport;
}

void SeqState::set(const Oplog& log, std::uint32_t peer, Counter, Lamport lamport, OpId element, std::uint32_t value) {
  if (!elements()) return;
  auto it = elements()->find(element);
  if (it == elements()->end()) return;
  Element& e = it->second;
  PeerId id = log.peer_at(peer);
  // Values have a stamp apart from the slot's, so a concurrent set and move both take effect.
  if (std::tie(lamport, id) <= std::tie(e.value_lamport, e.value_peer)) return;
  e.value_lamport = lamport;
  e.value_peer = id;
  e.value_log = peer;
  e.value = value;
}

// Starts from the nearer end and skips whole chunks by their visible counts.
std::pair<SeqState::At, std::uint32_t> SeqState::locate(std::size_t pos) const {
  if (pos < visible_ / 2) {
    for (std::size_t ci = 0; ci < chunk_count(); ++ci) {
      Chunk* c = chunk(ci);
      if (pos >= c->visible) {
        pos -= c->visible;
        continue;
      }
      for (std::size_t i = 0; i < c->runs.size(); ++i) {
        const Run& r = c->runs[i];
        if (!r.visible) continue;
        if (pos < r.len) return {At{c, i}, static_cast<std::uint32_t>(pos)};
        pos -= r.len;
      }
    }
  } else {
    // Counted from the end: appends look up the last atom.
    std::size_t remaining = visible_ - pos;
    for (std::size_t ci = chunk_count(); ci-- > 0;) {
      Chunk* c = chunk(ci);
      if (remaining > c->visible) {
        remaining -= c->visible;
        continue;
      }
      for (std::size_t i = c->runs.size(); i-- > 0;) {
        const Run& r = c->runs[i];
        if (!r.visible) continue;
        // `remaining` counts the wanted atom itself: with 10 visible and pos 9 it is 1, and in a
        // last run of 4 that gives offset 3.
        if (remaining <= r.len) return {At{c, i}, static_cast<std::uint32_t>(r.len - remaining)};
        remaining -= r.len;
      }
    }
  }
  return {At{}, 0};
}

OpId SeqState::id_of(const Oplog& log, const Run& r, std::uint32_t offset) const {
  return OpId{log.peer_at(r.peer), r.counter + static_cast<Counter>(offset)};
}

OpId SeqState::element_of(const Oplog& log, const Run& r) const {
  return OpId{r.bytes == no_index ? 0 : log.peer_at(r.bytes), static_cast<Counter>(r.content)};
}

std::optional<OpId> SeqState::origin_at(const Oplog& log, std::size_t pos) const {
  if (pos == 0 || pos > visible_) return std::nullopt;
  // The atom to the left of `pos` is the visible one at pos - 1.
  auto [at, off] = locate(pos - 1);
  return id_of(log, run_at(at), off);
}

OpId SeqState::slot_at(const Oplog& log, std::size_t pos) const {
  auto [at, off] = locate(pos);
  return id_of(log, run_at(at), off);
}

OpId SeqState::element_at(const Oplog& log, std::size_t pos) const {
  return element_of(log, run_at(locate(pos).first));
}

std::vector<IdSpan> SeqState::ids_in(const Oplog& log, std::size_t pos, std::size_t len) const {
  std::vector<IdSpan> spans;
  if (len == 0 || pos >= visible_) return spans;
  auto add = [&](OpId id, Counter n) {
    if (!spans.empty() && spans.back().peer == id.peer && spans.back().end() == id.counter)
      spans.back().len += n;
    else
      spans.push_back(IdSpan{id.peer, id.counter, n});
  };
  auto [at, off] = locate(pos);
  // Hidden runs use up none of `len`, and the offset counts only in the first run.
  for (; holds_run(at) && len > 0; at = next(at), off = 0) {
    const Run& r = run_at(at);
    if (!r.visible) continue;
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(r.len - off, len));
    if (type_ == ContainerType::movable_list)
      add(element_of(log, r), 1);
    else
      add(id_of(log, r, off), static_cast<Counter>(n));
    len -= n;
  }
  return spans;
}

std::string SeqState::text(const Oplog& log) const {
  std::string out;
  for (std::size_t ci = 0; ci < chunk_count(); ++ci)
    for (const Run& r : chunk(ci)->runs)
      if (r.visible) log.log(r.peer).text.copy_to(r.content, r.bytes, out);
  return out;
}

Value SeqState::value_of(const Oplog& log, const Run& r, std::uint32_t offset) const {
  if (type_ == ContainerType::movable_list) {
    // Only slots of known elements are ever visible, so at() finds the entry when the run is
    // visible.
    const Element& e = elements()->at(element_of(log, r));
    return log.value_at(e.value_log, e.value, element_of(log, r));
  }
  std::uint32_t at = r.content + (offset ? log.values_bytes(r.peer, r.content, offset) : 0);
  return log.value_at(r.peer, at, id_of(log, r, offset));
}

std::vector<Value> SeqState::values(const Oplog& log) const {
  std::vector<Value> out;
  out.reserve(visible_);
  for (std::size_t ci = 0; ci < chunk_count(); ++ci) {
    for (const Run& r : chunk(ci)->runs) {
      if (!r.visible) continue;
      if (type_ == ContainerType::movable_list) {
        out.push_back(value_of(log, r, 0));
        continue;
      }
      // Steps the offset value by value, where value_of would measure from the start of the run
      // each time.
      std::uint32_t at = r.content;
      for (std::uint32_t k = 0; k < r.len; ++k) {
        out.push_back(log.value_at(r.peer, at, id_of(log, r, k)));
        at += log.values_bytes(r.peer, at, 1);
      }
    }
  }
  return out;
}

std::optional<Value> SeqState::value_at(const Oplog& log, std::size_t pos) const {
  if (pos >= visible_ || type_ == ContainerType::text) return std::nullopt;
  auto [at, off] = locate(pos);
  return value_of(log, run_at(at), off);
}

std::size_t SeqState::memory_estimate() const noexcept {
  constexpr std::size_t block_size = 16;
  // Counts 16 bytes of overhead for each separate block; the first chunk and lists with one run in
  // place add none.
  std::size_t n = x_ ? sizeof(Extras) + block_size + x_->more.capacity() * sizeof(void*) : 0;
  for (std::size_t ci = 0; ci < chunk_count(); ++ci)
    n += (ci ? sizeof(MoreChunk) + block_size : 0) +
         (chunk(ci)->runs.capacity() > 1 ? chunk(ci)->runs.capacity() * sizeof(Run) + block_size : 0);
  if (x_) n += x_->elements.size() * (sizeof(std::pair<const OpId, Element>) + 2 * sizeof(void*)) + 64;
  if (index()) n += sizeof(Index) + block_size + index()->memory();
  return n;
}

}  // namespace tessarin::crdt
