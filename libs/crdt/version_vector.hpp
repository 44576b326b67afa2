// Version vectors: for each peer, how many of its atoms are known (the next
// counter expected from it). Plain values, safe to copy and read from any
// thread.
//
// Entries are kept sorted by peer and peers with no atoms are left out, so
// equal vectors iterate, compare and encode identically.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "crdt/types.hpp"

namespace tessarin::crdt {

enum class VersionOrder { equal, ahead, behind, concurrent };

class VersionVector {
public:
  using Entry = std::pair<PeerId, Counter>;

  VersionVector() = default;

  // Atoms known of `peer` (0 when none).
  Counter get(PeerId peer) const noexcept;
  // Sets the count for `peer`; 0 (or less) removes the entry.
  void set(PeerId peer, Counter end);
  // Raises the count for `peer` to at least `end`.
  void extend(PeerId peer, Counter end);
  // Raises every entry to at least the other vector's.
  void merge(const VersionVector& other);

  bool contains(OpId id) const noexcept { return get(id.peer) > id.counter; }
  bool empty() const noexcept { return entries_.empty(); }
  std::span<const Entry> entries() const noexcept { return entries_; }

  // Partial order: ahead means this vector knows everything the other does
  // and more.
  VersionOrder compare(const VersionVector& other) const noexcept;
  // True when this vector knows everything `other` knows (equal or ahead).
  bool includes(const VersionVector& other) const noexcept;

  // The wire form: an unsigned LEB128 count of entries, then per entry the
  // peer id as unsigned LEB128 and the count as a zigzag signed LEB128.
  std::vector<std::uint8_t> encode() const;
  // Reads exactly that form; trailing bytes, duplicate peers, negative or
  // out-of-range counts are errors.
  static Result<VersionVector> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const VersionVector&, const VersionVector&) = default;

private:
  std::vector<Entry> entries_;  // sorted by peer, counts > 0
};

}  // namespace tessarin::crdt
