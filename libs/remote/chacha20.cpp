#include "remote/chacha20.hpp"

#include <bit>
#include <cstring>

#include <sodium.h>

namespace tessarin::remote {
namespace {

static_assert(std::endian::native == std::endian::little, "the state's words are loaded as they lie in memory");

// One row of the 4x4 state.
using Row = std::uint32_t __attribute__((vector_size(16)));

Row rotl(Row x, int n) { return (x << n) | (x >> (32 - n)); }

struct Block {
  Row a, b, c, d;
};

void quarter_rounds(Block& s) {
  s.a += s.b, s.d ^= s.a, s.d = rotl(s.d, 16);
  s.c += s.d, s.b ^= s.c, s.b = rotl(s.b, 12);
  s.a += s.b, s.d ^= s.a, s.d = rotl(s.d, 8);
  s.c += s.d, s.b ^= s.c, s.b = rotl(s.b, 7);
}

// Turns the columns into diagonals, so that the same quarter rounds mix
// those; `back` turns them into columns again.
void diagonals(Block& s, bool back) {
  if (!back) {
    s.b = __builtin_shuffle(s.b, Row{1, 2, 3, 0});
    s.d = __builtin_shuffle(s.d, Row{3, 0, 1, 2});
  } else {
    s.b = __builtin_shuffle(s.b, Row{3, 0, 1, 2});
    s.d = __builtin_shuffle(s.d, Row{1, 2, 3, 0});
  }
  s.c = __builtin_shuffle(s.c, Row{2, 3, 0, 1});
}

Row load_row(const std::uint8_t* p) {
  Row r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

// A rotation is one instruction with AVX-512's, three without (two shifts
// and an or), and the rounds wait on each: where the processor has them the
// pair takes a quarter less time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TESSARIN_CHACHA_CLONES __attribute__((target_clones("arch=x86-64-v4", "default")))
#else
#define TESSARIN_CHACHA_CLONES
#endif

// The key stream of blocks `counter` and `counter + 1`.
TESSARIN_CHACHA_CLONES void two_blocks(const Block& start, std::uint32_t counter, std::uint8_t out[128]) {
  Block x = start, y = start;
  x.d[0] = counter;
  y.d[0] = counter + 1;
  const Block x0 = x, y0 = y;
  for (int i = 0; i < 10; ++i) {
    quarter_rounds(x), quarter_rounds(y);
    diagonals(x, false), diagonals(y, false);
    quarter_rounds(x), quarter_rounds(y);
    diagonals(x, true), diagonals(y, true);
  }
  const Row rows[8] = {x.a + x0.a, x.b + x0.b, x.c + x0.c, x.d + x0.d,
                       y.a + y0.a, y.b + y0.b, y.c + y0.c, y.d + y0.d};
  std::memcpy(out, rows, sizeof rows);
}

}  // namespace

void chacha20_xor(const std::array<std::uint8_t, 32>& key, const std::uint8_t nonce[12], std::uint32_t counter,
                  std::uint8_t* data, std::size_t bytes) {
  Block start;
  start.a = Row{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  start.b = load_row(key.data());
  start.c = load_row(key.data() + 16);
  std::uint32_t words[3];
  std::memcpy(words, nonce, sizeof words);
  start.d = Row{0, words[0], words[1], words[2]};
  std::uint8_t stream[128];
  for (std::size_t at = 0; at < bytes; at += sizeof stream, counter += 2) {
    two_blocks(start, counter, stream);
    const std::size_t n = bytes - at < sizeof stream ? bytes - at : sizeof stream;
    for (std::size_t i = 0; i < n; ++i) data[at + i] ^= stream[i];
  }
  // The key stream is as secret as the key.
  sodium_memzero(stream, sizeof stream);
}

}  // namespace tessarin::remote
