// The history buffer: bytes read back the same by offset whether they lie
// in the plain tail or in frozen (compressed) blocks, reads that cross
// blocks, and the tail still changing after a freeze.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crdt/history_buffer.hpp"

namespace tessarin::crdt {
namespace {

std::string read_all(const HistoryBuffer& b) {
  std::string out;
  b.copy_to(0, b.size(), out);
  return out;
}

// Text that compresses well, and bytes that do not (kept as they are).
std::string sample(std::size_t n, bool random) {
  std::string s;
  std::mt19937 rng(7);
  while (s.size() < n) {
    if (random) s.push_back(static_cast<char>(rng()));
    else s += "The change reads the file and runs the tests. ";
  }
  s.resize(n);
  return s;
}

TEST(HistoryBuffer, ReadsTheSameBytesAcrossFrozenBlocksAndTail) {
  for (auto [random, at_once] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
    SCOPED_TRACE(random ? "incompressible" : "compressible");
    SCOPED_TRACE(at_once ? "cuts in one freeze" : "one freeze per cut");
    const std::string want = sample(100'000, random);
    HistoryBuffer b;
    b.append(want);
    if (at_once) {
      const std::size_t cuts[] = {30'000, 30'000, 45'000, 61'000};
      b.freeze(cuts);
    } else {
      b.freeze(30'000);
      b.freeze(30'000);  // nothing more to freeze there
      b.freeze(45'000);
      b.freeze(61'000);
    }
    EXPECT_EQ(b.frozen(), 61'000u);
    EXPECT_EQ(b.size(), want.size());
    EXPECT_EQ(b.tail_size(), want.size() - 61'000);
    EXPECT_EQ(read_all(b), want);

    // Reads that start in a block, cross into the next one or the tail,
    // and come back to an earlier block (the cache switches).
    std::string scratch;
    for (auto [at, n] : {std::pair<std::size_t, std::size_t>{0, 10}, {29'990, 20}, {60'995, 10}, {10, 90'000},
                         {70'000, 5}, {5, 29'995}}) {
      EXPECT_EQ(b.view(at, n, scratch), std::string_view(want).substr(at, n)) << at << "+" << n;
      EXPECT_EQ(*b.at(at), static_cast<std::uint8_t>(want[at])) << at;
    }
  }
}

TEST(HistoryBuffer, TailKeepsChangingAfterAFreeze) {
  std::string want = sample(70'000, false);
  HistoryBuffer b;
  b.append(want);
  b.freeze(40'000);
  // A write into the tail by offset, a truncation back into it, appends.
  b.tail_at(50'000)[0] = 'X';
  want[50'000] = 'X';
  b.truncate(60'000);
  want.resize(60'000);
  b.push_back('!');
  b.append(std::string_view("tail"));
  want += "!tail";
  b.shrink();
  EXPECT_EQ(read_all(b), want);
}

}  // namespace
}  // namespace tessarin::crdt
