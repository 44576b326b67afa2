/*
 * Finds a response header by scanning the stored lines in order and splitting each at its first
 * colon, so a value may contain colons itself.
 */
#include "base/http/request.hpp"

#include "base/text/unicode.hpp"

namespace tessarin::http {

std::optional<std::string> Response::header(std::string_view name) const {
  const auto wanted = text::ascii_lower(name);
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || text::ascii_lower(std::string_view(line).substr(0, colon)) != wanted) continue;
    return std::string(text::trim(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

}  // namespace tessarin::http
