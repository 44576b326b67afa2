/*
 * Builds the text line for one event. format_line appends the time, level, target, message and
 * fields in order to a single string, using styled for the parts that take colour and append_value
 * for field values. The functions share no mutable state, and the colour flag is the caller's
 * choice.
 */
#include "base/log/format.hpp"

namespace tessarin::log {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

// Appends `text`, wrapped in `code` ... reset when colour is on.
void styled(std::string& out, bool colour, std::string_view code, std::string_view text) {
  if (colour) out += code;
  out += text;
  if (colour) out += reset;
}

// Appends a field's value with its control characters escaped (\n, \r, \t,
// \u{1b}; C1 controls too): a value can hold any outside text (an error a
// remote sent), and raw, it could forge a line or steer a terminal.
void append_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly count as below 0x20.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
    else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(value[i + 1]) <= 0x9f)
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[++i]));
    else out += static_cast<char>(c);
  }
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the remainder after taking off the day is
  // never negative. One microsecond before the epoch gives 1969-12-31 and 23:59:59.999999, where
  // rounding towards zero would pick the wrong day.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  // Five characters like the real labels, so the columns stay aligned for a value outside the
  // enum.
  return "?????";
}

std::string format_line(const Event& event, bool colour) {
  std::string out;
  // The fixed parts take 37 bytes, and colour adds 25, so 64 covers a line without fields; fields
  // may make the string grow.
  out.reserve(64 + event.target.size() + event.message.size());
  styled(out, colour, dim, format_time(event.time));
  out += ' ';
  styled(out, colour, level_colour(event.level), level_label(event.level));
  out += ' ';
  if (colour) out += dim;
  out += event.target;
  out += ':';
  if (colour) out += reset;
  out += ' ';
  out += event.message;
  for (const auto& field : event.fields) {
    out += ' ';
    styled(out, colour, italic, field.name);
    out += '=';
    append_value(out, field.value);
  }
  out += '\n';
  return out;
}

}  // namespace tessarin::log
