// Finding one literal in bytes, exactly or ignoring ASCII case, faster than
// memmem: two of the literal's bytes (the rarest by a fixed ranking of how
// common bytes are in text and code) are compared 32 positions at a time
// where the processor has AVX2, else 16, and only where both agree is the
// whole literal compared. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::engine::search {

class LiteralFinder {
public:
  // `fold_ascii_case`: 'a' finds 'A' and 'a' (letters past ASCII are compared as bytes).
  LiteralFinder(std::string_view literal, bool fold_ascii_case);

  // The offset of the first occurrence starting at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;
  std::size_t size() const { return needle_.size(); }

private:
  bool matches_at(const char* at) const;
  // The 32-wide pass from `at` over the starts whose lanes all stay in the
  // text: the first match, or npos with `at` left at the first start not seen.
  std::size_t scan_wide(const char* data, std::size_t size, std::size_t& at) const;

  std::string needle_;  // lowered when folding
  std::string masks_;   // per byte: 0x20 where folding makes it a letter, else 0
  std::size_t first_ = 0, second_ = 0;  // the compared positions
};

}  // namespace tessarin::engine::search
