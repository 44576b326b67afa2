/*
 * Builds each message as a new string from the pieces the caller passes. Apart from the choice of
 * singular or plural and of how a list of names is joined, the wording is fixed. Only invalid_type
 * looks at a value, through describe; the other functions take names, counts or finished
 * descriptions.
 */
#include "base/json/error_text.hpp"

#include <fmt/format.h>

#include "base/json/describe.hpp"

namespace tessarin::json::error_text {

std::string invalid_type(const Value& got, std::string_view expected) {
  // The integer 5 where a text was wanted gives "invalid type: integer `5`, expected a string".
  return fmt::format("invalid type: {}, expected {}", describe(got), expected);
}

std::string invalid_value(std::string_view got_description, std::string_view expected) {
  // The description goes in as it is, so the caller must already have quoted or escaped it, for
  // example with describe_string.
  return fmt::format("invalid value: {}, expected {}", got_description, expected);
}

// Two overloads keep both ends of the range exact: this one prints values above the signed
// maximum, the other prints negatives. A plain int argument would be ambiguous between them.
std::string integer_out_of_range(std::uint64_t n, std::string_view type_word) {
  return fmt::format("invalid value: integer `{}`, expected {}", n, type_word);
}

std::string integer_out_of_range(std::int64_t n, std::string_view type_word) {
  return fmt::format("invalid value: integer `{}`, expected {}", n, type_word);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  // one_of has no wording for an empty list, so that case is answered before calling it.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string too_short(std::size_t n, std::string_view what, std::size_t fields) {
  // Only exactly 1 drops the plural: 0 reads "0 elements". With n = 1 and fields = 2 the text ends
  // in "with 2 elements".
  return fmt::format("invalid length {}, expected {} with {} element{}", n, what, fields, fields == 1 ? "" : "s");
}

std::string too_long(std::size_t length) {
  return fmt::format("invalid length {}, expected fewer elements in array", length);
}

std::string too_long_held_back(std::size_t length, std::size_t read) {
  return fmt::format("invalid length {}, expected {} element{} in sequence", length, read, read == 1 ? "" : "s");
}

std::string variant_index_out_of_range(std::uint64_t n, std::size_t variants) {
  // Indexes count from zero, so with 3 variants the first one refused is 3, shown as "0 <= i < 3".
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", n, variants);
}

std::string not_single_key_map() { return "invalid value: map, expected map with a single key"; }

std::string no_untagged_match(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}

std::string one_of(std::span<const std::string_view> names) {
  // One and two names have their own forms; from three on they become a comma list. The list must
  // not be empty, or only "one of " would come back.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string struct_word(std::string_view name) { return fmt::format("struct {}", name); }

std::string variant_word(std::string_view union_name, std::string_view variant) {
  return fmt::format("struct variant {}::{}", union_name, variant);
}

std::string tagged_union_word(std::string_view name) { return fmt::format("internally tagged enum {}", name); }

}  // namespace tessarin::json::error_text
