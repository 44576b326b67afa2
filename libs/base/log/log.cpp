// Temporary stand-in until the logging setup lands: warnings and errors to
// standard error.
#include "base/log/log.hpp"

#include <cstdio>

namespace tessarin::log {

bool enabled(Level level, std::string_view) noexcept { return level <= Level::warn; }

void emit(Level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  std::string line = fmt::format("{}: {}", target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace tessarin::log
