// Next occurrences against python3-croniter: random patterns and every preset
// in zones with clock changes, each walked from the previous answer. Pairs a
// clock change explains are left to the table tests of those rules.
#include <gtest/gtest.h>

#include <random>

#include "base/time/rfc3339.hpp"
#include "engine/automations/schedules.hpp"
#include "support/croniter_oracle.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::uint32_t steps = 150;
constexpr std::int64_t last_listed_change = 2114380800;  // 2037-01-01T00:00:00Z

std::string random_field(std::mt19937& rng, int low, int high, const std::vector<std::string>& names = {}) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  auto value = [&]() -> std::string {
    const int v = pick(low, high);
    if (!names.empty() && pick(0, 3) == 0) return names[static_cast<std::size_t>(v - low)];
    return std::to_string(v);
  };
  switch (pick(0, 5)) {
    case 0: return "*";
    case 1: return value();
    case 2: {
      const int a = pick(low, high);
      return std::to_string(a) + "-" + std::to_string(pick(a, high));
    }
    case 3: return value() + "," + value() + "," + value();
    case 4: return "*/" + std::to_string(pick(2, std::max(2, (high - low) / 2)));
    default: {
      const int a = pick(low, (low + high) / 2);
      return std::to_string(a) + "-" + std::to_string(pick(a, high)) + "/" + std::to_string(pick(1, 4));
    }
  }
}

std::vector<std::string> patterns() {
  std::vector<std::string> all = {"7 * * * *",    "30 9 * * *",  "0 8 * * 1-5",  "15 18 * * 1,3,5",
                                  "0 12 15 * *",  "30 2 * * *",  "0 2 * * *",    "*/5 * * * *",
                                  "15,45 9-17 * * 1-5", "0 0 13 * 5", "5 4 * jan,jul *", "0 */3 * * sun"};
  std::mt19937 rng(20260101);
  const std::vector<std::string> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::vector<std::string> days = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (int i = 0; i < 40; ++i)
    all.push_back(random_field(rng, 0, 59) + " " + random_field(rng, 0, 23) + " " + random_field(rng, 1, 28) + " " +
                  random_field(rng, 1, 12, months) + " " + random_field(rng, 0, 6, days));
  return all;
}

TEST(CroniterOracleTest, NextOccurrencesAgreeOutsideClockChanges) {
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                          "Asia/Kathmandu", "UTC"};
  const std::int64_t start = 1767225600;  // 2026-01-01T00:00:00Z
  test::CroniterRequest request;
  std::vector<std::vector<std::int64_t>> ours;
  for (const std::string& pattern : patterns())
    for (const std::string& zone : zones) {
      const Schedule schedule{parse_cron_pattern(pattern).value(), std::nullopt, parse_time_zone(zone).value()};
      test::CroniterWalk walk{pattern, zone, start, 0, {}};
      std::vector<std::int64_t> answers;
      Timestamp after{std::chrono::seconds{start}};
      for (std::uint32_t i = 0; i < steps; ++i) {
        const auto next = next_occurrence(schedule, after);
        if (!next) break;
        walk.afters.push_back(std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
        answers.push_back(std::chrono::duration_cast<std::chrono::seconds>(next->time_since_epoch()).count());
        after = *next;
      }
      request.walks.push_back(std::move(walk));
      ours.push_back(std::move(answers));
    }
  std::string why;
  const auto reply = test::ask_croniter(request, TESSARIN_SOURCE_DIR "/tests/support/croniter_oracle.py", why);
  NEED_INSTALLED(test::missing_if(!reply, why));
  ASSERT_EQ(reply->walks.size(), request.walks.size());
  std::size_t compared = 0;
  std::size_t explained = 0;
  for (std::size_t w = 0; w < request.walks.size(); ++w) {
    const test::CroniterWalk& walk = request.walks[w];
    for (std::size_t i = 0; i < ours[w].size(); ++i) {
      const std::optional<std::int64_t> theirs = reply->walks[w].pointwise[i];
      // The zone files list their changes up to 2037; date-tz does not carry
      // the zones' rules on past them, Python's zoneinfo does.
      if (!theirs || std::max(*theirs, ours[w][i]) >= last_listed_change) continue;
      ++compared;
      if (*theirs == ours[w][i]) continue;
      if (test::clock_change_explains(walk.zone, walk.afters[i], *theirs, ours[w][i])) {
        ++explained;
        continue;
      }
      ADD_FAILURE() << walk.pattern << " in " << walk.zone << " after "
                    << format_rfc3339(Timestamp{std::chrono::seconds{walk.afters[i]}}) << ": ours "
                    << format_rfc3339(Timestamp{std::chrono::seconds{ours[w][i]}}) << ", croniter "
                    << format_rfc3339(Timestamp{std::chrono::seconds{*theirs}});
    }
  }
  EXPECT_GT(compared, 10000U);
  EXPECT_LT(explained, compared / 50);
}

}  // namespace
}  // namespace tessarin::engine::automations
