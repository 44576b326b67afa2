// Reading a blob body straight into stored form: the tables and the
// changes' framing. The ops are read in load_ops.cpp.
#include "crdt/oplog.hpp"

#include <algorithm>

#include "crdt/oplog/body_load.hpp"
#include "crdt/oplog/stored_form.hpp"

namespace tessarin::crdt {

namespace {
using namespace codec;
using namespace stored_form;
}  // namespace

bool Oplog::load(std::span<const std::uint8_t> body) {
  BodyLoad in(*this, body);
  in.read_peer_table();
  return in.read_container_table() && in.read_changes() && in.finish();
}

void BodyLoad::read_peer_table() {
  peers_.resize(r_.count(8));
  for (PeerId& p : peers_) p = r_.fixed64();
}

bool BodyLoad::read_container_table() {
  containers_.resize(r_.count(2));
  // Ops name (and so number) every container the blob lists.
  log_.reserve_containers(containers_.size());
  for (Named& c : containers_) {
    std::uint8_t head = r_.byte();
    c.type = static_cast<ContainerType>(head & 0x7F);
    if ((head & 0x7F) > static_cast<std::uint8_t>(ContainerType::movable_list)) return false;
    c.root = (head & 0x80) != 0;
    if (c.root) {
      c.name = r_.str();
    } else {
      c.creator.peer = peer();
      c.creator.counter = counter();
    }
  }
  return !bad_ && r_.ok();
}

bool BodyLoad::read_changes() {
  std::size_t n_changes = r_.count(4);
  for (std::size_t ci = 0; ci < n_changes; ++ci)
    if (!read_change()) return false;
  return true;
}

bool BodyLoad::read_change() {
  const auto n_ops = read_change_header();
  if (!n_ops) return false;
  open_change_record();
  next_ = first_;
  for (std::size_t i = 0; i < *n_ops; ++i)
    if (!read_op(i)) return false;
  if (static_cast<std::int64_t>(lamport_) + (next_ - first_) > max_lamport) return false;
  close_change();
  return true;
}

std::optional<std::size_t> BodyLoad::read_change_header() {
  peer_ = peer();
  first_ = counter();
  std::int64_t lamport_delta = r_.svarint();
  if (bad_ || !r_.ok() || lamport_delta < -static_cast<std::int64_t>(first_) || lamport_delta > max_lamport - first_)
    return std::nullopt;
  lamport_ = static_cast<Lamport>(first_ + lamport_delta);
  // Only a change that starts where its peer's history ends and follows
  // everything it names applies as read; anything else (overlaps, changes
  // out of causal order) takes the general path.
  if (first_ != log_.version_.get(peer_)) return std::nullopt;
  if (first_ > 0 && !later(OpId{peer_, first_ - 1}, lamport_)) return std::nullopt;
  deps_.resize(r_.count(2));
  for (OpId& d : deps_) {
    d.peer = peer();
    d.counter = counter();
    if (bad_ || !log_.version_.contains(d) || !later(d, lamport_)) return std::nullopt;
  }
  std::size_t n_ops = r_.count(2);
  if (!r_.ok() || n_ops == 0) return std::nullopt;
  return n_ops;
}

void BodyLoad::open_change_record() {
  log_peer_ = log_.peer_index(peer_);
  auto& logs = log_.logs_;
  // A change that continues its peer's last one joins it, and its first
  // op may extend that change's last insert. (Numbering while reading ops
  // may add logs, so a log is looked up again after it.)
  const std::vector<ChangeRecord>& before = logs[log_peer_].changes;
  joins_ = !before.empty() && before.back().end() == first_ &&
           before.back().lamport + static_cast<Lamport>(before.back().atoms) == lamport_ && deps_.empty();
  if (!joins_) {
    PeerLog& log = logs[log_peer_];
    ChangeRecord rec;
    rec.counter = first_;
    rec.lamport = lamport_;
    rec.ops = static_cast<std::uint32_t>(log.ops.size());
    rec.deps = static_cast<std::uint32_t>(log.deps.size());
    rec.n_deps = static_cast<std::uint32_t>(deps_.size());
    log.deps.insert(log.deps.end(), deps_.begin(), deps_.end());
    log.changes.push_back(rec);
  }
}

void BodyLoad::close_change() {
  for (OpId d : deps_) {
    if (d.peer == peer_) continue;
    auto [it, added] = log_.covered_.try_emplace(d.peer, d.counter);
    if (!added) it->second = std::max(it->second, d.counter);
  }
  log_.version_.extend(peer_, next_);
  ++log_.version_changes_;
  log_.next_lamport_ = std::max(log_.next_lamport_, lamport_ + static_cast<Lamport>(next_ - first_));
}

bool BodyLoad::finish() {
  if (bad_ || !r_.ok() || !r_.at_end()) return false;
  for (PeerLog& log : log_.logs_) {
    log_.freeze_settled(log);
    log.ops.shrink();
    log.text.shrink();
  }
  return true;
}

}  // namespace tessarin::crdt
