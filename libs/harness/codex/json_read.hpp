// Lenient readers of the Codex app server's JSON: a member of an unexpected
// type counts as missing, and a field may come under a camel-case and a
// snake-case key, the first present key deciding. Codex's messages are an
// outside program's output that changes between versions, so they are read
// member by member here instead of through declared records.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tessarin::harness::codex {

using Keys = std::initializer_list<std::string_view>;

// The value under the first of `keys` that `value` (an object) holds.
const json::Value* first_present(const json::Value& value, Keys keys);
// The text under the first present key; empty when that value is no string,
// when no key is present or when `value` is no object.
std::string first_string(const json::Value& value, Keys keys);

// A non-negative integer (up to 2^64 - 1).
std::optional<std::uint64_t> unsigned_of(const json::Value* value);
// Any integer that fits 64 signed bits; floats never count.
std::optional<std::int64_t> integer_of(const json::Value* value);
// The boolean, when it is one.
std::optional<bool> bool_of(const json::Value* value);

// The value at a JSON pointer ("/turn/status", "/input/0/text"), or nullptr.
const json::Value* at_pointer(const json::Value& value, std::string_view pointer);
// The text at a JSON pointer when it is a string, else empty.
std::string string_at(const json::Value& value, std::string_view pointer);

}  // namespace tessarin::harness::codex
