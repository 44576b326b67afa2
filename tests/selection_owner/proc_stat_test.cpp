// Reading a process's start time from its stat line, whatever its command
// name holds.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "selection-owner/proc_stat.hpp"

namespace tessarin::selection_owner {
namespace {

// Fields 3 to 21 (state, ppid, 17 more), then starttime and the rest.
std::string stat_line(std::string_view name, std::string_view ppid = "1", std::string_view start = "987654321") {
  return "4242 (" + std::string(name) + ") S " + std::string(ppid) +
         " 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + std::string(start) + " 1000 200 18446744073709551615\n";
}

TEST(StartTicks, ParsesPastAnyCommandName) {
  const std::string names[] = {"selection-owner", "a) (b", ") (", "with spaces  and ) more (", "((", "", "x)"};
  for (const auto& name : names) EXPECT_EQ(parse_start_ticks(stat_line(name)), 987654321u) << name;
  EXPECT_EQ(parse_start_ticks(stat_line("n", "+7", "+18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(parse_start_ticks("1 (n)\tR\t2\t" + std::string("3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 ") + "55"),
            55u);
}

TEST(StartTicks, RefusesMalformedLines) {
  const std::pair<const char*, std::string> refused[] = {
      {"no parentheses", "4242 name S 1 2 3"},
      {"close before open", "4242 )name( S 1"},
      {"parent not a number", stat_line("n", "x")},
      {"parent above 32 bits", stat_line("n", "4294967296")},
      {"start not a number", stat_line("n", "1", "12a")},
      {"start with a minus", stat_line("n", "1", "-5")},
      {"start overflows", stat_line("n", "1", "18446744073709551616")},
      {"two pluses", stat_line("n", "1", "++5")},
      {"too few fields", "4242 (n) S 1 2 3 4"},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(parse_start_ticks(text).has_value()) << what;
}

TEST(StartTicks, ReadsThisProcess) {
  auto ticks = read_start_ticks(::getpid());
  ASSERT_TRUE(ticks.has_value());
  EXPECT_GT(*ticks, 0u);
  EXPECT_FALSE(read_start_ticks(-1).has_value());
}

}  // namespace
}  // namespace tessarin::selection_owner
