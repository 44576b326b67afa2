// The history of a document: every applied change per peer, the version
// vector it amounts to, and the changes held back until their causal
// history arrives. Owned by its document; one task at a time.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "crdt/change.hpp"
#include "crdt/version_vector.hpp"

namespace tessarin::crdt {

class Oplog {
public:
  const VersionVector& version() const noexcept { return version_; }
  // The ids no other known change depends on: the latest atom of each peer
  // whose latest atom nobody else has seen yet. Sorted by peer.
  std::vector<OpId> frontier() const;
  // The version a frontier stands for: its ids and everything they depend
  // on. An error when it names an id this history lacks.
  Result<VersionVector> version_of(std::span<const OpId> frontier) const;
  // The Lamport time of a known atom.
  std::optional<Lamport> lamport_of(OpId id) const;
  // Fills in an unresolved change (one read from a compact update) from the
  // atom before it, which must be known: its Lamport time plus one, and its
  // container, which must be a text the atom was inserted into.
  Result<void> resolve(Change& change) const;
  // Larger than every Lamport time applied so far.
  Lamport next_lamport() const noexcept { return next_lamport_; }

  // True when `change` starts where its peer's history ends, every id it
  // depends on or refers to is known, and its Lamport times exceed those of
  // the atoms it follows (what the merge order relies on).
  bool can_apply(const Change& change) const;
  // Records an applicable change, joining it to its peer's previous change
  // when it continues it.
  void append(Change change);

  // Every change in an order that respects causality.
  std::vector<const Change*> all() const;
  // The changes, or parts of changes, that `since` lacks, in causal order.
  // Slices are kept in `storage`.
  std::vector<const Change*> since(const VersionVector& since, std::deque<Change>& storage) const;
  // `peer`'s atoms [from, to), clipped to what is known.
  std::vector<Change> range(PeerId peer, Counter from, Counter to) const;

  // Holds a change whose history is missing.
  void hold(Change change);
  // Takes a held change that can now apply (its known prefix cut off), if
  // any; drops held changes that turned out to be known already, and
  // unresolved ones whose previous atom turns out not to be text.
  std::optional<Change> take_ready();
  // Held atoms, per peer joined where consecutive.
  std::vector<IdSpan> pending() const;
  bool has_pending() const noexcept { return !pending_.empty(); }

  std::size_t memory_estimate() const;

private:
  std::unordered_map<PeerId, std::vector<Change>> changes_;
  VersionVector version_;
  // Per peer, the largest of its counters another peer's change depends on.
  std::unordered_map<PeerId, Counter> covered_;
  Lamport next_lamport_ = 0;
  std::map<PeerId, std::map<Counter, Change>> pending_;
};

// Approximate bytes a change occupies in memory.
std::size_t change_memory(const Change& change);

}  // namespace tessarin::crdt
