/*
 * Folds stored ops into per-container state and reads that state back as values. apply sends each
 * op either to map_write, which keeps one winning entry per key in a linked chain, or to the
 * container's SeqState, created on first use. Both are reached through slots_, indexed by the
 * history's container number, where a slot's head means an entry for maps and a sequence index
 * otherwise. Entries hold offsets or container numbers, so readers such as get and deep go back to
 * the log for the contents, and the log must outlive this state.
 */
#include "crdt/state/container_states.hpp"

#include <algorithm>
#include <tuple>

#include "base/log/log.hpp"
#include "crdt/codec/body_writer.hpp"

namespace tessarin::crdt {

constexpr std::string_view log_target = "crdt";

namespace {
// Deeper nesting than any real document; only a hostile history reaches it,
// and it must not exhaust the stack.
constexpr int max_deep_value_depth = 200;
// A map with more keys than this is searched through an index.
constexpr std::uint32_t small_map = 24;
}  // namespace

std::uint32_t ContainerStates::key_of(std::uint32_t e) const {
  const Entry& entry = entries_[e];
  return entry.key == wide_key ? wide_.at(e).key : entry.key;
}

std::uint32_t ContainerStates::peer_of(std::uint32_t e) const {
  const Entry& entry = entries_[e];
  return entry.peer == wide_peer ? wide_.at(e).peer : entry.peer;
}

// Stores both numbers, spilling to wide_ when either does not fit. Key 70000 with peer 3 leaves
// 65535 and 3 in the entry and the full pair in wide_. A number equal to the marker itself also
// counts as wide, so a marker in a field means there is a wide_ row.
void ContainerStates::set_key_peer(std::uint32_t e, std::uint32_t key, std::uint32_t peer) {
  Entry& entry = entries_[e];
  // Read before the fields are overwritten: a wide peer replaced by a small one must drop its row.
  const bool was_wide = entry.key == wide_key || entry.peer == wide_peer;
  const bool wide = key >= wide_key || peer >= wide_peer;
  entry.key = static_cast<std::uint16_t>(std::min<std::uint32_t>(key, wide_key));
  entry.peer = static_cast<std::uint16_t>(std::min<std::uint32_t>(peer, wide_peer)) & wide_peer;
  if (wide)
    wide_[e] = Wide{key, peer};
  else if (was_wide)
    wide_.erase(e);
}

// Makes room for every container the log has numbered, not just this one, so having a slot does
// not mean having been written; `made` tells that. The pointer is valid only until slots_ next
// grows.
ContainerStates::Slot* ContainerStates::slot(std::uint32_t container) {
  if (container >= slots_.size()) {
    // Grown by a quarter: every container of a long chat has a slot.
    std::size_t want = std::max<std::size_t>(container + 1, log_.container_count());
    if (want > slots_.capacity()) slots_.reserve(std::max(want, slots_.size() + slots_.size() / 4 + 16));
    slots_.resize(want);
  }
  return &slots_[container];
}

const ContainerStates::Slot* ContainerStates::slot_of(const ContainerId& id) const {
  auto n = log_.find_container(id);
  if (!n || *n >= slots_.size()) return nullptr;
  return &slots_[*n];
}

bool ContainerStates::exists(const ContainerId& id) const {
  if (id.root) return true;
  const Slot* s = slot_of(id);
  return s && s->made != 0;
}

const SeqState* ContainerStates::seq(const ContainerId& id) const {
  const Slot* s = slot_of(id);
  // A map's head is an entry number and must not index seqs_.
  return s && id.type != ContainerType::map && s->head != no_index ? &seqs_[s->head] : nullptr;
}

// Only for containers that are not maps, since it treats head as an index into seqs_.
SeqState& ContainerStates::seq_mut(std::uint32_t container) {
  Slot* s = slot(container);
  s->made = 1;
  if (s->head == no_index) {
    s->head = static_cast<std::uint32_t>(seqs_.size());
    seqs_.emplace_back(log_.container_type(container));
  }
  return seqs_[s->head];
}

void ContainerStates::ensure_child(std::uint32_t container) {
  if (log_.container_type(container) == ContainerType::map)
    slot(container)->made = 1;
  else
    seq_mut(container);
}

std::uint32_t ContainerStates::find_entry(std::uint32_t container, const Slot& s, std::uint32_t key) const {
  // The index exists from the moment map_write passes small_map. Size never shrinks, because
  // deleted keys keep their entries, so at() finds it.
  if (s.size > small_map) {
    const auto& index = big_maps_.at(container);
    auto it = index.find(key);
    return it == index.end() ? no_index : it->second;
  }
  for (std::uint32_t e = s.head; e != no_index; e = entries_[e].next)
    if (key_of(e) == key) return e;
  return no_index;
}

void ContainerStates::map_write(std::uint32_t container, std::uint32_t key, std::uint32_t peer, Lamport lamport,
                                std::uint8_t tag, std::uint32_t value) {
  Slot& s = *slot(container);
  s.made = 1;
  if (std::uint32_t e = find_entry(container, s, key); e != no_index) {
    Entry& entry = entries_[e];
    // The higher lamport wins, and ties go to the greater peer id. Ids are compared rather than
    // peer numbers, which depend on the order this document met the peers. Equality also returns,
    // so applying the same write twice changes nothing.
    if (std::tuple(lamport, log_.peer_at(peer)) <= std::tuple(entry.lamport, log_.peer_at(peer_of(e)))) return;
    set_key_peer(e, key, peer);
    entry.lamport = lamport;
    entry.value = value;
    entry.tag = tag;
    return;
  }
  auto e = static_cast<std::uint32_t>(entries_.size());
  Entry& entry = entries_.emplace_back();
  entry.tag = tag;
  entry.lamport = lamport;
  entry.value = value;
  entry.next = s.head;
  set_key_peer(e, key, peer);
  s.head = e;
  ++s.size;
  // The 25th key indexes the whole chain, the new entry included, so key, head and size must be
  // set by now; later keys are added one at a time.
  if (s.size == small_map + 1) {
    auto& index = big_maps_[container];
    for (std::uint32_t i = s.head; i != no_index; i = entries_[i].next) index.emplace(key_of(i), i);
  } else if (s.size > small_map + 1) {
    big_maps_[container].emplace(key, e);
  }
}

void ContainerStates::apply(std::uint32_t peer, const StoredOp& op, Lamport lamport) {
  PeerId id = log_.peer_at(peer);
  auto child = [&](Counter counter, ContainerType type) {
    auto n = log_.find_container(ContainerId::child_of(OpId{id, counter}, type));
    return n ? *n : no_index;
  };
  switch (op.kind) {
    case codec::kMapSet: {
      // A child is written as its tag and type.
      const std::uint8_t* v = log_.log(peer).ops.at(op.value);
      if (v[0] == codec::kChild) {
        // A child container is identified by the op that created it, so its id is this op's peer
        // and counter.
        std::uint32_t c = child(op.counter, static_cast<ContainerType>(v[1]));
        if (c != no_index) {
          ensure_child(c);
          map_write(op.container, op.key, peer, lamport, kChild, c);
          return;
        }
      }
      map_write(op.container, op.key, peer, lamport, kValue, op.value);
      return;
    }
    case codec::kMapDelete:
      // The deletion stays as an entry with its stamp, so an older set that arrives later still
      // loses to it.
      map_write(op.container, op.key, peer, lamport, kDeleted, 0);
      return;
    case codec::kListInsert: {
      std::uint32_t at = op.value;
      const auto& ops = log_.log(peer).ops;
      // Values lie back to back with varying lengths, so the offset advances by each one's size.
      // The k-th value owns counter op.counter + k: in an insert at 10, a child in third place has
      // counter 12.
      for (Counter k = 0; k < op.atoms; ++k) {
        const std::uint8_t* v = ops.at(at);
        if (v[0] == codec::kChild)
          if (std::uint32_t c = child(op.counter + k, static_cast<ContainerType>(v[1])); c != no_index) ensure_child(c);
        at += log_.values_bytes(peer, at, 1);
      }
      seq_mut(op.container)
          .insert_values(log_, peer, op.counter, lamport, op.origin, op.value, static_cast<std::uint32_t>(op.atoms));
      return;
    }
    case codec::kTextInsert:
      seq_mut(op.container)
          .insert_text(log_, peer, op.counter, lamport, op.origin, op.text, op.bytes,
                       static_cast<std::uint32_t>(op.atoms));
      return;
    case codec::kDelete: {
      SeqState& seq = seq_mut(op.container);
      Op wide = log_.to_op(peer, op);
      for (const auto& span : std::get<DeleteOp>(wide.content).spans) seq.remove(log_, span);
      return;
    }
    case codec::kMove:
      seq_mut(op.container).move(log_, peer, op.counter, lamport, op.element, op.origin);
      return;
    default:
      seq_mut(op.container).set(log_, peer, op.counter, lamport, op.element, op.value);
      return;
  }
}

std::optional<Value> ContainerStates::get(const ContainerId& map, std::string_view key) const {
  auto n = log_.find_container(map);
  auto k = log_.find_key(key);
  if (!n || !k || *n >= slots_.size()) return std::nullopt;
  std::uint32_t e = find_entry(*n, slots_[*n], *k);
  // A deleted key reads as unset here, while stamp still reports its entry.
  if (e == no_index || entries_[e].tag == kDeleted) return std::nullopt;
  if (entries_[e].tag == kChild) return Value(log_.container_at(entries_[e].value));
  // The offset is into the log of the peer whose write won.
  return log_.value_at(peer_of(e), entries_[e].value, OpId{});
}

std::optional<KeyStamp> ContainerStates::stamp(const ContainerId& map, std::string_view key) const {
  auto n = log_.find_container(map);
  auto k = log_.find_key(key);
  if (!n || !k || *n >= slots_.size()) return std::nullopt;
  std::uint32_t e = find_entry(*n, slots_[*n], *k);
  if (e == no_index) return std::nullopt;
  return KeyStamp{entries_[e].lamport, log_.peer_at(peer_of(e)), entries_[e].tag == kDeleted};
}

std::size_t ContainerStates::map_size(const ContainerId& map) const {
  auto n = log_.find_container(map);
  if (!n || *n >= slots_.size()) return 0;
  std::size_t size = 0;
  // Slot::size cannot be returned, as it counts deleted keys too: 30 entries with 5 deleted give
  // 25.
  for (std::uint32_t e = slots_[*n].head; e != no_index; e = entries_[e].next) size += entries_[e].tag != kDeleted;
  return size;
}

Value ContainerStates::deep(std::uint32_t container, int depth) const {
  // The outermost container has depth 0, so depth 200 is still expanded and 201 becomes null.
  if (depth > max_deep_value_depth) {
    LOG_WARN(log_target, "container nesting too deep; shown as null", {"container", log_.container_at(container).to_string()});
    return Value();
  }
  auto resolve = [&](const Value& v) -> Value {
    // An id the history has no number for stays in the result as an id.
    if (auto* child = v.get_if<ContainerId>())
      if (auto n = log_.find_container(*child)) return deep(*n, depth + 1);
    return v;
  };
  const Slot* s = container < slots_.size() ? &slots_[container] : nullptr;
  ContainerType type = log_.container_type(container);
  if (type == ContainerType::map) {
    ValueMap out;
    if (s) {
      for (std::uint32_t e = s->head; e != no_index; e = entries_[e].next) {
        const Entry& entry = entries_[e];
        if (entries_[e].tag == kDeleted) continue;
        // A child entry already holds the container number, so no id lookup is needed.
        Value v = entries_[e].tag == kChild ? deep(entry.value, depth + 1) : log_.value_at(peer_of(e), entry.value, OpId{});
        out.emplace(std::string(log_.key_at(key_of(e))), std::move(v));
      }
    }
    return Value(std::move(out));
  }
  const SeqState* seq = s && s->head != no_index ? &seqs_[s->head] : nullptr;
  if (type == ContainerType::text) return Value(seq ? seq->text(log_) : std::string());
  ValueList out;
  if (seq) {
    for (auto& v : seq->values(log_)) out.push_back(resolve(v));
  }
  return Value(std::move(out));
}

Value ContainerStates::deep_value(const ContainerId& id) const {
  if (auto n = log_.find_container(id)) return deep(*n, 0);
  // A root nothing was written to yet.
  if (id.type == ContainerType::map) return Value(ValueMap{});
  if (id.type == ContainerType::text) return Value(std::string());
  return Value(ValueList{});
}

ValueMap ContainerStates::deep_roots() const {
  std::vector<std::pair<ContainerId, std::uint32_t>> roots;
  for (std::uint32_t n = 0; n < slots_.size(); ++n) {
    // Slots are also made for containers that were only numbered; those are left out.
    if (!slots_[n].made) continue;
    ContainerId id = log_.container_at(n);
    if (id.root) roots.emplace_back(std::move(id), n);
  }
  std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ValueMap out;
  // Roots of different types can share a name, and the last one in sorted order is kept. Sorting
  // makes that choice independent of container numbering.
  for (const auto& [id, n] : roots) out.insert_or_assign(id.name, deep(n, 0));
  return out;
}

// Everything goes together, because slots, wide_ and big_maps_ refer to entries and sequences by
// number. The log is untouched, so its ops can be applied again.
void ContainerStates::clear() {
  slots_.clear();
  seqs_.clear();
  entries_.clear();
  wide_.clear();
  big_maps_.clear();
}

std::size_t ContainerStates::memory_estimate() const {
  std::size_t n = sizeof(*this) + slots_.capacity() * sizeof(Slot) + entries_.memory() + seqs_.memory();
  // Visits every sequence, so the cost grows with their number.
  for (std::size_t i = 0; i < seqs_.size(); ++i) n += seqs_[i].memory_estimate();
  for (const auto& [c, index] : big_maps_) n += 64 + index.size() * 32;
  n += wide_.size() * 32;
  return n;
}

}  // namespace tessarin::crdt
