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
#include <initializer_list>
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

// A value found some other way (an array element, a pointer read) read
// by its kind, with the members' rules; nothing for a null pointer.
inline std::optional<bool> bool_of(const Value* value) {
  return value && value->is_bool() ? std::optional<bool>(value->as_bool()) : std::nullopt;
}
inline std::optional<std::uint64_t> uint_of(const Value* value) {
  return value && value->kind() == Kind::UInt ? std::optional<std::uint64_t>(value->as_uint()) : std::nullopt;
}
inline std::optional<std::int64_t> int_of(const Value* value) {
  if (!value) return std::nullopt;
  if (value->kind() == Kind::Int) return value->as_int();
  if (value->kind() == Kind::UInt && value->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_uint());
  return std::nullopt;
}

inline std::string string_or_empty(const Value* value) {
  return value && value->is_string() ? value->as_string() : std::string();
}

inline std::optional<bool> bool_member(const Value& object, std::string_view key) { return bool_of(object.find(key)); }

// A non-negative integer member.
inline std::optional<std::uint64_t> uint_member(const Value& object, std::string_view key) {
  return uint_of(object.find(key));
}
inline std::optional<std::uint64_t> uint_member(const Value* object, std::string_view key) {
  return object ? uint_member(*object, key) : std::nullopt;
}

// An integer member that fits a signed 64-bit integer.
inline std::optional<std::int64_t> int_member(const Value& object, std::string_view key) {
  return int_of(object.find(key));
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

// A field an outside program names in more than one way (camelCase and
// snake_case across its versions): the member under the first of `keys`
// that `object` holds, the first present key deciding even when its kind
// is not the one wanted.
using Keys = std::initializer_list<std::string_view>;
inline const Value* first_member(const Value& object, Keys keys) {
  if (!object.is_object()) return nullptr;
  for (auto key : keys)
    if (const Value* found = object.find(key)) return found;
  return nullptr;
}
// Its text; empty when it is no string or no key is present.
inline std::string first_string_member_or_empty(const Value& object, Keys keys) {
  return string_or_empty(first_member(object, keys));
}

// The value at a JSON pointer ("/turn/status", "/input/0/text"; no "~"
// escapes), or nullptr.
const Value* at_pointer(const Value& value, std::string_view pointer);
// Its text; empty when it is no string or nothing is there.
inline std::string string_at_pointer_or_empty(const Value& value, std::string_view pointer) {
  return string_or_empty(at_pointer(value, pointer));
}

}  // namespace tessarin::json
