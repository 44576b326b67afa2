/*
 * Keeps the counts in one vector sorted by peer, so a lookup is a binary search and a comparison
 * is a single pass over both vectors. Changes go through set, which keeps the order and drops
 * counts of zero; extend and merge build on it. decode fills the entries directly and therefore
 * has to establish both rules itself before it returns.
 */
#include "crdt/version_vector.hpp"

#include <algorithm>
#include <limits>

#include "crdt/codec/varint.hpp"

namespace tessarin::crdt {

namespace {
// Gives the first entry whose peer is not below `peer`. Callers must still test for the end and
// for a match; without a match, it is the place to insert.
auto find(auto& entries, PeerId peer) {
  return std::lower_bound(entries.begin(), entries.end(), peer, [](const auto& e, PeerId p) { return e.first < p; });
}
}  // namespace

Counter VersionVector::get(PeerId peer) const noexcept {
  auto it = find(entries_, peer);
  return it != entries_.end() && it->first == peer ? it->second : 0;
}

void VersionVector::set(PeerId peer, Counter end) {
  auto it = find(entries_, peer);
  bool present = it != entries_.end() && it->first == peer;
  if (end <= 0) {
    if (present) entries_.erase(it);
  } else if (present) {
    it->second = end;
  } else {
    entries_.insert(it, {peer, end});
  }
}

void VersionVector::extend(PeerId peer, Counter end) {
  if (end > get(peer)) set(peer, end);
}

void VersionVector::merge(const VersionVector& other) {
  for (auto [peer, end] : other.entries_) extend(peer, end);
}

VersionOrder VersionVector::compare(const VersionVector& other) const noexcept {
  bool more = false, less = false;
  std::size_t i = 0, j = 0;
  while (i < entries_.size() || j < other.entries_.size()) {
    // An entry found on one side only is knowledge the other side lacks, because stored counts are
    // above 0. Comparing {1:5, 2:3} with {1:5, 3:1} sets `more` at peer 2 and `less` at peer 3,
    // which makes them concurrent.
    if (j == other.entries_.size() || (i < entries_.size() && entries_[i].first < other.entries_[j].first)) {
      more = true;
      ++i;
    } else if (i == entries_.size() || other.entries_[j].first < entries_[i].first) {
      less = true;
      ++j;
    } else {
      if (entries_[i].second > other.entries_[j].second) more = true;
      if (entries_[i].second < other.entries_[j].second) less = true;
      ++i;
      ++j;
    }
  }
  if (more && less) return VersionOrder::concurrent;
  if (more) return VersionOrder::ahead;
  if (less) return VersionOrder::behind;
  return VersionOrder::equal;
}

bool VersionVector::includes(const VersionVector& other) const noexcept {
  auto order = compare(other);
  return order == VersionOrder::equal || order == VersionOrder::ahead;
}

std::vector<std::uint8_t> VersionVector::encode() const {
  codec::Writer w;
  w.uvarint(entries_.size());
  for (auto [peer, end] : entries_) {
    w.uvarint(peer);
    w.svarint(end);
  }
  return w.take();
}

Result<VersionVector> VersionVector::decode(std::span<const std::uint8_t> bytes) {
  codec::Reader r(bytes);
  std::size_t n = r.count(2);
  VersionVector vv;
  vv.entries_.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    PeerId peer = r.uvarint();
    std::int64_t end = r.svarint(5);
    if (!r.ok()) break;
    // Tested while still 64 bits wide, since narrowing first could turn an oversized count into a
    // plausible one.
    if (end < 0 || end > std::numeric_limits<Counter>::max()) return fail("version vector has a count out of range");
    vv.entries_.emplace_back(peer, static_cast<Counter>(end));
  }
  if (!r.ok()) return fail("version vector is truncated or malformed");
  if (!r.at_end()) return fail("version vector has trailing bytes");
  // The input may name peers in any order. Sorting restores the order find relies on and puts
  // duplicates side by side, so comparing neighbours is enough.
  std::sort(vv.entries_.begin(), vv.entries_.end());
  for (std::size_t i = 1; i < vv.entries_.size(); ++i)
    if (vv.entries_[i].first == vv.entries_[i - 1].first) return fail("version vector names a peer twice");
  // Follows the duplicate check, so a peer listed with both 0 and 4 is refused instead of being
  // reduced to one entry.
  std::erase_if(vv.entries_, [](const Entry& e) { return e.second == 0; });
  return vv;
}

}  // namespace tessarin::crdt
