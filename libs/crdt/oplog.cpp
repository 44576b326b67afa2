#include "crdt/oplog.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/log/log.hpp"

namespace tessarin::crdt {

std::optional<Lamport> Oplog::lamport_of(OpId id) const {
  auto found = changes_.find(id.peer);
  if (found == changes_.end()) return std::nullopt;
  const auto& list = found->second;
  auto it = std::upper_bound(list.begin(), list.end(), id.counter,
                             [](Counter c, const Change& ch) { return c < ch.counter; });
  if (it == list.begin()) return std::nullopt;
  --it;
  if (id.counter >= it->end()) return std::nullopt;
  return it->lamport + static_cast<Lamport>(id.counter - it->counter);
}

Result<void> Oplog::resolve(Change& change) const {
  if (!change.unresolved) return {};
  OpId prev{change.peer, change.counter - 1};
  const Change* holder = nullptr;
  if (auto found = changes_.find(prev.peer); change.counter > 0 && found != changes_.end()) {
    const auto& list = found->second;
    auto it = std::upper_bound(list.begin(), list.end(), prev.counter,
                               [](Counter c, const Change& ch) { return c < ch.counter; });
    if (it != list.begin() && prev.counter < std::prev(it)->end()) holder = &*std::prev(it);
  }
  if (!holder) return fail("a compact text append follows an atom this document does not have");
  auto op = std::upper_bound(holder->ops.begin(), holder->ops.end(), prev.counter,
                             [](Counter c, const Op& o) { return c < o.counter; });
  --op;  // the holder's first op starts at its first counter
  if (!std::holds_alternative<TextInsertOp>(op->content))
    return fail("a compact text append follows an atom that is not text");
  Lamport lamport = holder->lamport + static_cast<Lamport>(prev.counter - holder->counter) + 1;
  if (static_cast<std::uint64_t>(lamport) + static_cast<std::uint64_t>(change.atoms()) >
      std::numeric_limits<Lamport>::max())
    return fail("a compact text append runs past the Lamport time range");
  change.lamport = lamport;
  change.ops.front().container = op->container;
  change.unresolved = false;
  return {};
}

bool Oplog::can_apply(const Change& change) const {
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
    if (out.contains(id)) continue;
    if (!version_.contains(id)) return fail("frontier names an operation this document does not have");
    // Everything of the peer up to the id, and what those changes depend on.
    Counter from = out.get(id.peer);
    const auto& list = changes_.at(id.peer);
    for (const auto& c : list)
      if (c.end() > from && c.counter <= id.counter) todo.insert(todo.end(), c.deps.begin(), c.deps.end());
    out.set(id.peer, id.counter + 1);
  }
  return out;
}

void Oplog::append(Change change) {
  for (OpId dep : change.deps) {
    if (dep.peer == change.peer) continue;
    auto [it, added] = covered_.try_emplace(dep.peer, dep.counter);
    if (!added) it->second = std::max(it->second, dep.counter);
  }
  version_.extend(change.peer, change.end());
  next_lamport_ = std::max(next_lamport_, change.lamport_end());
  auto& list = changes_[change.peer];
  if (!list.empty() && try_append_change(list.back(), std::move(change))) return;
  list.push_back(std::move(change));
}

namespace {
void sort_causally(std::vector<const Change*>& out) {
  // A change's Lamport time exceeds that of everything it depends on.
  std::sort(out.begin(), out.end(), [](const Change* a, const Change* b) {
    return std::tie(a->lamport, a->peer, a->counter) < std::tie(b->lamport, b->peer, b->counter);
  });
}
}  // namespace

std::vector<const Change*> Oplog::all() const {
  std::vector<const Change*> out;
  for (const auto& [peer, list] : changes_)
    for (const auto& c : list) out.push_back(&c);
  sort_causally(out);
  return out;
}

std::vector<const Change*> Oplog::since(const VersionVector& since, std::deque<Change>& storage) const {
  std::vector<const Change*> out;
  for (const auto& [peer, list] : changes_) {
    Counter from = since.get(peer);
    auto it =
        std::upper_bound(list.begin(), list.end(), from, [](Counter c, const Change& ch) { return c < ch.counter; });
    if (it != list.begin() && std::prev(it)->end() > from) --it;
    for (; it != list.end(); ++it) {
      if (it->counter >= from) {
        out.push_back(&*it);
      } else {
        storage.push_back(slice_change(*it, from, it->end()));
        out.push_back(&storage.back());
      }
    }
  }
  sort_causally(out);
  return out;
}

std::vector<Change> Oplog::range(PeerId peer, Counter from, Counter to) const {
  std::vector<Change> out;
  auto found = changes_.find(peer);
  if (found == changes_.end() || from >= to) return out;
  for (const auto& c : found->second)
    if (c.end() > from && c.counter < to) out.push_back(slice_change(c, from, to));
  return out;
}

void Oplog::hold(Change change) {
  auto& held = pending_[change.peer];
  auto [it, added] = held.try_emplace(change.counter, std::move(change));
  if (!added && change.end() > it->second.end()) it->second = std::move(change);
}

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

std::size_t change_memory(const Change& c) {
  std::size_t n = sizeof(Change) + c.deps.capacity() * sizeof(OpId) + c.ops.capacity() * sizeof(Op);
  for (const Op& op : c.ops) {
    if (!op.container.root) {
    } else if (op.container.name.size() > 15) {
      n += op.container.name.capacity();
    }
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
  std::size_t n = sizeof(*this) + version_.entries().size() * sizeof(VersionVector::Entry);
  for (const auto& [peer, list] : changes_) {
    n += 64 + list.capacity() * sizeof(Change);
    for (const auto& c : list) n += change_memory(c) - sizeof(Change);
  }
  for (const auto& [peer, held] : pending_)
    for (const auto& [counter, c] : held) n += 64 + change_memory(c);
  return n;
}

}  // namespace tessarin::crdt
