// The literal finder against a plain search: every length and position
// around its 32- and 16-byte blocks and its tail, exact and ignoring ASCII case.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text/unicode.hpp"
#include "engine/search/literal_finder.hpp"

namespace tessarin::engine::search {
namespace {

std::size_t plain_find(std::string_view text, std::string_view needle, bool fold, std::size_t from) {
  if (!fold) return text.find(needle, from);
  return text::ascii_lower(text).find(text::ascii_lower(needle), from);
}

TEST(LiteralFinder, CasesTable) {
  struct Case {
    std::string text, needle;
    bool fold;
    std::size_t from, expected;
  };
  constexpr auto none = std::string_view::npos;
  const std::vector<Case> cases = {
      {"EXPORT_SYMBOL_GPL(x)", "EXPORT_SYMBOL_GPL", false, 0, 0},
      {"export_symbol_gpl(x)", "EXPORT_SYMBOL_GPL", false, 0, none},  // exact means exact
      {"export_symbol_gpl(x)", "EXPORT_SYMBOL_GPL", true, 0, 0},
      {"spin_lock_IRQSAVE", "spin_lock_irqsave", true, 0, 0},
      {"ab_ab_", "AB_", true, 1, 3},                     // from skips the first
      {"a@b a`b", "a@b", true, 1, none},                 // '@' and '`' are not letters to fold
      {"x[y x{y", "x{y", true, 0, 4},
      {"\xC3\xA4x \xC3\x84x", "\xC3\x84x", true, 0, 4},  // bytes past ASCII compare as they are
      {"short", "longer than the text", false, 0, none},
      {"abc", "abc", false, 3, none},
      {"abc", "", false, 2, 2},
  };
  for (const auto& c : cases) {
    LiteralFinder f(c.needle, c.fold);
    EXPECT_EQ(f.find(c.text, c.from), c.expected) << c.text << " / " << c.needle;
  }
}

TEST(LiteralFinder, AgreesWithPlainSearchAtEveryPosition) {
  const std::vector<std::string> needles = {"q", "zq", "zQx", "needle", "Needle_In_A_Haystack-42"};
  for (bool fold : {false, true}) {
    for (const auto& needle : needles) {
      LiteralFinder f(needle, fold);
      for (std::size_t len = 0; len < 144; ++len) {
        for (std::size_t at = 0; at + needle.size() <= len; ++at) {
          // A near miss (the needle less its last byte) before the real one.
          std::string text(len, 'e');
          if (needle.size() > 1 && at >= needle.size())
            text.replace(0, needle.size() - 1, needle.substr(0, needle.size() - 1));
          // Folding, the text holds the needle in another case.
          text.replace(at, needle.size(), fold ? text::ascii_lower(needle) : needle);
          for (std::size_t from : {std::size_t{0}, at, at + 1}) {
            ASSERT_EQ(f.find(text, from), plain_find(text, needle, fold, from))
                << "needle " << needle << " fold " << fold << " len " << len << " at " << at << " from " << from;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::search
