// The state of one map container: per key the winning write by (Lamport,
// peer). Deleted keys keep their winning stamp so an older write arriving
// late cannot bring them back. Owned by its document; one task at a time.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "crdt/types.hpp"
#include "crdt/value.hpp"

namespace tessarin::crdt {

class MapState {
public:
  struct Entry {
    Lamport lamport = 0;
    PeerId peer = 0;
    std::optional<Value> value;  // empty: deleted
  };

  // Applies a write stamped (lamport, peer); returns true when it won.
  bool apply(std::string_view key, Lamport lamport, PeerId peer, std::optional<Value> value);

  const Value* get(std::string_view key) const;
  const std::map<std::string, Entry, std::less<>>& entries() const noexcept { return entries_; }
  // Heap bytes held beyond the object itself.
  std::size_t memory_estimate() const noexcept;

private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tessarin::crdt
