// What the sign-in commands print besides their URL: the one-time code of
// a device sign-in (Grok, Hermes), and the JSON event lines of the Cursor
// shim ("auth-url", "fatal").
//
// Pure functions of the output text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tessarin::engine::agent_accounts {

// 4 to 16 of upper-case ASCII letters, digits and "-", with a digit or a
// "-", not starting with "-".
bool looks_like_code(std::string_view text);
// The code after the word "code" on a line, else on the first non-empty
// line after a line that mentions a code and "enter" (or ends "code:").
std::optional<std::string> find_device_code(std::string_view text);
// "Enter the code {} when asked."
std::string code_message(std::string_view code);

// The first line that is a JSON object whose "ev" is `name`.
std::optional<json::Value> shim_event(std::string_view text, std::string_view name);
// The "message" of the shim's "fatal" event.
std::optional<std::string> shim_fatal_message(std::string_view text);

}  // namespace tessarin::engine::agent_accounts
