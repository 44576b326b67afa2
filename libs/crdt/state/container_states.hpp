// The current state of every container of a document, built by applying
// operations in causal order. Owned by its document; one task at a time.
#pragma once

#include <unordered_map>
#include <variant>

#include "crdt/change.hpp"
#include "crdt/state/map_state.hpp"
#include "crdt/state/seq_state.hpp"

namespace tessarin::crdt {

class ContainerStates {
public:
  // Applies `op`, whose first atom is (peer, op.counter) at `lamport`.
  void apply(const Op& op, PeerId peer, Lamport lamport);

  // Roots always exist; children once the operation creating them applied.
  bool exists(const ContainerId& id) const { return id.root || states_.contains(id); }
  const MapState* map(const ContainerId& id) const;
  const SeqState* seq(const ContainerId& id) const;
  // The container's state, created empty when missing.
  MapState& map_mut(const ContainerId& id);
  SeqState& seq_mut(const ContainerId& id);

  Value deep_value(const ContainerId& id) const;
  // Every root with content, by name.
  ValueMap deep_roots() const;

  void clear() { states_.clear(); }
  // Makes room for `containers` states at once (a rebuild knows how many).
  void reserve(std::size_t containers) { states_.reserve(containers); }
  std::size_t memory_estimate() const;

private:
  Value deep(const ContainerId& id, int depth) const;
  void ensure_child(const Value& value);

  std::unordered_map<ContainerId, std::variant<MapState, SeqState>, ContainerIdHash> states_;
};

}  // namespace tessarin::crdt
