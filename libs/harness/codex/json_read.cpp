/*
 * Reads single values out of loosely shaped JSON, answering a missing or mistyped value with
 * nullptr, nullopt or an empty string. The pointer-returning lookups hand out addresses inside the
 * caller's document, so these are valid only while it lives unchanged. The typed readers accept
 * nullptr, so a lookup's result can be passed straight to them.
 */
#include "harness/codex/json_read.hpp"

#include <charconv>
#include <limits>

namespace tessarin::harness::codex {

const json::Value* first_present(const json::Value& value, Keys keys) {
  if (!value.is_object()) return nullptr;
  // Presence decides, not type: with keys "a" and "b", {"a":5,"b":"x"} yields the 5, and
  // first_string then returns an empty string instead of trying "b".
  for (auto key : keys)
    if (const auto* member = value.find(key)) return member;
  return nullptr;
}

std::string first_string(const json::Value& value, Keys keys) {
  const auto* member = first_present(value, keys);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

std::optional<std::uint64_t> unsigned_of(const json::Value* value) {
  if (value == nullptr || value->kind() != json::Kind::UInt) return std::nullopt;
  return value->as_uint();
}

std::optional<std::int64_t> integer_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Kind::Int) return value->as_int();
  // The bound keeps the cast from wrapping: 9223372036854775807 passes, 9223372036854775808 gives
  // nullopt.
  if (value->kind() == json::Kind::UInt && value->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_uint());
  return std::nullopt;
}

std::optional<bool> bool_of(const json::Value* value) {
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

// An empty pointer returns the value itself. "/input/0/text" looks up "input", takes element 0 of
// that array, then looks up "text"; a step into a scalar gives nullptr.
const json::Value* at_pointer(const json::Value& value, std::string_view pointer) {
  const json::Value* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    auto end = pointer.find('/');
    auto token = pointer.substr(0, end);
    // The rest keeps its leading slash, which the next round checks and removes.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      std::size_t index = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be a number within the array: "", "1x" and "-1" are refused, as is 2
      // for an array of two.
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

std::string string_at(const json::Value& value, std::string_view pointer) {
  const auto* at = at_pointer(value, pointer);
  return at != nullptr && at->is_string() ? at->as_string() : std::string();
}

}  // namespace tessarin::harness::codex
