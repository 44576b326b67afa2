/*
 * Settles competing writes to a map's keys by keeping the greatest stamp, so the order in which
 * they arrive does not matter.
 */
#include "crdt/state/map_state.hpp"

#include <tuple>

namespace tessarin::crdt {

bool MapState::apply(std::string_view key, Lamport lamport, PeerId peer, std::optional<Value> value) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{lamport, peer, std::move(value)});
    return true;
  }
  // A tie loses too, so applying the same write twice changes nothing. Stamp (5, 2) beats both (5,
  // 1) and (4, 9).
  if (std::tie(lamport, peer) <= std::tie(it->second.lamport, it->second.peer)) return false;
  it->second = Entry{lamport, peer, std::move(value)};
  return true;
}

const Value* MapState::get(std::string_view key) const {
  auto it = entries_.find(key);
  // A deleted key reads the same as one never written.
  if (it == entries_.end() || !it->second.value) return nullptr;
  return &*it->second.value;
}

std::size_t MapState::memory_estimate() const noexcept {
  std::size_t n = 0;
  for (const auto& [k, e] : entries_) {
    n += 48 + sizeof(std::string) + sizeof(Entry) + (k.size() > 15 ? k.size() : 0);
    if (e.value) n += value_memory(*e.value);
  }
  return n;
}

}  // namespace tessarin::crdt
