/*
 * Converts between points in time and RFC 3339 text through Instant, a pair of whole seconds and
 * non-negative nanoseconds. Writing splits the integer time into that pair and hands it to
 * format_instant. Reading runs parse_instant, which scans the text from left to right, checks the
 * ranges and subtracts the offset, and then narrows the pair to a Timestamp or to milliseconds.
 * Errors from parse_instant are passed on unchanged; the Timestamp reader adds its own for
 * instants that don't fit.
 */
#include "base/time/rfc3339.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace tessarin {
namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;

// Seconds since the epoch and the nanoseconds past that second (always 0 to
// 999999999, also before 1970), wide enough for every year of the text form.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// Expects a year from 0 to 9999, so that four digits hold it, and nanos from 0 to 999999999.
std::string format_instant(Instant t) {
  using namespace std::chrono;
  const sys_seconds whole{seconds{t.seconds}};
  // floor rounds down before 1970 as well, so the time of day is never negative: second -1 falls
  // on 1969-12-31 at 23:59:59.
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss time{whole - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120'000'000 ns is written .120 and
  // 1'500 ns is written .000001500.
  if (t.nanos % 1'000'000 == 0) {
    if (t.nanos != 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  out += 'Z';
  return out;
}

std::unexpected<Error> invalid(std::string_view reason) {
  return fail(fmt::format("invalid RFC 3339 date-time: {}", reason));
}

// A cursor over the text; each read consumes only on success.
class Scanner {
public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits; on failure neither the position nor `value` changes. The counts
  // used here are at most 4, so v can't overflow.
  bool number(std::size_t count, int& value) {
    if (text_.size() - pos_ < count) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    value = v;
    return true;
  }

  bool literal(char a, char b = '\0') {
    if (pos_ == text_.size()) return false;
    const char c = text_[pos_];
    // A zero `b` means there is no second choice; without that test a zero byte in the text would
    // match it.
    if (c != a && (b == '\0' || c != b)) return false;
    ++pos_;
    return true;
  }

  // The run of digits from here (possibly empty), consumed.
  std::string_view digits() {
    const auto start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool at_end() const { return pos_ == text_.size(); }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Checks the form of the whole text first and the ranges of the date and time after it, so a
// malformed text is reported as such even when its month is also out of range. The offset's own
// ranges are checked as it is read.
Result<Instant> parse_instant(std::string_view text) {
  Scanner in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.number(4, year)) return invalid("expected a four-digit year");
  if (!in.literal('-')) return invalid("expected '-' after the year");
  if (!in.number(2, month)) return invalid("expected a two-digit month");
  if (!in.literal('-')) return invalid("expected '-' after the month");
  if (!in.number(2, day)) return invalid("expected a two-digit day");
  if (!in.literal('T', 't')) return invalid("expected 'T' between the date and the time");
  if (!in.number(2, hour)) return invalid("expected a two-digit hour");
  if (!in.literal(':')) return invalid("expected ':' after the hour");
  if (!in.number(2, minute)) return invalid("expected two-digit minutes");
  if (!in.literal(':')) return invalid("expected ':' after the minutes");
  if (!in.number(2, second)) return invalid("expected two-digit seconds");

  std::int64_t nanos = 0;
  if (in.literal('.')) {
    const auto fraction = in.digits();
    if (fraction.empty()) return invalid("expected digits after the decimal point");
    if (fraction.size() > 9) return invalid("more than 9 digits in the fraction of a second");
    // Pads on the right to nine digits, so .5 becomes 500'000'000 ns.
    for (std::size_t i = 0; i < 9; ++i)
      nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }

  int offset_seconds = 0;
  if (!in.literal('Z', 'z')) {
    int sign = 0;
    if (in.literal('+')) sign = 1;
    else if (in.literal('-')) sign = -1;
    else return invalid("expected 'Z' or an offset such as +02:00");
    int offset_hour = 0, offset_minute = 0;
    if (!in.number(2, offset_hour) || !in.literal(':') || !in.number(2, offset_minute))
      return invalid("expected an offset of the form +hh:mm or -hh:mm");
    if (offset_hour > 23) return invalid("offset hour out of range");
    if (offset_minute > 59) return invalid("offset minutes out of range");
    // The sign applies to hours and minutes together: -05:30 is -(18'000 + 1'800) = -19'800
    // seconds.
    offset_seconds = sign * (offset_hour * 3600 + offset_minute * 60);
  }
  if (!in.at_end()) return invalid("unexpected text after the offset");

  using namespace std::chrono;
  if (month < 1 || month > 12) return invalid("month out of range");
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused here, as is day 00.
  if (!date.ok()) return invalid("day out of range for the month");
  if (hour > 23) return invalid("hour out of range");
  if (minute > 59) return invalid("minutes out of range");
  // Tested ahead of the general range so that a leap second gets its own message.
  if (second == 60) return invalid("leap seconds are not supported");
  if (second > 59) return invalid("seconds out of range");

  const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
  // Local time minus its offset is UTC: 1970-01-01T00:30:00+02:00 gives 1'800 - 7'200 = -5'400,
  // which is 22:30 on the day before.
  return Instant{days_since_epoch * 86'400 + hour * 3'600 + minute * 60 + second - offset_seconds, nanos};
}

}  // namespace

std::string format_rfc3339(Timestamp time) {
  // Plain integer division: std::chrono::floor to seconds overflows near the
  // earliest Timestamp.
  const std::int64_t ns = time.time_since_epoch().count();
  const std::int64_t rest = ns % nanos_per_second;
  // Division truncates towards zero, so a negative remainder borrows a second to keep nanos
  // non-negative: -1 ns becomes second -1 with 999'999'999 ns.
  if (rest < 0) return format_instant({ns / nanos_per_second - 1, rest + nanos_per_second});
  return format_instant({ns / nanos_per_second, rest});
}

std::string format_rfc3339_ms(std::int64_t ms) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
  constexpr std::int64_t first = -62'167'219'200'000;
  constexpr std::int64_t last = 253'402'300'799'999;
  ms = std::clamp(ms, first, last);
  const std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  // Since seconds was rounded down, the difference is 0 to 999: ms -1 gives second -1 and 999 ms.
  return format_instant({seconds, (ms - seconds * 1000) * 1'000'000});
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  // Before 1970 the whole seconds are counted from the next second up, so the
  // earliest Timestamp does not overflow on the way.
  const bool borrow = instant->seconds < 0 && instant->nanos > 0;
  // Second -9'223'372'037 with 145'224'192 ns is the earliest Timestamp. Multiplying that second
  // directly would overflow; second -9'223'372'036 with -854'775'808 ns fits exactly.
  const std::int64_t seconds = borrow ? instant->seconds + 1 : instant->seconds;
  const std::int64_t rest = borrow ? instant->nanos - nanos_per_second : instant->nanos;
  std::int64_t nanos = 0;
  // The checked operations turn an instant that doesn't fit in 64-bit nanoseconds, such as one in
  // year 9999, into an error.
  if (__builtin_mul_overflow(seconds, nanos_per_second, &nanos) || __builtin_add_overflow(nanos, rest, &nanos))
    return invalid("outside the supported years 1677 to 2262");
  return Timestamp{std::chrono::nanoseconds{nanos}};
}

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  // Four-digit years keep the product far inside 64 bits. nanos is never negative, so dropping its
  // remainder rounds towards the past: second -1 with 999'999'999 ns gives -1'000 + 999 = -1.
  return instant->seconds * 1000 + instant->nanos / 1'000'000;
}

}  // namespace tessarin
