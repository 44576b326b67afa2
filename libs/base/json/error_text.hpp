// Every text that reading a record can fail with, built in one place so that
// the phrasings can be checked against each other at a glance. These texts
// travel to the desktop window, paired devices and agents ("bad params: " is
// put in front by the RPC layer), so they must not change.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tessarin::json::error_text {

// "invalid type: D, expected W"
std::string invalid_type(const Value& got, std::string_view expected);
// "invalid value: D, expected W", D given as a description
std::string invalid_value(std::string_view got_description, std::string_view expected);
// "invalid value: integer `N`, expected T"
std::string integer_out_of_range(std::uint64_t n, std::string_view type_word);
std::string integer_out_of_range(std::int64_t n, std::string_view type_word);
// "missing field `key`"
std::string missing_field(std::string_view key);
// "duplicate field `key`"
std::string duplicate_field(std::string_view key);
// "unknown field `key`, expected E"
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
// "unknown variant `S`, expected E"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "invalid length N, expected W with M elements" (W is "struct X" or
// "struct variant U::V"; "1 element" when M is 1)
std::string too_short(std::size_t n, std::string_view what, std::size_t fields);
// "invalid length L, expected fewer elements in array"
std::string too_long(std::size_t length);
// "invalid length L, expected M elements in sequence"
std::string too_long_held_back(std::size_t length, std::size_t read);
// "invalid value: integer `N`, expected variant index 0 <= i < K"
std::string variant_index_out_of_range(std::uint64_t n, std::size_t variants);
// "invalid value: map, expected map with a single key"
std::string not_single_key_map();
// "data did not match any variant of untagged enum X"
std::string no_untagged_match(std::string_view name);

// The list E of the unknown-name texts: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// The expected texts W of the composite kinds.
std::string struct_word(std::string_view name);                                   // "struct X"
std::string variant_word(std::string_view union_name, std::string_view variant);  // "struct variant U::V"
std::string tagged_union_word(std::string_view name);                             // "internally tagged enum U"
inline constexpr std::string_view enum_word = "string or map";
inline constexpr std::string_view unit_word = "unit";
inline constexpr std::string_view variant_identifier_word = "variant identifier";
inline constexpr std::string_view string_word = "a string";
inline constexpr std::string_view bool_word = "a boolean";
inline constexpr std::string_view list_word = "a sequence";
inline constexpr std::string_view map_word = "a map";

}  // namespace tessarin::json::error_text
