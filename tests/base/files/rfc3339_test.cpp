/*
 * Tables of instants and texts pin down how RFC 3339 date-times are written and read, in a
 * nanosecond form and a millisecond form. The nanosecond form holds a signed 64-bit count from
 * 1970 and so covers only 1677 to 2262, while the millisecond form covers the years 0000 to 9999.
 * Most cases lie around one sample instant, given in whole seconds, to which fractions are added.
 * A seeded random round trip then joins the formatters to the parsers, and the last test ties the
 * millisecond clock to the system clock.
 */
#include "base/time/rfc3339.hpp"

#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

Timestamp at_ns(std::int64_t ns) { return Timestamp{nanoseconds{ns}}; }

// 2026-01-02T03:04:05Z
constexpr std::int64_t sample = 1'767'323'045;
// The product is about 1.77e18, which fits the signed 64-bit limit of about 9.22e18.
const Timestamp sample_time = at_ns(sample * 1'000'000'000);

TEST(FormatRfc3339, WritesUtcWithTheFewestExactFractionDigits) {
  struct Case {
    Timestamp time;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that is exact: 250 ms gives .250 and
  // 1500 us gives .001500. Before 1970 the second is rounded down and the fraction counts up from
  // it, so -1 ns is second -1 plus 999,999,999 ns. The last two rows are the ends of the 64-bit
  // range.
  const Case cases[] = {
      {at_ns(0), "1970-01-01T00:00:00Z"},
      {sample_time, "2026-01-02T03:04:05Z"},
      {sample_time + 250ms, "2026-01-02T03:04:05.250Z"},
      {sample_time + 1500us, "2026-01-02T03:04:05.001500Z"},
      {sample_time + 100us, "2026-01-02T03:04:05.000100Z"},
      {sample_time + 1ns, "2026-01-02T03:04:05.000000001Z"},
      {sample_time + 123'456'789ns, "2026-01-02T03:04:05.123456789Z"},
      {sample_time + 999'999'999ns, "2026-01-02T03:04:05.999999999Z"},
      {at_ns(-1), "1969-12-31T23:59:59.999999999Z"},
      {at_ns(-1'000'000), "1969-12-31T23:59:59.999Z"},
      {at_ns(-2'208'988'800'000'000'000) + 500ms, "1900-01-01T00:00:00.500Z"},
      {at_ns(std::numeric_limits<std::int64_t>::min()), "1677-09-21T00:12:43.145224192Z"},
      {at_ns(std::numeric_limits<std::int64_t>::max()), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.text);
}

TEST(FormatRfc3339, MillisecondFormClampsToFourDigitYears) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // The year is written with four digits, so the extremes of the 64-bit range are held at the last
  // millisecond of 9999 and the first of 0000. The row before them is that upper end itself and
  // passes unchanged.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {sample * 1000 + 250, "2026-01-02T03:04:05.250Z"},
      {sample * 1000 + 7, "2026-01-02T03:04:05.007Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-2'208'988'800'000, "1900-01-01T00:00:00Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::min(), "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_ms(c.ms), c.text) << c.ms;
}

TEST(ParseRfc3339, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    Timestamp time;
  };
  // An offset is subtracted to reach UTC, and the date may change on the way: 21:34:05-05:30 on 1
  // January becomes 03:04:05 on 2 January. Fraction digits count from the left, so .1 is 100 ms
  // and .25 is 250 ms. The year 2000 has a 29 February because it divides by 400.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", sample_time},
      {"2026-01-02t03:04:05z", sample_time},
      {"2026-01-02T05:04:05+02:00", sample_time},
      {"2026-01-01T21:34:05-05:30", sample_time},
      {"2026-01-02T03:04:05-00:00", sample_time},
      {"2026-01-03T02:03:05+22:59", sample_time},
      {"2026-01-02T03:04:05.25Z", sample_time + 250ms},
      {"2026-01-02T03:04:05.1Z", sample_time + 100ms},
      {"2026-01-02T03:04:05.001500Z", sample_time + 1500us},
      {"2026-01-02T03:04:05.000000001Z", sample_time + 1ns},
      {"2026-01-02T05:04:05.123456789+02:00", sample_time + 123'456'789ns},
      {"1969-12-31T23:59:59.999999999Z", at_ns(-1)},
      {"1970-01-01T00:30:00+01:00", at_ns(-1'800'000'000'000)},
      {"1900-01-01T00:00:00.5Z", at_ns(-2'208'988'800'000'000'000) + 500ms},
      {"2024-02-29T00:00:00Z", at_ns(1'709'164'800'000'000'000)},
      {"2000-02-29T00:00:00Z", at_ns(951'782'400'000'000'000)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(ParseRfc3339, RefusesTextOutsideTheForm) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each reason names the part where reading stops: in 2026-1-02 the month would be 1-, which is
  // not two digits. The year 2100 is no leap year, as it divides by 100 but not by 400. In the
  // last row the literal is split because a hex escape takes in every hex digit that follows, and
  // the 026 would become part of it.
  const Case cases[] = {
      {"", "expected a four-digit year"},
      {"2026-01-02", "expected 'T' between the date and the time"},
      {"2026-01-02 03:04:05Z", "expected 'T' between the date and the time"},
      {"2026-1-02T03:04:05Z", "expected a two-digit month"},
      {"26-01-02T03:04:05Z", "expected a four-digit year"},
      {"2026/01/02T03:04:05Z", "expected '-' after the year"},
      {"2026-01-02T03:04Z", "expected ':' after the minutes"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-01-00T00:00:00Z", "day out of range for the month"},
      {"2026-02-29T00:00:00Z", "day out of range for the month"},
      {"2100-02-29T00:00:00Z", "day out of range for the month"},
      {"2026-04-31T00:00:00Z", "day out of range for the month"},
      {"2026-01-02T24:00:00Z", "hour out of range"},
      {"2026-01-02T03:60:00Z", "minutes out of range"},
      {"2016-12-31T23:59:60Z", "leap seconds are not supported"},
      {"2026-01-02T03:04:61Z", "seconds out of range"},
      {"2026-01-02T03:04:05", "expected 'Z' or an offset such as +02:00"},
      {"2026-01-02T03:04:05.Z", "expected digits after the decimal point"},
      {"2026-01-02T03:04:05.1234567891Z", "more than 9 digits in the fraction of a second"},
      {"2026-01-02T03:04:05,5Z", "expected 'Z' or an offset such as +02:00"},
      {"2026-01-02T03:04:05+2:00", "expected an offset of the form +hh:mm or -hh:mm"},
      {"2026-01-02T03:04:05+02", "expected an offset of the form +hh:mm or -hh:mm"},
      {"2026-01-02T03:04:05+0200", "expected an offset of the form +hh:mm or -hh:mm"},
      {"2026-01-02T03:04:05+24:00", "offset hour out of range"},
      {"2026-01-02T03:04:05+02:60", "offset minutes out of range"},
      {"2026-01-02T03:04:05Z ", "unexpected text after the offset"},
      {"2026-01-02T03:04:05ZZ", "unexpected text after the offset"},
      {" 2026-01-02T03:04:05Z", "expected a four-digit year"},
      {"+2026-01-02T03:04:05Z", "expected a four-digit year"},
      {"\xef\xbc\x92" "026-01-02T03:04:05Z", "expected a four-digit year"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed) << '"' << c.text << '"';
    EXPECT_EQ(parsed.error().message(), std::string("invalid RFC 3339 date-time: ") + c.reason)
        << '"' << c.text << '"';
    // The millisecond parser must refuse the same texts, so its wider range does not make its
    // grammar looser.
    EXPECT_FALSE(parse_rfc3339_ms(c.text)) << '"' << c.text << '"';
  }
}

TEST(ParseRfc3339, InstantsBeyondNanosecondRangeNeedTheMillisecondForm) {
  struct Case {
    const char* text;
    std::int64_t ms;
  };
  // The last two rows lie one nanosecond outside the 64-bit range. As milliseconds they are
  // rounded down, so the lower one, -9,223,372,036,854.775809, becomes -9,223,372,036,855.
  const Case cases[] = {
      {"1600-01-01T00:00:00Z", -11'676'096'000'000},
      {"0000-01-01T00:00:00Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
      {"2262-04-11T23:47:16.854775808Z", 9'223'372'036'854},
      {"1677-09-21T00:12:43.145224191Z", -9'223'372'036'855},
  };
  for (const auto& c : cases) {
    const auto ns = parse_rfc3339(c.text);
    ASSERT_FALSE(ns) << c.text;
    EXPECT_EQ(ns.error().message(), "invalid RFC 3339 date-time: outside the supported years 1677 to 2262");
    const auto ms = parse_rfc3339_ms(c.text);
    ASSERT_TRUE(ms) << c.text;
    EXPECT_EQ(*ms, c.ms) << c.text;
  }
  // The ends of the nanosecond range still read.
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775807Z"), at_ns(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:43.145224192Z"), at_ns(std::numeric_limits<std::int64_t>::min()));
}

TEST(ParseRfc3339, MillisecondFormRoundsSubMillisecondsTowardsThePast) {
  EXPECT_EQ(parse_rfc3339_ms("2026-01-02T03:04:05.250999Z"), sample * 1000 + 250);
  // Here the instant is -0.1 ms. Rounding down gives -1, where cutting towards zero would give 0
  // and move it into 1970.
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59.9999Z"), -1);
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00.000001Z"), 0);
}

TEST(Rfc3339, FormattedTimesReadBackExactly) {
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<std::int64_t> any_ns(std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max());
  // These are the first millisecond of year 0000 and the last of 9999. Beyond them the formatter
  // clamps, and the text could not read back to the same number.
  std::uniform_int_distribution<std::int64_t> any_ms(-62'167'219'200'000, 253'402'300'799'999);
  for (int i = 0; i < 20'000; ++i) {
    // Whole seconds, milliseconds and microseconds as well as arbitrary nanoseconds.
    static constexpr std::int64_t units[] = {1'000'000'000, 1'000'000, 1'000, 1};
    const std::int64_t unit = units[i % 4];
    // Dividing and multiplying again drops what is below the unit: with whole seconds
    // 1,999,999,999 becomes 1,000,000,000. Integer division goes towards zero, so the product
    // cannot leave the 64-bit range.
    const Timestamp time = at_ns(any_ns(random) / unit * unit);
    const auto text = format_rfc3339(time);
    EXPECT_EQ(parse_rfc3339(text), time) << text;

    const std::int64_t ms = any_ms(random);
    const auto ms_text = format_rfc3339_ms(ms);
    EXPECT_EQ(parse_rfc3339_ms(ms_text), ms) << ms_text;
  }
}

TEST(Clock, MillisecondsAreTruncatedWallClockReadings) {
  EXPECT_EQ(to_ms(at_ns(1'999'999)), 1);
  // One nanosecond before 1970 belongs to millisecond -1, so the conversion rounds down as the
  // parser does.
  EXPECT_EQ(to_ms(at_ns(-1)), -1);
  EXPECT_EQ(to_ms(sample_time + 250ms + 999us), sample * 1000 + 250);

  using std::chrono::system_clock;
  const auto ms_of = [](system_clock::time_point t) {
    // The same rounding down as in to_ms is needed here, or the readings on either side could
    // differ from now_ms by a millisecond.
    return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  };
  const auto before = ms_of(system_clock::now());
  const auto reading = now_ms();
  const auto after = ms_of(system_clock::now());
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
}

}  // namespace
}  // namespace tessarin
