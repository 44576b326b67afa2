// An ordered index from (peer number, counter) to a pointer, for finding
// which chunk of a long sequence holds a run: per peer, the first counter of
// every run and its chunk. Entries are 16 bytes in sorted blocks of a few
// hundred (a tree node per entry took four times that), so an insert moves
// at most one block and a lookup is two binary searches. Entries are set or
// replaced, never removed.
//
// Owned by its sequence state; one task at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crdt/types.hpp"

namespace tessarin::crdt {

template <class T>
class CounterIndex {
public:
  // Points `counter` of `peer` at `to`.
  void set(std::uint32_t peer, Counter counter, T* to) {
    auto& blocks = peers_[peer];
    if (blocks.empty()) {
      blocks.emplace_back().push_back(Entry{counter, to});
      return;
    }
    std::size_t b = block_of(blocks, counter).value_or(0);
    auto& block = blocks[b];
    auto it = std::lower_bound(block.begin(), block.end(), counter, before);
    if (it != block.end() && it->counter == counter) {
      it->to = to;
      return;
    }
    block.insert(it, Entry{counter, to});
    if (block.size() > 2 * block_size) {
      std::vector<Entry> upper(block.begin() + block_size, block.end());
      block.resize(block_size);
      block.shrink_to_fit();
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
    }
  }

  // What the largest counter of `peer` at or below `counter` points at, or
  // null.
  T* at_or_before(std::uint32_t peer, Counter counter) const {
    auto found = peers_.find(peer);
    if (found == peers_.end()) return nullptr;
    auto b = block_of(found->second, counter);
    if (!b) return nullptr;
    const auto& block = found->second[*b];
    auto it = std::upper_bound(block.begin(), block.end(), counter, after);
    return std::prev(it)->to;
  }

  // The smallest counter of `peer` above `counter`, if any.
  std::optional<Counter> next_after(std::uint32_t peer, Counter counter) const {
    auto found = peers_.find(peer);
    if (found == peers_.end()) return std::nullopt;
    const auto& blocks = found->second;
    std::size_t b = block_of(blocks, counter).value_or(0);
    for (; b < blocks.size(); ++b) {
      auto it = std::upper_bound(blocks[b].begin(), blocks[b].end(), counter, after);
      if (it != blocks[b].end()) return it->counter;
    }
    return std::nullopt;
  }

  // Heap bytes held, roughly.
  std::size_t memory() const noexcept {
    std::size_t n = peers_.size() * 64;
    for (const auto& [peer, blocks] : peers_) {
      n += blocks.capacity() * sizeof(std::vector<Entry>);
      for (const auto& block : blocks) n += block.capacity() * sizeof(Entry) + 16;
    }
    return n;
  }

private:
  static constexpr std::size_t block_size = 256;  // a block splits past twice this
  struct Entry {
    Counter counter;
    T* to;
  };
  static bool before(const Entry& e, Counter c) noexcept { return e.counter < c; }
  static bool after(Counter c, const Entry& e) noexcept { return c < e.counter; }
  using Blocks = std::vector<std::vector<Entry>>;

  // The block whose range holds `counter`: the last one starting at or
  // before it; none when `counter` comes before every entry.
  static std::optional<std::size_t> block_of(const Blocks& blocks, Counter counter) {
    auto it = std::upper_bound(blocks.begin(), blocks.end(), counter,
                               [](Counter c, const std::vector<Entry>& b) { return c < b.front().counter; });
    if (it == blocks.begin()) return std::nullopt;
    return static_cast<std::size_t>(it - blocks.begin()) - 1;
  }

  std::unordered_map<std::uint32_t, Blocks> peers_;
};

}  // namespace tessarin::crdt
