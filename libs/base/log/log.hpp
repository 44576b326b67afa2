// Structured logging: one process-wide setup, events with a target, a level,
// a message and named fields. The setup is installed by `init_logging`
// ("base/log/setup.hpp"); before that, warnings and errors go to standard
// error.
//
// Safe for concurrent use from any thread. The field values are only built
// when the level is enabled for the target, so a disabled event costs one
// filter check.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessarin::log {

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// One name=value pair of an event; the value is formatted with fmt.
struct Field {
  template <class T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(fmt::format("{}", v)) {}
  std::string_view name;
  std::string value;
};

// Whether an event of `level` for `target` passes the filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event to every output. Prefer the macros below, which skip
// building the fields when the event would be filtered out.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace tessarin::log

#define TESSARIN_LOG(level, target, message, ...)                                      \
  do {                                                                                 \
    if (::tessarin::log::enabled(level, target))                                       \
      ::tessarin::log::emit(level, target, message, {__VA_ARGS__});                     \
  } while (0)

// LOG_WARN(log_target, "malloc trimmer not started", {"error", e.message()});
#define LOG_ERROR(target, message, ...) \
  TESSARIN_LOG(::tessarin::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
  TESSARIN_LOG(::tessarin::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
  TESSARIN_LOG(::tessarin::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) \
  TESSARIN_LOG(::tessarin::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(target, message, ...) \
  TESSARIN_LOG(::tessarin::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
