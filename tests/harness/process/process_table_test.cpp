#include <gtest/gtest.h>

#include "harness/process/process_table.hpp"

namespace tessarin::harness::process {
namespace {

std::string stat_line(std::string_view comm, int ppid, std::uint64_t ticks) {
  // Fields after the command: state, ppid, then 17 more up to starttime.
  std::string s = "42 (" + std::string(comm) + ") S " + std::to_string(ppid);
  for (int i = 0; i < 17; ++i) s += " 0";
  s += " " + std::to_string(ticks) + " 1000 2000\n";
  return s;
}

TEST(ParseStat, CommandNameWithSpacesAndParentheses) {
  auto entry = parse_stat(42, stat_line("my (odd) prog) x", 7, 123456));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ppid, 7);
  EXPECT_EQ(entry->start_ticks, 123456u);
}

TEST(ParseStat, RejectsShortOrBadFields) {
  EXPECT_FALSE(parse_stat(1, "1 (x) S 0 0 0"));
  EXPECT_FALSE(parse_stat(1, "no parenthesis at all"));
  auto bad_ticks = stat_line("x", 7, 1);
  bad_ticks.replace(bad_ticks.find(" 1 1000"), 2, " z");
  EXPECT_FALSE(parse_stat(1, bad_ticks));
}

TEST(ParseStat, ReadsOwnProcess) {
  auto self = read_proc_table();
  ASSERT_FALSE(self.empty());
  auto me = start_ticks(getpid());
  ASSERT_TRUE(me);
  EXPECT_TRUE(is_same_process(getpid(), me));
  EXPECT_FALSE(is_same_process(getpid(), *me + 1));
  EXPECT_TRUE(is_same_process(getpid(), std::nullopt));
}

TEST(ParsePsOutput, SkipsEmptyAndSingleWordLines) {
  auto rows = parse_ps_output("  10   1\n\n 11\n12 10 extra words\nx 3\n+13 12");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 10);
  EXPECT_EQ(rows[1].pid, 12);
  EXPECT_EQ(rows[1].ppid, 10);
  EXPECT_EQ(rows[2].pid, 13);
  EXPECT_FALSE(rows[0].start_ticks);
}

TEST(Descendants, DepthFirstWithoutRootOrInit) {
  std::vector<ProcessEntry> table = {
      {1, 0, 1}, {100, 1, 5}, {101, 100, 6}, {102, 101, 7}, {103, 100, 8}, {104, 999, 9}};
  auto found = descendants_in(table, 100);
  std::vector<ProcessIdentity> expected = {{6, 101}, {8, 103}, {7, 102}};
  EXPECT_EQ(found, expected);
  for (const auto& id : descendants_in(table, 0)) EXPECT_GT(id.pid, 1);
}

TEST(MergeIdentities, EqualityUsesStartTicks) {
  std::vector<ProcessIdentity> list = {{5, 10}, {std::nullopt, 11}};
  merge_identities(list, {{5, 10}, {6, 10}, {std::nullopt, 11}, {7, 11}});
  std::vector<ProcessIdentity> expected = {{5, 10}, {std::nullopt, 11}, {6, 10}, {7, 11}};
  EXPECT_EQ(list, expected);
}

}  // namespace
}  // namespace tessarin::harness::process
