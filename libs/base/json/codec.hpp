// Reading and writing declared records (record.hpp) and plain JSON types.
//
//   auto params = json::read<ChatRef>(value);        // consumes nothing: copies
//   auto params = json::read<ChatRef>(std::move(v));  // moves strings out of v
//   auto frame  = json::read<ClientFrame>(text);      // parse + read
//   std::string text = json::write(record, json::Format::Pretty);
//
// A failed read returns exactly one Error whose message is the reading error's
// text ("missing field `chatId`"); nothing is half-read. Reading straight from
// text also refuses a record key that the text gives twice ("duplicate field
// `id`"); a Value has already merged repeated keys, so reading a Value does not,
// unless it is read with read_parsed (the value keeps what its text repeated).
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/json/value.hpp"

namespace tessarin::json {

namespace detail {
// Reads `value` as `type` into the default-constructed object at `out`.
// `from_text` turns on the check for repeated keys. On failure returns false
// with the error text in `error`.
bool read_root(const TypeDesc& type, Value& value, void* out, bool from_text, std::string& error);
void write_root(const TypeDesc& type, const void* object, Format format, std::string& out);
Value to_value_root(const TypeDesc& type, const void* object);
bool to_value_checked_root(const TypeDesc& type, const void* object, Value& out, std::string& failure);
// Whether read_direct reads `type`: a record of at most 64 fields, each a
// text, a boolean, an integer or a Value (or an optional one of those),
// none flattened and only a Value nullable.
bool reads_direct(const TypeDesc& type);
// Reads `text` as `type` (one that reads_direct) into the
// default-constructed object at `out` without a Value; false (with `out`
// half-read) wherever reading the parsed text might not succeed the same
// way.
bool read_direct_root(const TypeDesc& type, std::string_view text, Utf8 text_utf8, void* out);

// Reads a copy of an lvalue, or moves strings out of an rvalue.
template <class T, class V>
Result<T> read_value(V&& value, bool from_text) {
  T out{};
  std::string error;
  if constexpr (std::is_const_v<std::remove_reference_t<V>> || std::is_lvalue_reference_v<V>) {
    Value copy = value;
    if (!read_root(type_of<T>(), copy, &out, from_text, error)) return fail(std::move(error));
  } else {
    if (!read_root(type_of<T>(), value, &out, from_text, error)) return fail(std::move(error));
  }
  return out;
}
}  // namespace detail

template <class T, class V>
  requires std::same_as<std::remove_cvref_t<V>, Value>
Result<T> read(V&& value) {
  return detail::read_value<T>(std::forward<V>(value), false);
}

// Reads a value that was parsed from text with the text's own checks: a
// record key the text gave twice fails ("duplicate field `id`"), as it does
// when reading the text itself. A value built in code has no repeats and
// reads as with read().
template <class T, class V>
  requires std::same_as<std::remove_cvref_t<V>, Value>
Result<T> read_parsed(V&& value) {
  return detail::read_value<T>(std::forward<V>(value), true);
}

// Reads a record of scalar and Value fields (see detail::reads_direct)
// straight from an object's text, building no Value for the record: what read<T>(text) gives when it
// succeeds, or nullopt wherever it might not (a bad value, a missing or
// repeated field, another shape of text or of record). A frame header
// that is read on every message takes this first.
template <class T>
std::optional<T> read_direct(std::string_view text, Utf8 text_utf8 = Utf8::unchecked) {
  // Asked once per type: every read<T>(text) comes here first.
  static const bool direct = detail::reads_direct(type_of<T>());
  if (!direct) return std::nullopt;
  std::optional<T> out(std::in_place);
  if (!detail::read_direct_root(type_of<T>(), text, text_utf8, &*out)) return std::nullopt;
  return out;
}

template <class T>
Result<T> read(std::string_view text, Utf8 text_utf8 = Utf8::unchecked) {
  if (auto direct = read_direct<T>(text, text_utf8)) return std::move(*direct);
  auto value = parse(text, text_utf8);
  if (!value) return fail(std::move(value.error()));
  T out{};
  std::string error;
  if (!detail::read_root(type_of<T>(), *value, &out, true, error)) return fail(std::move(error));
  return out;
}

// Reads the text a ChunkedParser was fed (with the text's own checks, such
// as repeated keys) as `T`.
template <class T>
Result<T> read(ChunkedParser&& parser) {
  auto value = parser.finish();
  if (!value) return fail(std::move(value.error()));
  T out{};
  std::string error;
  if (!detail::read_root(type_of<T>(), *value, &out, true, error)) return fail(std::move(error));
  return out;
}

template <class T>
  requires(!std::same_as<T, Value>)
std::string write(const T& object, Format format = Format::Compact) {
  std::string out;
  detail::write_root(type_of<T>(), &object, format, out);
  return out;
}

// A value with no JSON form (an enumeration value outside its declaration,
// a union left valueless) is written as null.
template <class T>
Value to_value(const T& object) {
  return detail::to_value_root(type_of<T>(), &object);
}

// The same, failing instead where a value has no JSON form; the error names
// the first such value ("enumeration value 7 has no name").
template <class T>
Result<Value> to_value_checked(const T& object) {
  Value out;
  std::string failure;
  if (!detail::to_value_checked_root(type_of<T>(), &object, out, failure)) return fail(std::move(failure));
  return out;
}

}  // namespace tessarin::json
