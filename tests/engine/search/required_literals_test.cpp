// The literals a content search looks for before it runs the expression:
// sound (every match holds one) and no weaker than they need to be.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/search/required_literals.hpp"

namespace tessarin::engine::search {
namespace {

TEST(RequiredLiterals, PatternsTable) {
  struct Case {
    const char* pattern;
    bool case_sensitive;
    std::vector<std::string> expected;  // in any order
  };
  const std::vector<Case> cases = {
      {"EXPORT_SYMBOL_GPL", true, {"ymbol_gpl"}},                // lower case, cut at 's' and 'k'
      {"spin_lock_irq(save|restore)", false, {"pin_loc"}},       // both atoms cut to one run
      {"foo|bar", false, {"foo", "bar"}},                        // either side can match alone
      {"(foo)?bar", false, {"bar"}},
      {"ret[a-z]+n", false, {"ret"}},
      {"^#include <linux/(sched|mm)\\.h>$", false, {"#include <linux/"}},  // one holding the other
      {"kelvin", false, {"elvin"}},                              // 'k' folds with the Kelvin sign
      {"stra\xC3\x9F" "e", false, {"tra"}},                      // past ASCII is never searched for
      {".*", false, {}},
      {"a.*b", false, {}},                                       // one-letter atoms are not worth it
      {"abc|", false, {}},                                       // matches the empty text
      {"x\\d+yz", false, {}},
  };
  for (const auto& c : cases) {
    RE2::Options o;
    o.set_case_sensitive(c.case_sensitive);
    o.set_log_errors(false);
    auto got = required_literals(std::string("(?m)") + c.pattern, o);
    auto want = c.expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.pattern;
  }
}

TEST(RequiredLiterals, APatternThatDoesNotCompileGivesNone) {
  RE2::Options o;
  o.set_log_errors(false);
  EXPECT_TRUE(required_literals("foo(", o).empty());
}

}  // namespace
}  // namespace tessarin::engine::search
