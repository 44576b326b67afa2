// python3-croniter as the oracle of next cron occurrences: runs
// support/croniter_oracle.py over a batch of walks and reads its answers,
// and tells a disagreement that a clock change explains (an answer in or
// across a skipped or repeated local hour, which croniter handles by its
// own rules) from a real one.
//
// Header-only, for tests and benches; one call at a time per caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "support/captured_run.hpp"

namespace tessarin::test {

struct CroniterWalk {
  std::string pattern;
  std::string zone;
  std::int64_t start = 0;
  std::uint32_t count = 0;
  std::vector<std::int64_t> afters;
};
TESSARIN_JSON_RECORD(CroniterWalk, "CroniterWalk", (pattern, "pattern", required), (zone, "zone", required),
                     (start, "start", required), (count, "count", required), (afters, "afters", required));

struct CroniterRequest {
  std::vector<CroniterWalk> walks;
};
TESSARIN_JSON_RECORD(CroniterRequest, "CroniterRequest", (walks, "walks", required));

struct CroniterAnswer {
  std::vector<std::optional<std::int64_t>> walk;
  std::vector<std::optional<std::int64_t>> pointwise;
};
TESSARIN_JSON_RECORD(CroniterAnswer, "CroniterAnswer", (walk, "walk", required),
                     (pointwise, "pointwise", required));

struct CroniterReply {
  double seconds = 0;
  std::vector<CroniterAnswer> walks;
};
TESSARIN_JSON_RECORD(CroniterReply, "CroniterReply", (seconds, "seconds", required), (walks, "walks", required));

// Nullopt (with the reason in `why`) when Python or croniter is missing.
inline std::optional<CroniterReply> ask_croniter(const CroniterRequest& request, const std::string& script,
                                                 std::string& why) {
  // The system's Python: croniter is its Debian package.
  const std::optional<std::string> python = find_program("python3");
  if (!python) {
    why = "no python3";
    return std::nullopt;
  }
  const CapturedRun run = run_captured({*python, script}, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}},
                                       json::write(request), std::chrono::minutes(5));
  if (run.exit_code != 0) {
    why = "croniter_oracle.py failed (is python3-croniter installed?)";
    return std::nullopt;
  }
  auto reply = json::read<CroniterReply>(std::string_view(run.out));
  if (!reply) {
    why = "unreadable oracle reply: " + reply.error().message();
    return std::nullopt;
  }
  return std::move(*reply);
}

// True when the zone's offset changes between `after` and the later of the
// two answers, or either answer's local time is skipped or repeated: the
// pair belongs to the table tests of the clock-change rules.
inline bool clock_change_explains(const std::string& zone_name, std::int64_t after, std::int64_t a,
                                  std::int64_t b) {
  using namespace std::chrono;
  const date::time_zone* zone = date::locate_zone(zone_name);
  const std::int64_t last = std::max(a, b);
  const date::sys_info info = zone->get_info(date::sys_seconds{seconds{after}});
  if (info.end <= date::sys_seconds{seconds{last}}) return true;
  for (std::int64_t t : {a, b}) {
    const date::sys_info at = zone->get_info(date::sys_seconds{seconds{t}});
    const date::local_seconds local{seconds{t} + at.offset};
    if (zone->get_info(local).result != date::local_info::unique) return true;
    // Within an hour of a change: croniter moves such answers by the offset.
    if (at.begin > date::sys_seconds{seconds{t}} - hours{3} || at.end < date::sys_seconds{seconds{t}} + hours{3})
      return true;
  }
  return false;
}

}  // namespace tessarin::test
