// The current state of every container of a document, built by applying
// stored operations in causal order. Containers are the history's container
// numbers; map entries and sequence runs point at values and text in the
// history instead of holding copies. Owned by its document; one task at a
// time.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/block_array.hpp"
#include "crdt/oplog.hpp"
#include "crdt/state/seq_state.hpp"

namespace tessarin::crdt {

class ContainerStates {
public:
  explicit ContainerStates(const Oplog& log) : log_(log) {}
  // Slots point into seqs_.
  ContainerStates(const ContainerStates&) = delete;
  ContainerStates& operator=(const ContainerStates&) = delete;

  // Applies stored op `op` of peer number `peer`, whose first atom is at
  // `lamport`.
  void apply(std::uint32_t peer, const StoredOp& op, Lamport lamport);

  // Roots always exist; children once an operation on them or creating
  // them applied.
  bool exists(const ContainerId& id) const;
  // The container's state; empty when it has none yet.
  const SeqState* seq(const ContainerId& id) const;
  // A map's value under `key`, if set.
  std::optional<Value> get(const ContainerId& map, std::string_view key) const;
  // The write `key` of `map` holds, read from the state alone (no value is
  // read from the history); none when the key was never written.
  std::optional<KeyStamp> stamp(const ContainerId& map, std::string_view key) const;
  // Keys set in a map.
  std::size_t map_size(const ContainerId& map) const;

  Value deep_value(const ContainerId& id) const;
  // Every root with content, by name.
  ValueMap deep_roots() const;

  void clear();
  std::size_t memory_estimate() const;

private:
  enum : std::uint8_t { kDeleted = 0, kValue = 1, kChild = 2 };
  // The winning write of one key of one map, by (Lamport, peer). A chat
  // holds tens of thousands, so key and peer numbers take 16 and 14 bits;
  // the rare larger ones are kept in wide_ and the fields say kWide.
  struct Entry {
    std::uint16_t key = 0;
    std::uint16_t peer : 14 = 0;
    std::uint16_t tag : 2 = kDeleted;
    Lamport lamport = 0;
    // kValue: offset of the value in the peer's stored ops; kChild: the
    // child's container number; kDeleted: nothing.
    std::uint32_t value = 0;
    std::uint32_t next = no_index;  // the map's next entry
  };
  static_assert(sizeof(Entry) == 16);
  struct Slot {
    // Maps: the first entry; sequences: the state's index in seqs_.
    std::uint32_t head = no_index;
    std::uint32_t size : 31 = 0;  // maps: entries
    std::uint32_t made : 1 = 0;
  };

  static constexpr std::uint16_t wide_key = 0xFFFF;
  static constexpr std::uint16_t wide_peer = 0x3FFF;
  struct Wide {
    std::uint32_t key = 0;
    std::uint32_t peer = 0;
  };
  std::uint32_t key_of(std::uint32_t e) const;
  std::uint32_t peer_of(std::uint32_t e) const;
  void set_key_peer(std::uint32_t e, std::uint32_t key, std::uint32_t peer);

  Slot* slot(std::uint32_t container);
  const Slot* slot_of(const ContainerId& id) const;
  SeqState& seq_mut(std::uint32_t container);
  void ensure_child(std::uint32_t container);
  std::uint32_t find_entry(std::uint32_t container, const Slot& s, std::uint32_t key) const;
  void map_write(std::uint32_t container, std::uint32_t key, std::uint32_t peer, Lamport lamport, std::uint8_t tag,
                 std::uint32_t value);
  Value deep(std::uint32_t container, int depth) const;

  const Oplog& log_;
  std::vector<Slot, MappedAllocator<Slot>> slots_;
  // A long chat has thousands of small texts and lists and tens of
  // thousands of map entries; both live in blocks and never move.
  BlockArray<SeqState> seqs_;
  BlockArray<Entry> entries_;
  std::unordered_map<std::uint32_t, Wide> wide_;  // by entry
  // Maps with many keys get an index by key number.
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, std::uint32_t>> big_maps_;
};

}  // namespace tessarin::crdt
