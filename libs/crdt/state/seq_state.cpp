#include "crdt/state/seq_state.hpp"

#include <tuple>

#include "crdt/compact_append.hpp"
#include "crdt/utf8.hpp"

namespace tessarin::crdt {

namespace {
bool run_holds(OpId run, std::uint32_t len, OpId id) {
  return run.peer == id.peer && id.counter >= run.counter && id.counter < run.counter + static_cast<Counter>(len);
}
}  // namespace

SeqState::At SeqState::next(At at) const {
  ++at.index;
  if (at.index >= at.chunk->runs.size() && at.chunk->pos + 1 < chunks_.size())
    return At{chunks_[at.chunk->pos + 1].get(), 0};
  return at;
}

SeqState::At SeqState::previous(At at) const {
  if (!at) return at;
  if (at.index > 0) return At{at.chunk, at.index - 1};
  if (at.chunk->pos == 0) return At{};
  Chunk* before = chunks_[at.chunk->pos - 1].get();
  return At{before, before->runs.size() - 1};
}

SeqState::At SeqState::find(OpId id) const {
  if (!index_) {
    if (chunks_.empty()) return At{};
    Chunk* only = chunks_.front().get();
    // Most lookups are for a recent run, near the end.
    for (std::size_t i = only->runs.size(); i-- > 0;)
      if (run_holds(only->runs[i].id, only->runs[i].len, id)) return At{only, i};
    return At{};
  }
  auto peer = index_->find(id.peer);
  if (peer == index_->end()) return At{};
  auto it = peer->second.upper_bound(id.counter);
  if (it == peer->second.begin()) return At{};
  Chunk* chunk = std::prev(it)->second;
  for (std::size_t i = 0; i < chunk->runs.size(); ++i)
    if (run_holds(chunk->runs[i].id, chunk->runs[i].len, id)) return At{chunk, i};
  return At{};
}

void SeqState::index_run(const Run& run, Chunk* chunk) {
  if (index_) (*index_)[run.id.peer][run.id.counter] = chunk;
}

void SeqState::split_chunk(Chunk* chunk) {
  auto fresh = std::make_unique<Chunk>();
  std::size_t half = chunk->runs.size() / 2;
  fresh->runs.assign(chunk->runs.begin() + static_cast<std::ptrdiff_t>(half), chunk->runs.end());
  chunk->runs.resize(half);
  chunk->visible = 0;
  for (const Run& r : chunk->runs)
    if (r.visible) chunk->visible += r.len;
  for (const Run& r : fresh->runs)
    if (r.visible) fresh->visible += r.len;
  Chunk* moved = fresh.get();
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk->pos) + 1, std::move(fresh));
  for (std::size_t i = chunk->pos + 1; i < chunks_.size(); ++i) chunks_[i]->pos = i;
  if (!index_) {
    index_ = std::make_unique<Index>();
    for (const auto& c : chunks_)
      for (const Run& r : c->runs) index_run(r, c.get());
  } else {
    for (const Run& r : moved->runs) index_run(r, moved);
  }
}

void SeqState::insert_run(At at, const Run& run) {
  if (!at) {
    chunks_.push_back(std::make_unique<Chunk>());
    at = At{chunks_.front().get(), 0};
  }
  Chunk* chunk = at.chunk;
  chunk->runs.insert(chunk->runs.begin() + static_cast<std::ptrdiff_t>(at.index), run);
  if (run.visible) {
    chunk->visible += run.len;
    visible_ += run.len;
  }
  index_run(run, chunk);
  if (chunk->runs.size() > 2 * kChunkRuns) split_chunk(chunk);
}

void SeqState::split(At at, std::uint32_t offset) {
  Run& head = run_at(at);
  Run tail = head;
  tail.id.counter += static_cast<Counter>(offset);
  tail.lamport += offset;
  tail.len -= offset;
  tail.origin = OpId{head.id.peer, tail.id.counter - 1};
  if (type_ == ContainerType::text) {
    auto bytes = utf8::byte_offset(std::string_view(text_).substr(head.content, head.bytes), offset);
    tail.content += static_cast<std::uint32_t>(bytes);
    tail.bytes -= static_cast<std::uint32_t>(bytes);
    head.bytes = static_cast<std::uint32_t>(bytes);
  } else {
    tail.content += offset;
  }
  head.len = offset;
  // Both halves keep the run's visibility, so the counts stay as they are.
  Chunk* chunk = at.chunk;
  chunk->runs.insert(chunk->runs.begin() + static_cast<std::ptrdiff_t>(at.index) + 1, tail);
  index_run(tail, chunk);
  if (chunk->runs.size() > 2 * kChunkRuns) split_chunk(chunk);
}

void SeqState::integrate(Run run) {
  At at;
  if (run.origin) {
    if (At o = find(*run.origin)) {
      auto offset = static_cast<std::uint32_t>(run.origin->counter - run_at(o).id.counter);
      if (offset + 1 < run_at(o).len) {
        split(o, offset + 1);
        o = find(*run.origin);
      }
      at = At{o.chunk, o.index + 1};
    }
  }
  if (!at && !chunks_.empty()) at = At{chunks_.front().get(), 0};
  if (at && at.index == at.chunk->runs.size() && at.chunk->pos + 1 < chunks_.size())
    at = At{chunks_[at.chunk->pos + 1].get(), 0};
  // Siblings with a later stamp, and everything inserted after them, stay
  // before the new atoms.
  while (holds_run(at) && std::tie(run_at(at).lamport, run_at(at).id.peer) > std::tie(run.lamport, run.id.peer))
    at = next(at);
  if (At prev_at = previous(at); prev_at && type_ != ContainerType::movable_list && run.origin) {
    Run& prev = run_at(prev_at);
    bool contiguous_content = type_ == ContainerType::text ? prev.content + prev.bytes == run.content
                                                           : prev.content + prev.len == run.content;
    if (prev.visible == run.visible && prev.id.peer == run.id.peer &&
        prev.id.counter + static_cast<Counter>(prev.len) == run.id.counter && prev.lamport + prev.len == run.lamport &&
        *run.origin == OpId{prev.id.peer, run.id.counter - 1} && contiguous_content) {
      prev.len += run.len;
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
  if (r.visible == visible) return;
  r.visible = visible;
  if (visible) {
    at.chunk->visible += r.len;
    visible_ += r.len;
  } else {
    at.chunk->visible -= r.len;
    visible_ -= r.len;
  }
}

void SeqState::insert_text(OpId id, Lamport lamport, std::optional<OpId> origin, std::string_view text,
                           std::uint32_t chars) {
  Run run{id,
          lamport,
          chars,
          origin,
          id,
          static_cast<std::uint32_t>(text_.size()),
          static_cast<std::uint32_t>(text.size()),
          true};
  compact_append(text_, text);
  integrate(run);
}

void SeqState::insert_values(OpId id, Lamport lamport, std::optional<OpId> origin, std::span<const Value> values) {
  auto first = static_cast<std::uint32_t>(values_.size());
  values_.insert(values_.end(), values.begin(), values.end());
  if (type_ != ContainerType::movable_list) {
    integrate(Run{id, lamport, static_cast<std::uint32_t>(values.size()), origin, id, first, 0, true});
    return;
  }
  // Each element of a movable list is its own slot, so a later move can hide
  // it alone.
  for (std::uint32_t k = 0; k < values.size(); ++k) {
    OpId atom{id.peer, id.counter + static_cast<Counter>(k)};
    std::optional<OpId> atom_origin = k == 0 ? origin : std::optional<OpId>(OpId{id.peer, atom.counter - 1});
    elements_[atom] = Element{atom, lamport + k, first + k, false, lamport + k, atom.peer};
    integrate(Run{atom, lamport + k, 1, atom_origin, atom, first + k, 0, true});
  }
}

void SeqState::remove(const IdSpan& span) {
  if (span.len <= 0) return;
  if (type_ == ContainerType::movable_list) {
    auto hide = [&](Element& e) {
      if (e.deleted) return;
      e.deleted = true;
      if (At at = find(e.slot)) set_visible(at, false);
    };
    if (static_cast<std::size_t>(span.len) <= elements_.size()) {
      for (Counter c = span.counter; c < span.end(); ++c)
        if (auto it = elements_.find(OpId{span.peer, c}); it != elements_.end()) hide(it->second);
    } else {
      for (auto& [id, e] : elements_)
        if (span.contains(id)) hide(e);
    }
    return;
  }
  Counter c = span.counter;
  while (c < span.end()) {
    At at = find(OpId{span.peer, c});
    if (!at) {
      // Ids this container does not hold; go on with the next run of the
      // peer, if it holds any further on.
      Counter skip = span.end();
      if (index_) {
        if (auto peer = index_->find(span.peer); peer != index_->end())
          if (auto it = peer->second.upper_bound(c); it != peer->second.end()) skip = it->first;
      } else if (!chunks_.empty()) {
        for (const Run& r : chunks_.front()->runs)
          if (r.id.peer == span.peer && r.id.counter > c) skip = std::min(skip, r.id.counter);
      }
      c = skip;
      continue;
    }
    Counter start = run_at(at).id.counter;
    Counter end = start + static_cast<Counter>(run_at(at).len);
    if (!run_at(at).visible) {
      c = end;
      continue;
    }
    if (start < c) {
      split(at, static_cast<std::uint32_t>(c - start));
      continue;  // the next pass finds the part that starts at c
    }
    if (end > span.end()) {
      split(at, static_cast<std::uint32_t>(span.end() - start));
      at = find(OpId{span.peer, c});
      end = span.end();
    }
    set_visible(at, false);
    c = end;
  }
}

void SeqState::move(OpId id, Lamport lamport, OpId element, std::optional<OpId> origin) {
  integrate(Run{id, lamport, 1, origin, element, 0, 0, false});
  auto it = elements_.find(element);
  if (it == elements_.end()) return;
  Element& e = it->second;
  if (std::tie(lamport, id.peer) <= std::tie(e.lamport, e.slot.peer)) return;
  if (!e.deleted) {
    if (At old = find(e.slot)) set_visible(old, false);
    if (At now = find(id)) set_visible(now, true);
  }
  e.slot = id;
  e.lamport = lamport;
}

void SeqState::set(OpId id, Lamport lamport, OpId element, const Value& value) {
  auto it = elements_.find(element);
  if (it == elements_.end()) return;
  Element& e = it->second;
  if (std::tie(lamport, id.peer) <= std::tie(e.value_lamport, e.value_peer)) return;
  // Each element owns its value slot, so it is overwritten in place.
  values_[e.value] = value;
  e.value_lamport = lamport;
  e.value_peer = id.peer;
}

std::pair<SeqState::At, std::uint32_t> SeqState::locate(std::size_t pos) const {
  if (pos < visible_ / 2) {
    for (const auto& chunk : chunks_) {
      if (pos >= chunk->visible) {
        pos -= chunk->visible;
        continue;
      }
      for (std::size_t i = 0; i < chunk->runs.size(); ++i) {
        const Run& r = chunk->runs[i];
        if (!r.visible) continue;
        if (pos < r.len) return {At{chunk.get(), i}, static_cast<std::uint32_t>(pos)};
        pos -= r.len;
      }
    }
  } else {
    // Counted from the end: appends look up the last atom.
    std::size_t remaining = visible_ - pos;
    for (std::size_t c = chunks_.size(); c-- > 0;) {
      Chunk* chunk = chunks_[c].get();
      if (remaining > chunk->visible) {
        remaining -= chunk->visible;
        continue;
      }
      for (std::size_t i = chunk->runs.size(); i-- > 0;) {
        const Run& r = chunk->runs[i];
        if (!r.visible) continue;
        if (remaining <= r.len) return {At{chunk, i}, static_cast<std::uint32_t>(r.len - remaining)};
        remaining -= r.len;
      }
    }
  }
  return {At{}, 0};
}

std::optional<OpId> SeqState::origin_at(std::size_t pos) const {
  if (pos == 0 || pos > visible_) return std::nullopt;
  auto [at, off] = locate(pos - 1);
  const Run& r = run_at(at);
  return OpId{r.id.peer, r.id.counter + static_cast<Counter>(off)};
}

OpId SeqState::slot_at(std::size_t pos) const {
  auto [at, off] = locate(pos);
  const Run& r = run_at(at);
  return OpId{r.id.peer, r.id.counter + static_cast<Counter>(off)};
}

OpId SeqState::element_at(std::size_t pos) const { return run_at(locate(pos).first).element; }

std::vector<IdSpan> SeqState::ids_in(std::size_t pos, std::size_t len) const {
  std::vector<IdSpan> spans;
  if (len == 0 || pos >= visible_) return spans;
  auto add = [&](OpId id, Counter n) {
    if (!spans.empty() && spans.back().peer == id.peer && spans.back().end() == id.counter)
      spans.back().len += n;
    else
      spans.push_back(IdSpan{id.peer, id.counter, n});
  };
  auto [at, off] = locate(pos);
  for (; holds_run(at) && len > 0; at = next(at), off = 0) {
    const Run& r = run_at(at);
    if (!r.visible) continue;
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(r.len - off, len));
    if (type_ == ContainerType::movable_list)
      add(r.element, 1);
    else
      add(OpId{r.id.peer, r.id.counter + static_cast<Counter>(off)}, static_cast<Counter>(n));
    len -= n;
  }
  return spans;
}

std::string SeqState::text() const {
  std::string out;
  out.reserve(text_.size());
  for (const auto& chunk : chunks_)
    for (const Run& r : chunk->runs)
      if (r.visible) out.append(text_, r.content, r.bytes);
  return out;
}

std::vector<Value> SeqState::values() const {
  std::vector<Value> out;
  out.reserve(visible_);
  for (const auto& chunk : chunks_) {
    for (const Run& r : chunk->runs) {
      if (!r.visible) continue;
      if (type_ == ContainerType::movable_list) {
        out.push_back(values_[elements_.at(r.element).value]);
      } else {
        for (std::uint32_t k = 0; k < r.len; ++k) out.push_back(values_[r.content + k]);
      }
    }
  }
  return out;
}

const Value* SeqState::value_at(std::size_t pos) const {
  if (pos >= visible_ || type_ == ContainerType::text) return nullptr;
  auto [at, off] = locate(pos);
  const Run& r = run_at(at);
  if (type_ == ContainerType::movable_list) return &values_[elements_.at(r.element).value];
  return &values_[r.content + off];
}

std::size_t SeqState::memory_estimate() const noexcept {
  std::size_t n = text_.capacity() + chunks_.capacity() * sizeof(void*);
  for (const auto& chunk : chunks_) n += sizeof(Chunk) + chunk->runs.capacity() * sizeof(Run);
  for (const auto& v : values_) n += value_memory(v);
  n += elements_.size() * (sizeof(std::pair<const OpId, Element>) + 2 * sizeof(void*));
  if (index_)
    for (const auto& [peer, runs] : *index_) n += 64 + runs.size() * 64;
  return n;
}

}  // namespace tessarin::crdt
