// JSON text out: numbers, strings and whole values written the way every
// record of the engine writes them.
//
// Floats take the shortest digits that read back as the same value, in plain
// decimal with a fractional part ("5.0", "0.00001") for magnitudes from 1e-5
// up to 1e16 and with an exponent otherwise ("1e16", "1.5e-7"); NaN and the
// infinities are written as null. Strings escape only what JSON requires.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tessarin::json {

// Compact puts everything on one line without blanks; Pretty indents nested
// values by two spaces, one entry per line, with ": " after keys.
enum class Format { Compact, Pretty };

// Appends the shortest form of `value`; `value` must be finite.
void append_double(std::string& out, double value);
// The same for a single-precision value: the digits are the fewest that read
// back as the same float, so 0.1f prints "0.1".
void append_float(std::string& out, float value);
// Appends `text` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view text);

std::string write(const Value& value, Format format = Format::Compact);
// Appends the text of `value` to `out`.
void append_value(std::string& out, const Value& value, Format format = Format::Compact);

}  // namespace tessarin::json
