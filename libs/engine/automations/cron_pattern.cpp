/*
 * Reads a five-field cron text into bit sets and searches local calendar time for the next minute
 * those sets allow. parse_cron_pattern splits the text, has read_field turn each part into a
 * 64-bit set, and notes whether the day fields leave any value out. next_local_match then walks
 * years, months, days, hours and minutes, with next_bit jumping to the next allowed value. It
 * works on wall-clock time alone and knows nothing of time zones or of skipped and repeated hours.
 */
#include "engine/automations/cron_pattern.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace tessarin::engine::automations {
namespace {

// The bounds are inclusive and also give the reach of "*". names is null for a field that takes
// numbers only.
struct FieldSpec {
  std::string_view name;
  int low;
  int high;
  const std::array<std::string_view, 12>* names;  // value `low + i` for names[i]
};

constexpr std::array<std::string_view, 12> month_names{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
// Seven names leave five empty slots, so that both tables have the type FieldSpec points to;
// read_value skips the empty ones.
constexpr std::array<std::string_view, 12> weekday_names{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr std::array<FieldSpec, 5> fields{{{"minute", 0, 59, nullptr},
                                           {"hour", 0, 23, nullptr},
                                           {"day of month", 1, 31, nullptr},
                                           {"month", 1, 12, &month_names},
                                           {"day of week", 0, 7, &weekday_names}}};

// Names are tried first and stand for low plus their index: "mar" is 1 + 2 = 3 and "sun" is 0 + 0
// = 0. Other text must be a number from end to end, so "5x" fails.
Result<int> read_value(const FieldSpec& spec, std::string_view text) {
  if (spec.names) {
    const std::string name = text::ascii_lower(text);
    for (std::size_t i = 0; i < spec.names->size(); ++i)
      if (!(*spec.names)[i].empty() && (*spec.names)[i] == name) return spec.low + static_cast<int>(i);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    return fail(fmt::format("{}: {:?} is not a number", spec.name, std::string(text)));
  if (value < spec.low || value > spec.high)
    return fail(fmt::format("{}: {} is out of range {}-{}", spec.name, value, spec.low, spec.high));
  return value;
}

// One comma-separated field as a bit set over spec.low..spec.high.
Result<std::uint64_t> read_field(const FieldSpec& spec, std::string_view text) {
  // List items are joined by OR, so repeats and overlaps change nothing. A trailing comma leaves
  // an empty last item, which read_value refuses.
  std::uint64_t bits = 0;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    int step = 1;
    const bool stepped = item.find('/') != std::string_view::npos;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      const std::string_view step_text = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || ec != std::errc{} || end != step_text.data() + step_text.size() || step < 1)
        return fail(fmt::format("{}: {:?} is not a step", spec.name, std::string(step_text)));
      item = item.substr(0, slash);
    }
    int first = spec.low;
    int last = spec.high;
    if (item != "*") {
      const std::size_t dash = item.find('-');
      auto a = read_value(spec, item.substr(0, dash));
      if (!a) return fail(std::move(a.error()));
      first = *a;
      last = *a;
      if (dash != std::string_view::npos) {
        auto b = read_value(spec, item.substr(dash + 1));
        if (!b) return fail(std::move(b.error()));
        last = *b;
        // Ranges do not wrap: "fri-sun" reads as 5-0 and fails, while "fri-7" covers Friday to
        // Sunday.
        if (last < first) return fail(fmt::format("{}: the range {}-{} runs backwards", spec.name, first, last));
      } else if (stepped) {
        last = spec.high;  // "a/n": from a to the end
      }
    }
    // The highest value is 59, so each shift fits in 64 bits. For minutes, "5/20" sets 5, 25 and
    // 45, and "10-30/10" sets 10, 20 and 30.
    for (int v = first; v <= last; v += step) bits |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return bits;
}

std::uint64_t full(int low, int high) {
  std::uint64_t bits = 0;
  for (int v = low; v <= high; ++v) bits |= std::uint64_t{1} << v;
  return bits;
}

// The lowest set bit at or above `from`, or -1.
int next_bit(std::uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined, so such a start is answered first. With
  // bits 9 and 17 set, 10 gives 17 and 18 gives -1.
  if (from >= 64) return -1;
  const std::uint64_t above = bits & (~std::uint64_t{0} << from);
  return above ? std::countr_zero(above) : -1;
}

}  // namespace

bool CronPattern::single_time() const { return std::popcount(minutes) == 1 && std::popcount(hours) == 1; }

Result<CronPattern> parse_cron_pattern(std::string_view text) {
  const std::vector<std::string_view> parts = text::split_white_space(text);
  if (parts.size() != fields.size()) return fail("a cron pattern has 5 fields");
  std::array<std::uint64_t, 5> bits{};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    auto read = read_field(fields[f], parts[f]);
    if (!read) return fail(std::move(read.error()));
    bits[f] = *read;
  }
  // Must come before the comparison with full(0, 6): "*" sets bits 0 to 7 and counts as
  // unrestricted only after this fold.
  if (bits[4] & (std::uint64_t{1} << 7)) bits[4] = (bits[4] & ~(std::uint64_t{1} << 7)) | 1;  // 7 is Sunday
  CronPattern pattern;
  pattern.minutes = bits[0];
  pattern.hours = static_cast<std::uint32_t>(bits[1]);
  pattern.days = static_cast<std::uint32_t>(bits[2]);
  pattern.months = static_cast<std::uint16_t>(bits[3]);
  pattern.weekdays = static_cast<std::uint8_t>(bits[4]);
  pattern.days_restricted = bits[2] != full(1, 31);
  pattern.weekdays_restricted = bits[4] != full(0, 6);
  return pattern;
}

namespace {

// "0 0 13 * 5" restricts both fields and matches the 13th as well as Fridays. In "0 0 * * 5"
// by_date is true for every day, so the weekday alone decides.
bool day_matches(const CronPattern& p, date::local_days day, unsigned day_of_month) {
  const bool by_date = (p.days >> day_of_month) & 1U;
  const bool by_weekday = (p.weekdays >> date::weekday(day).c_encoding()) & 1U;
  if (p.days_restricted && p.weekdays_restricted) return by_date || by_weekday;
  return by_date && by_weekday;
}

}  // namespace

// The start minute itself may be returned. The local year, month, day, hour and minute form a
// cursor: when a larger part moves on, the smaller ones must go back to their first value, or
// early times in the new period would be missed.
std::optional<LocalMinute> next_local_match(const CronPattern& p, LocalMinute from) {
  using namespace std::chrono;
  const date::local_days start_day = date::floor<date::days>(from);
  date::year_month_day ymd{start_day};
  const auto since_midnight = from - start_day;
  int hour = static_cast<int>(duration_cast<hours>(since_midnight).count());
  int minute = static_cast<int>((since_midnight - hours{hour}).count());
  const int last_year = static_cast<int>(ymd.year()) + cron_search_years;
  int year = static_cast<int>(ymd.year());
  int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int day = static_cast<int>(static_cast<unsigned>(ymd.day()));

  while (year <= last_year) {
    const int m = next_bit(p.months, month);
    if (m < 0) {  // no month left this year
      ++year, month = 1, day = 1, hour = 0, minute = 0;
      continue;
    }
    if (m != month) month = m, day = 1, hour = 0, minute = 0;
    const auto ym = date::year{year} / date::month{static_cast<unsigned>(month)};
    // Bounds the day loop so that no invalid date is built. "0 9 29 2 *" from 1 March 2025 passes
    // the 28-day Februaries of 2026 and 2027 and gives 29 February 2028, 09:00.
    const int month_days = static_cast<int>(static_cast<unsigned>((ym / date::last).day()));
    for (; day <= month_days; ++day, hour = 0, minute = 0) {
      const date::local_days local_day{ym / date::day{static_cast<unsigned>(day)}};
      if (!day_matches(p, local_day, static_cast<unsigned>(day))) continue;
      for (int h = next_bit(p.hours, hour); h >= 0; h = next_bit(p.hours, h + 1), minute = 0) {
        // The start minute counts only within the start hour. For "30 9 * * *", 08:45 gives 09:30
        // the same day; 09:45 finds nothing left in hour 9 and gives 09:30 the next day.
        const int mi = next_bit(p.minutes, h == hour ? minute : 0);
        if (mi < 0) continue;
        return LocalMinute{local_day} + hours{h} + minutes{mi};
      }
    }
    if (++month > 12) ++year, month = 1;
    day = 1, hour = 0, minute = 0;
  }
  // Reached by a pattern such as "0 0 30 2 *", whose date never occurs.
  return std::nullopt;
}

}  // namespace tessarin::engine::automations
