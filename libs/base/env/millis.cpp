/*
 * Parses an environment value strictly into milliseconds, giving nullopt for whatever does not
 * fit.
 */
#include "base/env/millis.hpp"

#include <charconv>
#include <cstdint>

namespace tessarin::env {

std::optional<std::chrono::milliseconds> positive_millis(const Environment& env, std::string_view name) {
  auto v = env.raw(name);
  if (!v || v->empty() || v->front() < '0' || v->front() > '9') return std::nullopt;
  std::int64_t ms = 0;
  const char* end = v->data() + v->size();
  auto [stop, ec] = std::from_chars(v->data(), end, ms);
  // "250ms" stops before the end, and a number too large for 64 bits sets ec.
  if (ec != std::errc() || stop != end || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace tessarin::env
