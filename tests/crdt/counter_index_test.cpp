// The run index against an ordered map: appends, inserts between entries,
// replacements and lookups on several peers, across many block splits.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "crdt/state/counter_index.hpp"

namespace tessarin::crdt {
namespace {

TEST(CrdtCounterIndex, MatchesAnOrderedMapAcrossBlockSplits) {
  int targets[8] = {};
  CounterIndex<int> index;
  std::map<std::uint32_t, std::map<Counter, int*>> model;
  std::mt19937 rng(11);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  auto check = [&](std::uint32_t peer, Counter c) {
    const auto& m = model[peer];
    auto it = m.upper_bound(c);
    int* want = it == m.begin() ? nullptr : std::prev(it)->second;
    ASSERT_EQ(index.at_or_before(peer, c), want) << "peer " << peer << " counter " << c;
    std::optional<Counter> next = it == m.end() ? std::nullopt : std::optional<Counter>(it->first);
    ASSERT_EQ(index.next_after(peer, c), next) << "peer " << peer << " counter " << c;
  };

  Counter end[3] = {100, 100, 100};
  for (int step = 0; step < 6000; ++step) {
    auto peer = static_cast<std::uint32_t>(pick(0, 2));
    Counter c;
    switch (pick(0, 3)) {
      case 0:  // a new run past every other (a streamed append)
      case 1:
        c = end[peer] += pick(1, 20);
        break;
      case 2:  // the tail of a split run, between existing entries
        c = pick(0, end[peer]);
        break;
      default:  // an existing entry moved to another chunk, or one before all
        c = model[peer].empty() || pick(0, 4) == 0 ? pick(-5, 5) : model[peer].begin()->first + pick(0, 3);
    }
    int* to = &targets[pick(0, 7)];
    index.set(peer, c, to);
    model[peer][c] = to;
    if (step % 50 == 0) {
      for (int q = 0; q < 40; ++q) check(static_cast<std::uint32_t>(pick(0, 3)), pick(-10, end[0] + 10));
    }
  }
  for (std::uint32_t peer = 0; peer < 3; ++peer) {
    for (const auto& [c, to] : model[peer]) {
      check(peer, c);
      check(peer, c - 1);
    }
  }
  EXPECT_EQ(index.at_or_before(9, 1000), nullptr);
  EXPECT_EQ(index.next_after(9, 0), std::nullopt);
}

}  // namespace
}  // namespace tessarin::crdt
