// The front end of visual scripts: reads the dialect agents write (Lua 5.1
// plus compound assignment, `continue`, if-then-else expressions, `//`,
// backtick interpolation, type annotations, `type` aliases, `::` casts,
// generalised iteration and Luau's string and number literals) and writes
// Lua 5.1 source that keeps every token on its source line, so the positions
// in Lua's messages ("visual:<line>:") are the script's own.
//
// The translation calls three helpers that the runner passes to the chunk as
// its arguments (see `translation_helper_count`): integer division,
// interpolation's tostring and the generalised-iteration adapter. They live
// in locals of the chunk, never in a table, and every name the translation
// declares is one that no name of the script can be, so every name of the
// dialect is the script's own. Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "visuals/front_end/lexer.hpp"

namespace tessarin::visuals {

enum class TranslateMode {
  Block,       // a chunk: statements
  Expression,  // exactly one expression; the translation returns its value
};

// Parsing nests no deeper than Lua's own parser allows (its C-call limit), so
// no script can exhaust the stack of the thread that translates it.
inline constexpr int max_syntax_levels = 200;

std::expected<std::string, SyntaxError> translate(std::string_view source,
                                                  TranslateMode mode = TranslateMode::Block);

// The arguments a translated chunk is called with, in the order: integer
// division (a, b) -> floor(a / b); tostring for interpolation; the iteration
// adapter (f, s, c) -> next, f, nil for a plain table, else f, s, c.
inline constexpr int translation_helper_count = 3;

}  // namespace tessarin::visuals
