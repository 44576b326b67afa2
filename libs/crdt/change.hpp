// Operations and changes: the history a document is made of. A change is a
// run of one peer's consecutive atoms committed together, with the Lamport
// time of its first atom and the ids it depends on beyond its own peer's
// previous atom. Plain values, one task at a time.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/types.hpp"
#include "crdt/value.hpp"

namespace tessarin::crdt {

// Writes `value` under `key`, or deletes the key when `value` is empty. A
// value holding a ContainerId creates that child container; its id is the
// operation's own id. One atom.
struct MapSetOp {
  std::string key;
  std::optional<Value> value;
  friend bool operator==(const MapSetOp&, const MapSetOp&) = default;
};

// Inserts elements after `origin` (the list's start when empty) in a list or
// movable list. Element i is atom i; a ContainerId element creates a child
// container whose id is that atom's id.
struct ListInsertOp {
  std::optional<OpId> origin;
  std::vector<Value> values;
  friend bool operator==(const ListInsertOp&, const ListInsertOp&) = default;
};

// Inserts UTF-8 text after `origin`; one atom per code point.
struct TextInsertOp {
  std::optional<OpId> origin;
  std::string text;
  std::uint32_t chars = 0;
  friend bool operator==(const TextInsertOp&, const TextInsertOp&) = default;
};

// Deletes the elements or characters created by the atoms in `spans` (in a
// movable list: the elements with those ids, wherever they now are). One
// atom.
struct DeleteOp {
  std::vector<IdSpan> spans;
  friend bool operator==(const DeleteOp&, const DeleteOp&) = default;
};

// Moves the movable-list element `element` to just after `origin`. One atom;
// the latest move by (Lamport, peer) wins.
struct MoveOp {
  OpId element;
  std::optional<OpId> origin;
  friend bool operator==(const MoveOp&, const MoveOp&) = default;
};

// Replaces the value of the movable-list element `element` in place: it
// keeps its id, its place and any concurrent move. One atom; the latest set
// by (Lamport, peer) wins, the insert counting as the first set. The value
// is plain (no container).
struct SetOp {
  OpId element;
  Value value;
  friend bool operator==(const SetOp&, const SetOp&) = default;
};

using OpContent = std::variant<MapSetOp, ListInsertOp, TextInsertOp, DeleteOp, MoveOp, SetOp>;

struct Op {
  ContainerId container;
  Counter counter = 0;  // the counter of the op's first atom
  OpContent content;

  Counter atoms() const noexcept;
  friend bool operator==(const Op&, const Op&) = default;
};

struct Change {
  PeerId peer = 0;
  Counter counter = 0;
  Lamport lamport = 0;
  // Ids this change saw beyond (peer, counter - 1), which is implied.
  std::vector<OpId> deps;
  std::vector<Op> ops;
  // Read from a compact update: the change continues its peer's previous
  // atom, whose Lamport time (plus one) and container it takes; `lamport`
  // and the first op's container hold nothing until the history that has
  // that atom fills them in (Oplog::resolve).
  bool unresolved = false;

  Counter atoms() const noexcept;
  Counter end() const noexcept { return counter + atoms(); }
  Lamport lamport_end() const noexcept { return lamport + static_cast<Lamport>(atoms()); }
  friend bool operator==(const Change&, const Change&) = default;
};

// The part of `change` covering counters [from, to), clipped to the change.
// Ops split in the middle keep their meaning: the second half of an insert
// takes the atom before it as its origin.
Change slice_change(const Change& change, Counter from, Counter to);

// Appends `next` to `last` when it continues it exactly (same peer, next
// counter and Lamport time, no deps of its own), joining an insert that
// continues the previous insert into one op. Returns false otherwise.
bool try_append_change(Change& last, Change&& next);

}  // namespace tessarin::crdt
