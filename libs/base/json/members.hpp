// Typed reads of one member of an object, for code that looks into a value
// it did not declare as a record (an agent's frames, a provider's replies).
//
// Each gives nothing (nullptr or nullopt) when the value is no object, lacks
// the key, or holds another kind there; the forms taking a pointer give
// nothing for a null one too, so reads chain through members that may be
// missing. A number is an integer only when its text was one: `5.0` is no
// integer here.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tessarin::json {

// The member itself, whatever its kind.
inline const Value* member(const Value* object, std::string_view key) {
  return object ? object->find(key) : nullptr;
}

// The member, or a null value when there is none.
inline const Value& member_or_null(const Value& object, std::string_view key) {
  static const Value null;
  const Value* found = object.find(key);
  return found ? *found : null;
}

inline const std::string* string_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  return found && found->is_string() ? &found->as_string() : nullptr;
}
inline const std::string* string_member(const Value* object, std::string_view key) {
  return object ? string_member(*object, key) : nullptr;
}

// A string member that is not empty.
inline const std::string* nonempty_string_member(const Value& object, std::string_view key) {
  const std::string* found = string_member(object, key);
  return found && !found->empty() ? found : nullptr;
}
inline const std::string* nonempty_string_member(const Value* object, std::string_view key) {
  return object ? nonempty_string_member(*object, key) : nullptr;
}

// A copy of a string member, for a caller that keeps it past the value.
inline std::optional<std::string> string_member_copy(const Value& object, std::string_view key) {
  const std::string* found = string_member(object, key);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}
inline std::optional<std::string> string_member_copy(const Value* object, std::string_view key) {
  return object ? string_member_copy(*object, key) : std::nullopt;
}

// A copy of a string member that is not empty.
inline std::optional<std::string> nonempty_string_member_copy(const Value& object, std::string_view key) {
  const std::string* found = nonempty_string_member(object, key);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}
inline std::optional<std::string> nonempty_string_member_copy(const Value* object, std::string_view key) {
  return object ? nonempty_string_member_copy(*object, key) : std::nullopt;
}

// A string member, or an empty string when there is none.
inline const std::string& string_member_or_empty(const Value& object, std::string_view key) {
  static const std::string empty;
  const std::string* found = string_member(object, key);
  return found ? *found : empty;
}

inline std::optional<bool> bool_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  return found && found->is_bool() ? std::optional<bool>(found->as_bool()) : std::nullopt;
}

// A non-negative integer member.
inline std::optional<std::uint64_t> uint_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  return found && found->kind() == Kind::UInt ? std::optional<std::uint64_t>(found->as_uint()) : std::nullopt;
}
inline std::optional<std::uint64_t> uint_member(const Value* object, std::string_view key) {
  return object ? uint_member(*object, key) : std::nullopt;
}

// An integer member that fits a signed 64-bit integer.
inline std::optional<std::int64_t> int_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  if (!found) return std::nullopt;
  if (found->kind() == Kind::Int) return found->as_int();
  if (found->kind() == Kind::UInt && found->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(found->as_uint());
  return std::nullopt;
}

// A number member of any kind (integer or float), as a double.
inline std::optional<double> number_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  return found && found->is_number() ? std::optional<double>(found->to_double()) : std::nullopt;
}
inline std::optional<double> number_member(const Value* object, std::string_view key) {
  return object ? number_member(*object, key) : std::nullopt;
}

// An object member, as the value holding it (so reads chain on it).
inline const Value* object_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  return found && found->is_object() ? found : nullptr;
}
inline const Value* object_member(const Value* object, std::string_view key) {
  return object ? object_member(*object, key) : nullptr;
}

// An array member, as the value holding it.
inline const Value* array_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  return found && found->is_array() ? found : nullptr;
}
inline const Value* array_member(const Value* object, std::string_view key) {
  return object ? array_member(*object, key) : nullptr;
}

}  // namespace tessarin::json
