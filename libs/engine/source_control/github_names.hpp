// Checks of the names, cursors and messages that source control takes from
// the window or from GitHub: repository names (owner/name), page cursors,
// the owner and name segments of a pull-request URL, and gh's texts for a
// diff too large to show.
//
// Pure functions, safe from any thread; none fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarin::engine::source_control {

// Exactly two non-empty parts around one "/", neither "." nor "..", of the
// bytes A-Z a-z 0-9 - _ . only.
bool is_repository_name(std::string_view text);

// A byte other than an ASCII letter, digit or one of + / = _ - :.
bool has_non_cursor_byte(std::string_view text);

// 1 to 256 bytes, none of them a non-cursor byte.
bool is_page_cursor(std::string_view text);

// The cursor when it is one, else none (a bad cursor is dropped, not an error).
std::optional<std::string> page_cursor_or_none(std::optional<std::string> text);

// Every character of every segment an ASCII letter, digit, "-", "_" or ".";
// empty segments pass.
bool is_github_name_segments(std::span<const std::string_view> segments);

// gh's texts for a diff too large to show, matched byte for byte: callers
// lower-case the message first.
bool is_diff_too_large_message(std::string_view text);

}  // namespace tessarin::engine::source_control
