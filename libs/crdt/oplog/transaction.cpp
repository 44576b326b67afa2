// The open transaction: ops staged at the end of a peer's log until they
// are committed as a change or dropped, and the compression of settled
// history.
#include "crdt/oplog.hpp"

#include "crdt/oplog/stored_form.hpp"

namespace tessarin::crdt {

namespace {
using namespace codec;
using namespace stored_form;
}  // namespace

bool Oplog::continues_last(PeerId peer, Counter counter, Lamport lamport) const {
  auto p = find_peer(peer);
  if (!p || logs_[*p].changes.empty()) return false;
  const ChangeRecord& last = logs_[*p].changes.back();
  return last.end() == counter && last.lamport + static_cast<Lamport>(last.atoms) == lamport;
}

void Oplog::begin_stage(std::uint32_t peer, bool joins) {
  const PeerLog& log = logs_[peer];
  stage_ = Stage{true, joins, peer, log.ops.size(), log.text.size(), log.marks.size(), log.since_mark, log.last_op,
                 0, 0, no_index, {}};
}

StoredOp Oplog::stage_op(const Op& op, bool join_text) {
  PeerLog& log = logs_[stage_.peer];
  bool first = stage_.staged++ == 0;
  bool is_text = std::holds_alternative<TextInsertOp>(op.content);
  bool may_join = first ? stage_.joins : join_text && is_text;
  // An extension of the last committed op is undone by restoring its bytes.
  if (may_join && log.last_op != no_index && log.last_op < stage_.ops && stage_.saved_at == no_index) {
    stage_.saved_at = log.last_op;
    const std::uint8_t* last = log.ops.at(log.last_op);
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
    rec.ops = static_cast<std::uint32_t>(stage_.ops);
    rec.n_ops = stage_.n_ops;
    rec.deps = static_cast<std::uint32_t>(log.deps.size());
    rec.n_deps = static_cast<std::uint32_t>(change.deps.size());
    log.deps.insert(log.deps.end(), change.deps.begin(), change.deps.end());
    log.changes.push_back(rec);
  }
  stage_ = Stage{};
  freeze_settled(log);
}

void Oplog::freeze_settled_now(PeerLog& log) {
  if (stage_.open) return;
  constexpr std::size_t block = HistoryBuffer::block_bytes;
  // Each buffer's cuts are gathered first, so its tail moves once however
  // many blocks a freeze makes (a loaded snapshot makes hundreds).
  std::vector<std::size_t> cuts;
  const std::size_t text_blocks = HistoryBuffer::settled_blocks(log.text.tail_size());
  for (std::size_t k = 1; k <= text_blocks; ++k) cuts.push_back(log.text.frozen() + k * block);
  if (!cuts.empty()) log.text.freeze(cuts);
  cuts.clear();
  // Ops are cut where one starts (a mark), never after the last op, which
  // the next commit may extend.
  for (std::size_t from = log.ops.frozen(); log.ops.size() - from >= freeze_at && log.last_op != no_index;) {
    auto by_offset = [](std::uint32_t o, const std::pair<Counter, std::uint32_t>& m) { return o < m.second; };
    auto past = std::upper_bound(log.marks.begin(), log.marks.end(), static_cast<std::uint32_t>(from + block),
                                 by_offset);
    std::size_t cut = past == log.marks.begin() ? 0 : std::prev(past)->second;
    // No op starts inside the block's span: the first that starts after.
    if (cut <= from) cut = past == log.marks.end() ? log.last_op : past->second;
    cut = std::min<std::size_t>(cut, log.last_op);
    if (cut <= from) break;
    cuts.push_back(cut);
    from = cut;
  }
  if (!cuts.empty()) log.ops.freeze(cuts);
}

void Oplog::drop_staged() {
  if (!stage_.open) return;
  PeerLog& log = logs_[stage_.peer];
  log.ops.truncate(stage_.ops);
  log.text.truncate(stage_.text);
  log.marks.resize(stage_.marks);
  log.since_mark = stage_.since_mark;
  log.last_op = stage_.last_op;
  if (stage_.saved_at != no_index) std::copy(stage_.saved.begin(), stage_.saved.end(), log.ops.tail_at(stage_.saved_at));
  stage_ = Stage{};
}

}  // namespace tessarin::crdt
