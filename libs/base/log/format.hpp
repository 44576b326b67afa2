// The one-line text form of a log event, shared by every output:
//
//   2026-01-02T03:04:05.678901Z  WARN rpc: dropping malformed client frame peer=3 error=eof
//
// the time in UTC with six fraction digits, the level right-aligned in five
// characters, the target and a colon, the message, then the fields as
// name=value. With colour, ANSI codes set off the time, level, target and
// field names. Pure functions: safe from any thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/log/log.hpp"

namespace tessarin::log {

struct Event {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// "2026-01-02T03:04:05.678901Z": truncated to whole microseconds.
std::string format_time(std::chrono::system_clock::time_point time);

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level level) noexcept;

// The whole line, ending with a line feed.
std::string format_line(const Event& event, bool colour);

}  // namespace tessarin::log
