/*
 * Compares the text that format_time and format_line return with literal expected strings, byte
 * for byte. Each Event carries its time as data, built by at() and tp() or left at the epoch, so
 * whole lines can be spelled out without reading a clock. Coloured output is compared with its
 * plain form after strip_ansi has removed the colour codes.
 */
#include "base/log/format.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tessarin::log {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// Where the system clock ticks in microseconds this cast drops the last three digits, which the
// six-digit output does not show anyway.
system_clock::time_point tp(sys_time<nanoseconds> t) { return time_point_cast<system_clock::duration>(t); }

// Removes colour sequences only (ESC, "[", digits or ";", "m"). Any other escape stays in the text
// and makes a comparison fail.
std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(LogFormat, TimeIsUtcWithSixFractionDigitsTruncated) {
  struct Case {
    sys_time<nanoseconds> time;
    const char* text;
  };
  // 678'901'999 ns must print .678901; rounding would give .678902. Rounding the leap-day case
  // would even carry it into March. 1'000 ns is one microsecond and shows the zero padding.
  const Case cases[] = {
      {at(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00.000000Z"},
      {at(2026, 1, 2, 3, 4, 5, 678'901'999), "2026-01-02T03:04:05.678901Z"},
      {at(2024, 2, 29, 23, 59, 59, 999'999'999), "2024-02-29T23:59:59.999999Z"},
      {at(2026, 12, 31, 12, 0, 7, 1'000), "2026-12-31T12:00:07.000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(tp(c.time)), c.text);
}

TEST(LogFormat, PlainLineHasTimeLevelTargetMessageAndFields) {
  const Field fields[] = {{"peer", 3}, {"error", std::string("unexpected eof")}, {"ok", true}};
  Event event{tp(at(2026, 1, 2, 3, 4, 5, 678'901'000)), Level::warn, "rpc", "dropping malformed client frame",
              fields};
  EXPECT_EQ(format_line(event, false),
            "2026-01-02T03:04:05.678901Z  WARN rpc: dropping malformed client frame peer=3 error=unexpected eof "
            "ok=true\n");

  // Without fields the newline follows the message directly, with no space left over.
  Event bare{tp(at(2026, 1, 2, 3, 4, 5, 0)), Level::info, "engine", "started", {}};
  EXPECT_EQ(format_line(bare, false), "2026-01-02T03:04:05.000000Z  INFO engine: started\n");
}

TEST(LogFormat, LevelsAreRightAlignedInFiveCharacters) {
  struct Case {
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {Level::error, "1970-01-01T00:00:00.000000Z ERROR t: m\n"},
      {Level::warn, "1970-01-01T00:00:00.000000Z  WARN t: m\n"},
      {Level::info, "1970-01-01T00:00:00.000000Z  INFO t: m\n"},
      {Level::debug, "1970-01-01T00:00:00.000000Z DEBUG t: m\n"},
      {Level::trace, "1970-01-01T00:00:00.000000Z TRACE t: m\n"},
  };
  // The empty time is the epoch. Four-letter names get one space of padding after the separator,
  // hence two spaces before WARN and INFO.
  for (const auto& c : cases) EXPECT_EQ(format_line(Event{{}, c.level, "t", "m", {}}, false), c.line);
}

TEST(LogFormat, ColourOnlyAddsEscapeCodes) {
  const Field fields[] = {{"chat", "c1"}};
  for (Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    Event event{tp(at(2026, 5, 6, 7, 8, 9, 10'000)), level, "chat2", "http push failed; will retry", fields};
    std::string plain = format_line(event, false);
    std::string coloured = format_line(event, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_EQ(strip_ansi(coloured), plain);
    EXPECT_TRUE(coloured.ends_with("\n"));
  }
  // Errors stand out in red.
  EXPECT_NE(format_line(Event{{}, Level::error, "t", "m", {}}, true).find("\x1b[31mERROR"), std::string::npos);
}

// A value is outside text (an error a remote or a caller wrote): it cannot
// start a line of its own or reach the terminal as an escape sequence.
TEST(LogFormat, ControlCharactersOfValuesAreEscaped) {
  // A std::string and not a char pointer, because one value contains a NUL byte and needs its
  // explicit length of 7.
  struct Case {
    std::string value;
    const char* shown;
  };
  const Case cases[] = {
      {"folder/evil\n2027-01-02T00:00:00Z  INFO FORGED-LOG-LINE", "folder/evil\\n2027-01-02T00:00:00Z  INFO FORGED-LOG-LINE"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      // C1 controls as UTF-8 (U+009B is a terminal's one-byte CSI).
      {"csi\xc2\x9b" "31m", "csi\\u{9b}31m"},
      // Printable text stays as it is, other than ASCII too.
      {"na\xc3\xafve \xe2\x80\x94 C:\\path", "na\xc3\xafve \xe2\x80\x94 C:\\path"},
  };
  for (const auto& c : cases) {
    const Field fields[] = {{"error", c.value}};
    for (bool colour : {false, true}) {
      auto line = format_line(Event{{}, Level::warn, "t", "m", fields}, colour);
      if (colour) line = strip_ansi(line);
      EXPECT_EQ(line, std::string("1970-01-01T00:00:00.000000Z  WARN t: m error=") + c.shown + "\n") << c.shown;
    }
  }
}

}  // namespace
}  // namespace tessarin::log
