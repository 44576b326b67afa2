// The rules every reading of JSON text here shares, whichever handler
// drives Boost.JSON's tokenizer: the tokenizer's options (nesting, UTF-8)
// and what a floating point number's text stands for. Internal to this
// library; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/basic_parser.hpp>

#include "base/json/parse.hpp"

namespace tessarin::json::detail {

boost::json::parse_options parse_options(Utf8 text_utf8 = Utf8::unchecked);

// The double a number's text stands for, correctly rounded; `tokenized` is
// the tokenizer's own value for it. nullopt when the number is too large
// for a double (the text is then refused: "number out of range").
std::optional<double> exact_double(double tokenized, std::string_view text);

}  // namespace tessarin::json::detail
