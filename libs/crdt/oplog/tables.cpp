// The history's tables: peers, map keys and containers, each numbered once
// per document so a stored op names them with a varint.
#include "crdt/oplog.hpp"

#include "crdt/oplog/stored_form.hpp"

namespace tessarin::crdt {

namespace {
using namespace codec;
using namespace stored_form;
}  // namespace

std::uint32_t Oplog::add_peer_index(PeerId peer) {
  if (auto p = find_peer(peer)) return *p;
  // A peer's number is its position in logs_, so it is taken before the push. The map is filled
  // from the first peer on, even while find_peer only scans, because lookups switch to it once
  // logs_ outgrows scan_peers.
  auto [it, added] = peer_numbers_.try_emplace(peer, static_cast<std::uint32_t>(logs_.size()));
  if (added) logs_.push_back(PeerLog{peer, {}, {}, {}, {}, {}, 0, no_index});
  return it->second;
}

std::optional<std::uint32_t> Oplog::find_peer(PeerId peer) const {
  // Most documents have a handful of peers, and every op names one or two:
  // a scan beats hashing until there are more.
  if (logs_.size() <= scan_peers) {
    for (std::uint32_t i = 0; i < logs_.size(); ++i)
      if (logs_[i].peer == peer) return i;
    return std::nullopt;
  }
  auto it = peer_numbers_.find(peer);
  if (it == peer_numbers_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t Oplog::key_index(std::string_view key) {
  if (auto k = find_key(key)) return *k;
  auto n = static_cast<std::uint32_t>(keys_.size());
  keys_.emplace_back(key);
  // Recorded even while find_key still scans, so the map already knows the earlier keys when keys_
  // grows past scan_keys.
  key_numbers_.emplace(keys_.back(), n);
  return n;
}

std::optional<std::uint32_t> Oplog::find_key(std::string_view key) const {
  // Documents use a few keys over and over; scan those without building a
  // string to hash.
  if (keys_.size() <= scan_keys) {
    for (std::uint32_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return std::nullopt;
  }
  auto it = key_numbers_.find(std::string(key));
  if (it == key_numbers_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t Oplog::container_hash(const ContainerRecord& r) const noexcept {
  // A root's ref numbers its name, so no string is hashed.
  std::uint64_t h = static_cast<std::uint64_t>(r.ref) << 32 | static_cast<std::uint32_t>(r.counter);
  // Equal hashes only lengthen a probe, since lookups compare whole records.
  h ^= static_cast<std::uint64_t>(r.type) << 61 | static_cast<std::uint64_t>(r.root) << 60;
  return h * 0x9E3779B97F4A7C15ULL;
}

// Translates an id into the form the table compares: for a root, ref is the name's position in
// root_names_ and counter stays 0; for a child, ref is the creator's peer number. An unknown name
// or peer gives none, and nothing is added here.
std::optional<Oplog::ContainerRecord> Oplog::record_of(const ContainerId& id) const {
  ContainerRecord r{0, 0, id.type, id.root};
  if (id.root) {
    auto it = std::find(root_names_.begin(), root_names_.end(), id.name);
    if (it == root_names_.end()) return std::nullopt;
    r.ref = static_cast<std::uint32_t>(it - root_names_.begin());
  } else {
    auto p = find_peer(id.creator.peer);
    if (!p) return std::nullopt;
    r.ref = *p;
    r.counter = id.creator.counter;
  }
  return r;
}

std::uint32_t Oplog::find_record(const ContainerRecord& r) const {
  // With no slots, size() - 1 would wrap around.
  if (container_slots_.empty()) return no_index;
  std::size_t mask = container_slots_.size() - 1;
  // Linear probing: a slot holds a container number plus one, so 0 marks a free slot and ends the
  // search. The mask needs a power-of-two size, and the loop needs a free slot to stop at, which
  // the half-full limit leaves.
  for (std::size_t i = container_hash(r) >> 20 & mask;; i = (i + 1) & mask) {
    std::uint32_t s = container_slots_[i];
    if (s == 0) return no_index;
    if (containers_[s - 1] == r) return s - 1;
  }
}

void Oplog::reserve_containers(std::size_t more) {
  make_room(containers_, more);
  if ((containers_.size() + more) * 2 > container_slots_.size()) grow_container_slots(containers_.size() + more);
}

void Oplog::grow_container_slots(std::size_t at_least) {
  // Starting from no slots with at_least = 100, the size goes 16, 32, 64, 128, 256 and stops at
  // the first that reaches 200.
  std::size_t size = std::max<std::size_t>(16, container_slots_.size() * 2);
  while (size < at_least * 2) size *= 2;
  decltype(container_slots_) slots(size, 0);
  std::size_t mask = slots.size() - 1;
  // A new mask changes the positions, so each container is placed again; the records are distinct,
  // so only a free slot is looked for.
  for (std::uint32_t n = 0; n < containers_.size(); ++n) {
    std::size_t i = container_hash(containers_[n]) >> 20 & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = n + 1;
  }
  container_slots_ = std::move(slots);
}

std::optional<std::uint32_t> Oplog::find_container(const ContainerId& id) const {
  auto r = record_of(id);
  if (!r) return std::nullopt;
  std::uint32_t n = find_record(*r);
  if (n == no_index) return std::nullopt;
  return n;
}

std::uint32_t Oplog::container_index(const ContainerId& id) {
  if (!id.root) return child_index(peer_index(id.creator.peer), id.creator.counter, id.type);
  return root_index(id.name, id.type);
}

std::uint32_t Oplog::root_index(std::string_view name, ContainerType type) {
  auto it = std::find(root_names_.begin(), root_names_.end(), name);
  if (it == root_names_.end()) {
    root_names_.emplace_back(name);
    // Adding a name may reallocate root_names_, so the iterator is taken afresh.
    it = root_names_.end() - 1;
  }
  return record_index(ContainerRecord{static_cast<std::uint32_t>(it - root_names_.begin()), 0, type, true});
}

std::uint32_t Oplog::record_index(const ContainerRecord& r) {
  // At most half full once `r` is in, so probes stay short; one probe finds
  // it or the slot it takes.
  if ((containers_.size() + 1) * 2 > container_slots_.size()) grow_container_slots();
  // Mask and position are computed only after any growth, which would make them stale. Sixteen
  // slots take eight containers; for the ninth, 18 > 16 doubles the table first.
  std::size_t mask = container_slots_.size() - 1;
  std::size_t i = container_hash(r) >> 20 & mask;
  for (; container_slots_[i] != 0; i = (i + 1) & mask)
    if (containers_[container_slots_[i] - 1] == r) return container_slots_[i] - 1;
  auto n = static_cast<std::uint32_t>(containers_.size());
  make_room(containers_, 1);
  containers_.push_back(r);
  container_slots_[i] = n + 1;
  return n;
}

// The reverse of record_of. `index` must be a number the table gave out; it is not range-checked.
ContainerId Oplog::container_at(std::uint32_t index) const {
  const ContainerRecord& r = containers_[index];
  if (r.root) return ContainerId::root_of(root_names_[r.ref], r.type);
  return ContainerId::child_of(OpId{logs_[r.ref].peer, r.counter}, r.type);
}

}  // namespace tessarin::crdt
