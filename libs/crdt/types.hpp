// Identifiers of the CRDT library: peers, operation ids, id spans and
// container ids. Plain values, safe to copy and read from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessarin::crdt {

// A replica's identity; every operation it creates carries it.
using PeerId = std::uint64_t;
// Position of an operation atom in its peer's history, from 0.
using Counter = std::int32_t;
// Lamport clock of an atom: larger than that of every atom it has seen.
using Lamport = std::uint32_t;

// One atom of history: an inserted element or character, a map write, a
// delete or a move.
struct OpId {
  PeerId peer = 0;
  Counter counter = 0;

  friend auto operator<=>(const OpId&, const OpId&) = default;
};

struct OpIdHash {
  std::size_t operator()(OpId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.peer * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(id.counter));
  }
};

// Consecutive atoms of one peer: counters [counter, counter + len).
struct IdSpan {
  PeerId peer = 0;
  Counter counter = 0;
  Counter len = 0;

  Counter end() const noexcept { return counter + len; }
  bool contains(OpId id) const noexcept { return id.peer == peer && id.counter >= counter && id.counter < end(); }
  friend bool operator==(const IdSpan&, const IdSpan&) = default;
};

// Which write a map key holds now: the winning write's Lamport time and
// peer, and whether it deleted the key. Every write has its own stamp, so
// an unchanged stamp means an unchanged value.
struct KeyStamp {
  Lamport lamport = 0;
  PeerId peer = 0;
  bool deleted = false;
  friend bool operator==(const KeyStamp&, const KeyStamp&) = default;
};

enum class ContainerType : std::uint8_t { map = 0, list = 1, text = 2, movable_list = 3 };

std::string_view container_type_name(ContainerType type) noexcept;

// A container is either a root, named by the application and present in
// every document, or a child created by an operation (its id is that
// operation's id).
struct ContainerId {
  ContainerType type = ContainerType::map;
  bool root = true;
  std::string name;  // roots only
  OpId creator;      // children only

  static ContainerId root_of(std::string_view name, ContainerType type) {
    return ContainerId{type, true, std::string(name), {}};
  }
  static ContainerId child_of(OpId creator, ContainerType type) { return ContainerId{type, false, {}, creator}; }

  // "map:meta" for roots, "text@12:7" for children; for logs and errors.
  std::string to_string() const;

  friend bool operator==(const ContainerId&, const ContainerId&) = default;
  friend std::strong_ordering operator<=>(const ContainerId& a, const ContainerId& b);
};

struct ContainerIdHash {
  std::size_t operator()(const ContainerId& id) const noexcept;
};

}  // namespace tessarin::crdt
