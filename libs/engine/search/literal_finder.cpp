/*
 * Searches text for one literal by testing two of its bytes at many starts at once. The
 * constructor lowers letters when folding, records which bytes to fold and picks the two positions
 * to test. A search then runs up to three passes over one shared position: 32 starts at a time, 16
 * at a time, then single starts, each going on where the one before stopped. The passes move
 * upwards and check a candidate against the whole literal, so the first hit is the earliest.
 */
#include "engine/search/literal_finder.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessarin::engine::search {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// How common a byte is in source code and prose, higher for more common: the
// two bytes searched for are the literal's least common ones, so that few
// positions need the whole comparison.
int commonness(unsigned char c) {
  if (c == ' ' || c == '\n' || c == '\t') return 250;
  // strchr also finds the string's closing zero, so without the second test a zero byte would rank
  // as a common letter.
  if (std::strchr("etaoinsr", c) != nullptr && c != 0) return 200;
  if (c >= 'a' && c <= 'z') return 150;
  if (std::strchr("_(),;.=*/-\"'", c) != nullptr && c != 0) return 140;
  if (c >= '0' && c <= '9') return 110;
  if (c >= 'A' && c <= 'Z') return 100;
  if (c >= 0x20 && c < 0x7f) return 80;
  return 20;
}

#if defined(__x86_64__)
// Code that runs before this is initialised reads false, which merely selects the narrower passes.
const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

LiteralFinder::LiteralFinder(std::string_view literal, bool fold_ascii_case)
    : needle_(literal), masks_(literal.size(), '\0') {
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    auto c = static_cast<unsigned char>(needle_[i]);
    if (fold_ascii_case && is_ascii_letter(c)) {
      needle_[i] = static_cast<char>(c | 0x20);
      // Only letters get a mask. With one on a backtick (0x60), an "@" would match it, since 0x40
      // | 0x20 is 0x60.
      masks_[i] = 0x20;
    }
  }
  auto rank = [&](std::size_t i) {
    auto c = static_cast<unsigned char>(needle_[i]);
    // Folded, a letter is found in either case: count its lower case's share.
    return masks_[i] != 0 ? commonness(c) + 10 : commonness(c);
  };
  for (std::size_t i = 1; i < needle_.size(); ++i)
    if (rank(i) < rank(first_)) first_ = i;
  // Equal positions mean that no second byte is chosen yet; a one-byte literal stays so and tests
  // its byte twice. For "x_1" the ranks are 150, 140 and 110, so first_ becomes 2 and second_ 1.
  second_ = first_;
  for (std::size_t i = 0; i < needle_.size(); ++i)
    if (i != first_ && (second_ == first_ || rank(i) < rank(second_))) second_ = i;
}

// Inlined into the wide pass: a call there spills its compared vectors.
__attribute__((always_inline)) inline bool LiteralFinder::matches_at(const char* at) const {
  for (std::size_t i = 0; i < needle_.size(); ++i)
    if (static_cast<char>(at[i] | masks_[i]) != needle_[i]) return false;
  return true;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t LiteralFinder::scan_wide(const char* data, std::size_t size,
                                                                     std::size_t& at) const {
  const std::size_t reach = std::max(first_, second_) + 32;
  if (size < reach) return std::string_view::npos;
  const std::size_t last = size - needle_.size();
  const __m256i want1 = _mm256_set1_epi8(needle_[first_]);
  const __m256i want2 = _mm256_set1_epi8(needle_[second_]);
  const __m256i mask1 = _mm256_set1_epi8(masks_[first_]);
  const __m256i mask2 = _mm256_set1_epi8(masks_[second_]);
  // From a start beyond this, the load at the farther of the two offsets would read past the text.
  const std::size_t block_end = size - reach;
  // The position is a local: `at` could alias the members as far as the
  // compiler knows, which made it store `at` and load them at every step.
  const char* const one = data + first_;
  const char* const two = data + second_;
  std::size_t pos = at;
  for (; pos <= block_end; pos += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(one + pos));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(two + pos));
    __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, mask1), want1),
                                  _mm256_cmpeq_epi8(_mm256_or_si256(b, mask2), want2));
    auto bits = static_cast<unsigned>(_mm256_movemask_epi8(eq));
    while (bits != 0) {
      std::size_t cand = pos + static_cast<std::size_t>(__builtin_ctz(bits));
      // A block can cover starts too late for the whole literal. With five bytes, tested at 0 and
      // 1, and 40 bytes of text, a block at 7 covers starts 7 to 38, but the last one with room is
      // 35.
      if (cand <= last && matches_at(data + cand)) return cand;
      // Clears the lowest set bit, so candidates are tried in ascending order.
      bits &= bits - 1;
    }
  }
  at = pos;
  return std::string_view::npos;
}
#else
std::size_t LiteralFinder::scan_wide(const char*, std::size_t, std::size_t&) const { return std::string_view::npos; }
#endif

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t n = needle_.size();
  // The first test must come first, or the subtraction would wrap around.
  if (from > text.size() || text.size() - from < n) return std::string_view::npos;
  if (n == 0) return from;
  const char* data = text.data();
  const std::size_t last = text.size() - n;  // the last possible start
  std::size_t at = from;
#if defined(__x86_64__)
  if (has_avx2) {
    std::size_t found = scan_wide(data, text.size(), at);
    if (found != std::string_view::npos) return found;
  }
#endif
#if defined(__SSE2__)
  const std::size_t reach = std::max(first_, second_) + 16;
  if (text.size() >= reach) {
    const __m128i want1 = _mm_set1_epi8(needle_[first_]);
    const __m128i want2 = _mm_set1_epi8(needle_[second_]);
    const __m128i mask1 = _mm_set1_epi8(masks_[first_]);
    const __m128i mask2 = _mm_set1_epi8(masks_[second_]);
    const std::size_t block_end = text.size() - reach;  // starts whose 16 lanes stay in the text
    while (at <= block_end) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + first_));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + second_));
      __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, mask1), want1),
                                 _mm_cmpeq_epi8(_mm_or_si128(b, mask2), want2));
      auto bits = static_cast<unsigned>(_mm_movemask_epi8(eq));
      while (bits != 0) {
        std::size_t cand = at + static_cast<std::size_t>(__builtin_ctz(bits));
        if (cand <= last && matches_at(data + cand)) return cand;
        bits &= bits - 1;
      }
      at += 16;
    }
  }
#endif
  // Takes the starts the blocks could not cover. For a two-byte literal in 100 bytes, the 32-wide
  // blocks at 0, 32 and 64 leave position 96, too late for a 16-wide block, so 96 to 98 are tried
  // here.
  for (; at <= last; ++at) {
    if (static_cast<char>(data[at + first_] | masks_[first_]) != needle_[first_]) continue;
    if (matches_at(data + at)) return at;
  }
  return std::string_view::npos;
}

}  // namespace tessarin::engine::search
