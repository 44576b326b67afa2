// Next cron occurrences: 1,000 successive occurrences of a mix of presets and
// cron patterns in zones with clock changes, beside python3-croniter on the
// same walks in the same run; then a catch-up round after a week offline
// (2,016 occurrences of a 5-minute schedule for 100 automations with two
// schedules each).
//
// Last line: {"next_per_s", "croniter_per_s", "speedup", "mismatches",
// "compared", "clock_change_pairs", "catch_up_ms"}. Mismatches count answers
// that differ from croniter's outside clock changes (those are table tests).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time/rfc3339.hpp"
#include "engine/automations/schedules.hpp"
#include "support/croniter_oracle.hpp"

namespace ta = tessarin::engine::automations;
namespace api = tessarin::api::automations;
using tessarin::Timestamp;

namespace {

// There are four zones with 5 presets and 7 cron patterns each, so 48 walks and at most 48,000
// occurrences per timed round.
constexpr std::uint32_t walk_length = 1000;
constexpr std::int64_t start_epoch = 1767225600;         // 2026-01-01T00:00:00Z
constexpr std::int64_t last_listed_change = 2114380800;  // 2037-01-01: the zone files' last listed change

// Whole seconds since the epoch, the unit in which both sides' answers are exchanged and compared;
// any fraction is cut off.
std::int64_t epoch(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One schedule in the two forms the two sides read. A walk's index in the list also selects its
// entry in the answers, the request and the reply, so all four must keep the same order.
struct Walk {
  std::string label;  // the cron text croniter gets
  ta::Schedule schedule;
};

std::vector<Walk> walks() {
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                          "Asia/Kathmandu"};
  struct Preset {
    api::ScheduleTrigger trigger;
    std::string cron;  // the same schedule as croniter reads it
  };
  // Only the fields that the callback sets differ from a default ScheduleTrigger. Weekly sets just
  // its days, so its default time has to agree with the 09:00 in its cron text, or its answers
  // would count as mismatches.
  auto preset = [](api::SchedulePreset p, auto&& change, std::string cron) {
    api::ScheduleTrigger t;
    t.preset = p;
    change(t);
    return Preset{t, std::move(cron)};
  };
  const std::vector<Preset> presets = {
      preset(api::SchedulePreset::Hourly, [](auto& t) { t.minute = 7; }, "7 * * * *"),
      preset(api::SchedulePreset::Daily, [](auto& t) { t.time = "02:30"; }, "30 2 * * *"),
      preset(api::SchedulePreset::Weekdays, [](auto& t) { t.time = "08:00"; }, "0 8 * * 1-5"),
      preset(api::SchedulePreset::Weekly, [](auto& t) { t.days = {api::DayName::Mon, api::DayName::Fri}; },
             "0 9 * * 1,5"),
      preset(api::SchedulePreset::Monthly, [](auto& t) { t.day_of_month = 15; t.time = "12:00"; }, "0 12 15 * *"),
  };
  const std::vector<std::string> crons = {"*/5 * * * *", "15,45 9-17 * * 1-5", "0 */3 * * *", "0 0 1,15 * *",
                                          "0 0 13 * 5",  "5 4 * jan,jul *",    "30 1-3 * * sun"};
  std::vector<Walk> out;
  for (const std::string& zone : zones) {
    // Taken by value because the zone is written into the trigger, and the shared list is reused
    // for the next zone.
    for (Preset p : presets) {
      p.trigger.tz = zone;
      out.push_back({p.cron, ta::parse_cron_schedule(p.trigger).value()});
    }
    for (const std::string& cron : crons) {
      api::ScheduleTrigger t;
      t.preset = api::SchedulePreset::Cron;
      t.cron = cron;
      t.tz = zone;
      out.push_back({cron, ta::parse_cron_schedule(t).value()});
    }
  }
  return out;
}

}  // namespace

int main() {
  const std::vector<Walk> all = walks();
  const Timestamp start{std::chrono::seconds{start_epoch}};

  // Ours: the best of a few rounds of every walk.
  std::vector<std::vector<Timestamp>> answers(all.size());
  // Larger than any real round, so the first round always replaces it.
  double best_seconds = 1e30;
  std::size_t nexts = 0;
  for (int round = 0; round < 5; ++round) {
    // Reset each round, so the count covers one round just as best_seconds does.
    nexts = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t w = 0; w < all.size(); ++w) {
      std::vector<Timestamp>& out = answers[w];
      // Keeps the capacity, so later rounds append without allocating again.
      out.clear();
      Timestamp after = start;
      for (std::uint32_t i = 0; i < walk_length; ++i) {
        const auto next = ta::next_occurrence(all[w].schedule, after);
        // A schedule with no further occurrence ends its walk early; the rate then counts only the
        // answers found.
        if (!next) break;
        out.push_back(*next);
        after = *next;
      }
      nexts += out.size();
    }
    best_seconds = std::min(best_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double next_per_s = static_cast<double>(nexts) / best_seconds;

  // croniter on the same walks; its pointwise answers from our previous ones.
  tessarin::test::CroniterRequest request;
  for (std::size_t w = 0; w < all.size(); ++w) {
    tessarin::test::CroniterWalk walk{all[w].label, std::string(all[w].schedule.tz.name()), start_epoch,
                                      walk_length, {}};
    Timestamp after = start;
    for (Timestamp t : answers[w]) {
      // For answers a0, a1, a2 the questions are start, a0, a1, so afters[i] is the instant that
      // led to answers[w][i]. Asking croniter from our instants keeps one disagreement from
      // shifting every later pair of the walk.
      walk.afters.push_back(epoch(after));
      after = t;
    }
    request.walks.push_back(std::move(walk));
  }
  std::string why;
  const auto reply = tessarin::test::ask_croniter(request, TESSARIN_SOURCE_DIR "/tests/support/croniter_oracle.py", why);
  if (!reply) {
    std::fprintf(stderr, "schedule_bench: %s\n", why.c_str());
    return 1;
  }
  std::size_t croniter_nexts = 0;
  // Entries without a value add 0, so only occurrences croniter really found count towards its
  // rate.
  for (const auto& w : reply->walks)
    for (const auto& t : w.walk) croniter_nexts += t.has_value();
  const double croniter_per_s = static_cast<double>(croniter_nexts) / reply->seconds;

  std::size_t mismatches = 0;
  std::size_t compared = 0;
  std::size_t explained = 0;
  for (std::size_t w = 0; w < all.size(); ++w) {
    const auto& walk = request.walks[w];
    for (std::size_t i = 0; i < answers[w].size(); ++i) {
      const auto theirs = reply->walks[w].pointwise[i];
      const std::int64_t ours = epoch(answers[w][i]);
      // The later of the two answers decides, so a pair is dropped as soon as either side reaches
      // the limit. The monthly walk spans over 80 years, yet only its 132 occurrences from 2026 to
      // 2036 can be compared.
      if (!theirs || std::max(*theirs, ours) >= last_listed_change) continue;
      ++compared;
      if (*theirs == ours) continue;
      // Such pairs were already added to compared, which is therefore the sum of equal, explained
      // and mismatched pairs.
      if (tessarin::test::clock_change_explains(walk.zone, walk.afters[i], *theirs, ours)) {
        ++explained;
        continue;
      }
      // The increment sits in the condition, so counting goes on after the tenth report.
      if (++mismatches <= 10)
        std::fprintf(stderr, "mismatch: %s in %s after %s: ours %s, croniter %s\n", walk.pattern.c_str(),
                     walk.zone.c_str(), tessarin::format_rfc3339(Timestamp{std::chrono::seconds{walk.afters[i]}}).c_str(),
                     tessarin::format_rfc3339(answers[w][i]).c_str(),
                     tessarin::format_rfc3339(Timestamp{std::chrono::seconds{*theirs}}).c_str());
    }
  }

  // Catch-up after a week offline: every 5-minute occurrence of the week, for
  // 100 automations with two schedules each.
  std::vector<ta::Schedule> catch_up;
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                          "Asia/Kathmandu"};
  // 100 automations times two schedules, 50 in each zone; parsing them stays outside the timed
  // part.
  for (int a = 0; a < 200; ++a) {
    api::ScheduleTrigger t;
    t.preset = api::SchedulePreset::Cron;
    t.cron = "*/5 * * * *";
    t.tz = zones[static_cast<std::size_t>(a) % zones.size()];
    catch_up.push_back(ta::parse_cron_schedule(t).value());
  }
  // 2026-03-22T00:00:00Z. 2,016 steps of 5 minutes are exactly 7 days, so each schedule ends at
  // 2026-03-29T00:00:00Z.
  const Timestamp offline_from = start + std::chrono::days{80};
  const auto c0 = std::chrono::steady_clock::now();
  std::size_t caught = 0;
  for (const ta::Schedule& s : catch_up) {
    Timestamp after = offline_from;
    for (int i = 0; i < 2016; ++i) {
      after = ta::next_occurrence(s, after).value();
      // Reaches 200 * 2016 = 403,200, printed as catch_up_occurrences.
      ++caught;
    }
  }
  const double catch_up_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();

  // Doubled braces print as single ones. Diagnostics go to stderr, so stdout carries just this
  // line. Mismatches don't change the exit status; a caller has to read the field.
  std::printf("%s\n", fmt::format("{{\"next_per_s\": {:.0f}, \"croniter_per_s\": {:.0f}, \"speedup\": {:.1f}, "
                                  "\"mismatches\": {}, \"compared\": {}, \"clock_change_pairs\": {}, "
                                  "\"catch_up_occurrences\": {}, \"catch_up_ms\": {:.1f}}}",
                                  next_per_s, croniter_per_s, next_per_s / croniter_per_s, mismatches, compared,
                                  explained, caught, catch_up_ms)
                          .c_str());
  return 0;
}
