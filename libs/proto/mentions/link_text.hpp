// The text pieces that mention and invoke links are built from: escaping of
// link text, the relaxed backtick form, and the percent-encoding of project
// paths. A link is only recognised when its source equals the form rebuilt
// with these functions, so they define what the composer must write.
//
// Pure functions on UTF-8 text, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::proto::mentions {

// "\" -> "\\", "[" -> "\[", "]" -> "\]", "`" -> "\`"; the rest is copied.
std::string escape_link_text(std::string_view text);

// Every backslash right before a backtick is removed.
std::string relax_backticks(std::string_view text);

// ASCII letters, digits and "-._~/" are kept; every other byte becomes "%XX"
// with uppercase hexadecimal digits.
std::string encode_file_path(std::string_view path);

// The same with ":" also kept, for the paths of skills.
std::string encode_skill_path(std::string_view path);

// Percent-decoding: every "%" must be followed by two hexadecimal digits;
// "+" stays "+". Nullopt when an escape is malformed. The bytes are returned
// as they are (the caller checks UTF-8 where it matters).
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tessarin::proto::mentions
