// Finding atoms in the history, resolving text appends and the rules that
// let a change apply: its history known and its Lamport times later than
// what it follows.
#include "crdt/oplog.hpp"

#include <limits>
#include <type_traits>

#include "crdt/oplog/stored_form.hpp"

namespace tessarin::crdt {

namespace {
using namespace codec;
using namespace stored_form;
}  // namespace

const ChangeRecord* Oplog::record_holding(const PeerLog& log, Counter counter) const {
  auto it = std::upper_bound(log.changes.begin(), log.changes.end(), counter,
                             [](Counter c, const ChangeRecord& r) { return c < r.counter; });
  if (it == log.changes.begin()) return nullptr;
  --it;
  return counter < it->end() ? &*it : nullptr;
}

StoredOp Oplog::first_op_from(std::uint32_t peer, const ChangeRecord& rec, Counter counter) const {
  const PeerLog& log = logs_[peer];
  std::uint32_t at = rec.ops;
  Counter c = rec.counter;
  // The latest mark at or before `counter` inside this change.
  auto mark = std::upper_bound(log.marks.begin(), log.marks.end(), counter,
                               [](Counter x, const auto& m) { return x < m.first; });
  if (mark != log.marks.begin()) {
    --mark;
    if (mark->first >= rec.counter && mark->second >= rec.ops) at = mark->second, c = mark->first;
  }
  for (;;) {
    StoredOp op = read_op(peer, at, c);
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
  return rec->lamport + static_cast<Lamport>(id.counter - rec->counter);
}

Result<void> Oplog::resolve(Change& change) const {
  if (!change.unresolved) return {};
  OpId prev{change.peer, change.counter - 1};
  std::optional<StoredOp> op;
  if (change.counter > 0) op = op_holding(prev);
  if (!op) return fail("a compact text append follows an atom this document does not have");
  if (op->kind != kTextInsert) return fail("a compact text append follows an atom that is not text");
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
    const PeerLog& log = logs_[*find_peer(id.peer)];
    for (const auto& c : log.changes)
      if (c.end() > from && c.counter <= id.counter)
        todo.insert(todo.end(), log.deps.begin() + c.deps, log.deps.begin() + c.deps + c.n_deps);
    out.set(id.peer, id.counter + 1);
  }
  return out;
}

}  // namespace tessarin::crdt
