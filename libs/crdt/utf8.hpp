// UTF-8 helpers for text positions counted in Unicode code points. Pure
// functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessarin::crdt::utf8 {

// Number of code points, or empty when `s` is not valid UTF-8.
std::optional<std::size_t> count_valid(std::string_view s) noexcept;
// Number of code points of valid UTF-8 (counts lead bytes).
std::size_t count(std::string_view s) noexcept;
// Byte offset of code point `index` in valid UTF-8 (s.size() at the end).
std::size_t byte_offset(std::string_view s, std::size_t index) noexcept;

}  // namespace tessarin::crdt::utf8
