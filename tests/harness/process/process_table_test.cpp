/*
 * Checks the process table's parsers and list operations on made-up text and tables, and its live
 * lookups on the test's own process. The thread through them is identity: a process is its pid
 * together with its start ticks, which are parsed from a stat line, turned into an age, and
 * compared when lists are built or merged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "harness/process/process_table.hpp"

namespace tessarin::harness::process {
namespace {

std::string stat_line(std::string_view comm, int ppid, std::uint64_t ticks) {
  // Fields after the command: state, ppid, then 17 more up to starttime.
  std::string s = "42 (" + std::string(comm) + ") S " + std::to_string(ppid);
  // The state is field 3 and the parent pid field 4, so the zeros fill fields 5 to 21 and the
  // start time lands in field 22.
  for (int i = 0; i < 17; ++i) s += " 0";
  s += " " + std::to_string(ticks) + " 1000 2000\n";
  return s;
}

// The name contains ") " itself, so a parser that stopped at the first ')' would take "prog)" for
// the state.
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
  // Turns the start time "1" into "z" and leaves the number of fields as it was.
  bad_ticks.replace(bad_ticks.find(" 1 1000"), 2, " z");
  EXPECT_FALSE(parse_stat(1, bad_ticks));
}

// A process's age is the uptime less its start, both from the boot.
TEST(ProcessAge, IsTheUptimeLessTheStartTicks) {
  struct Case {
    std::uint64_t ticks;
    long per_second;
    std::string_view uptime;
    std::optional<std::int64_t> ms;
  };
  // Precision below a second counts: 3 ticks at 300 a second are 10 ms, so an uptime of 1.00 s
  // gives 990 ms. A rate of zero gives no age instead of a division by zero.
  const Case cases[] = {
      {12'000, 100, "200.50 900.00\n", 80'500},  // started at 120 s
      {12'000, 1000, "200.5 900.0", 188'500},
      {20'050, 100, "200.50 900.00", 0},
      {20'051, 100, "200.50 900.00", std::nullopt},  // a start after the uptime
      {3, 300, "1.00 1.00", 990},
      {0, 100, "7 1", 7'000},
      {0, 100, "x.50 1", std::nullopt},
      {0, 100, "", std::nullopt},
      {0, 100, "1.5x 1", std::nullopt},
      {0, 0, "1.00 1.00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uptime) + " at " + std::to_string(c.ticks));
    const auto age = age_at_uptime(c.ticks, c.per_second, c.uptime);
    ASSERT_EQ(age.has_value(), c.ms.has_value());
    if (age) EXPECT_EQ(age->count(), *c.ms);
  }
}

TEST(ProcessAge, OfThisProcessReadsFromTheSystemsUptime) {
  const auto ticks = start_ticks(getpid());
  ASSERT_TRUE(ticks);
  const auto age = process_age(*ticks);
  ASSERT_TRUE(age);
  EXPECT_LT(*age, std::chrono::hours(24 * 365));
  // A start a year of ticks after this one's lies ahead of the uptime.
  EXPECT_FALSE(process_age(*ticks + 100u * 24 * 3600 * 365));
}

TEST(ParseStat, ReadsOwnProcess) {
  auto self = read_proc_table();
  ASSERT_FALSE(self.empty());
  auto me = start_ticks(getpid());
  ASSERT_TRUE(me);
  EXPECT_TRUE(is_same_process(getpid(), me));
  EXPECT_FALSE(is_same_process(getpid(), *me + 1));
  // Without recorded ticks, the live pid alone is enough to match.
  EXPECT_TRUE(is_same_process(getpid(), std::nullopt));
}

// Kept are "10 1", "12 10 extra words" and "+13 12"; the blank line, the lone "11" and the
// non-numeric "x 3" are dropped.
TEST(ParsePsOutput, SkipsEmptyAndSingleWordLines) {
  auto rows = parse_ps_output("  10   1\n\n 11\n12 10 extra words\nx 3\n+13 12");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 10);
  EXPECT_EQ(rows[1].pid, 12);
  EXPECT_EQ(rows[1].ppid, 10);
  EXPECT_EQ(rows[2].pid, 13);
  EXPECT_FALSE(rows[0].start_ticks);
}

// Entries are {pid, ppid, ticks} but identities are {ticks, pid}. Both children of 100 come before
// the grandchild 102, and 104 is left out because its parent 999 does not descend from 100.
TEST(Descendants, DepthFirstWithoutRootOrInit) {
  std::vector<ProcessEntry> table = {
      {1, 0, 1}, {100, 1, 5}, {101, 100, 6}, {102, 101, 7}, {103, 100, 8}, {104, 999, 9}};
  auto found = descendants_in(table, 100);
  std::vector<ProcessIdentity> expected = {{6, 101}, {8, 103}, {7, 102}};
  EXPECT_EQ(found, expected);
  for (const auto& id : descendants_in(table, 0)) EXPECT_GT(id.pid, 1);
}

// {6, 10} is another process than {5, 10}, so both stay. An entry without ticks equals only
// another without ticks, so {7, 11} is added too, and new entries go to the end.
TEST(MergeIdentities, EqualityUsesStartTicks) {
  std::vector<ProcessIdentity> list = {{5, 10}, {std::nullopt, 11}};
  merge_identities(list, {{5, 10}, {6, 10}, {std::nullopt, 11}, {7, 11}});
  std::vector<ProcessIdentity> expected = {{5, 10}, {std::nullopt, 11}, {6, 10}, {7, 11}};
  EXPECT_EQ(list, expected);
}

}  // namespace
}  // namespace tessarin::harness::process
