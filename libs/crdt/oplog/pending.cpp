// Changes held until their causal history arrives, and the memory the
// history takes.
#include "crdt/oplog.hpp"

#include <type_traits>

#include "base/log/log.hpp"
#include "crdt/oplog/stored_form.hpp"

namespace tessarin::crdt {

// Changes that cannot apply yet wait in pending_, grouped by peer and keyed by their first
// counter. take_ready compares them with version_, resolves compact text appends, tests can_apply
// and hands out one change per call, so a change it returns must be applied before the next call
// can see what that unblocked. The memory estimate adds the held changes to the logs and lookup
// tables.
constexpr std::string_view log_target = "crdt";

namespace {
using namespace codec;
using namespace stored_form;
}  // namespace

void Oplog::hold(Change change) {
  auto& held = pending_[change.peer];
  // try_emplace leaves its argument unmoved when the key is taken, so `change` is still whole on
  // the next line. There the longer of two changes with the same start wins.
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
      // On success resolve fills in the Lamport time and container and clears `unresolved`, so
      // can_apply below can accept the change. On failure the entry is dropped, or it would block
      // its peer's later changes.
      if (auto ok = resolve(held.begin()->second); ok) break;
      LOG_WARN(log_target, "dropping a held compact text append that does not continue text",
               {"peer", held.begin()->second.peer},
               {"counter", static_cast<std::int64_t>(held.begin()->first)});
      held.erase(held.begin());
    }
    if (!held.empty()) {
      Change& first = held.begin()->second;
      if (can_apply(first)) {
        // can_apply has ruled out a start past `known`, so the change begins at it or overlaps it.
        // With 10 atoms known, a held change over 7 to 12 is cut to 10 to 12.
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
      // Clips off atoms that are already known; a change wholly known can still sit here until
      // take_ready discards it.
      Counter a = std::max(counter, known), b = change.end();
      if (a >= b) continue;
      // Touching or overlapping spans merge. With 5 known, changes over 3 to 8 and 8 to 10 give
      // one span at 5 of length 5; the max keeps a shorter change inside the last span from
      // shrinking it.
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
    // Strings of up to 15 bytes are taken to fit inside the string object, which sizeof has
    // already counted.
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
  constexpr std::size_t block_size = 16;
  std::size_t n = sizeof(*this) + version_.entries().size() * sizeof(VersionVector::Entry);
  n += logs_.capacity() * sizeof(PeerLog) + peer_numbers_.size() * (sizeof(std::pair<PeerId, std::uint32_t>) + 32);
  for (const PeerLog& log : logs_) {
    // The five block headers stand for the log's changes, deps, ops, text and marks.
    n += log.changes.capacity() * sizeof(ChangeRecord) + log.deps.capacity() * sizeof(OpId) + log.ops.memory() + log.text.memory() +
         log.marks.capacity() * sizeof(std::pair<Counter, std::uint32_t>) + 5 * block_size;
  }
  n += containers_.capacity() * sizeof(ContainerRecord) + container_slots_.capacity() * sizeof(std::uint32_t);
  for (const auto& name : root_names_) n += sizeof(std::string) + (name.size() > 15 ? name.capacity() + block_size : 0);
  for (const auto& key : keys_) n += 2 * (sizeof(std::string) + (key.size() > 15 ? key.capacity() + block_size : 0)) + 32;
  n += covered_.size() * 32;
  for (const auto& [peer, held] : pending_)
    for (const auto& [counter, c] : held) n += 64 + change_memory(c);
  return n;
}

}  // namespace tessarin::crdt
