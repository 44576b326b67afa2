/*
 * Follows a slash-separated path down through objects and arrays, one token per step, and returns
 * a pointer into the given value, not a copy; an empty path gives the value itself.
 */
#include "base/json/members.hpp"

#include <charconv>

namespace tessarin::json {

const Value* at_pointer(const Value& value, std::string_view pointer) {
  const Value* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    auto end = pointer.find('/');
    auto token = pointer.substr(0, end);
    // The rest keeps its leading slash for the next round's check: "/input/0" leaves "/0".
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      std::size_t index = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // Parsing may stop early, so the whole token must be used up: "1x" reads 1 but gives
      // nothing.
      if (token.empty() || ec != std::errc{} || ptr != token.data() + token.size() || index >= at->as_array().size())
        return nullptr;
      at = &at->as_array()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace tessarin::json
