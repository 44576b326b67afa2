// The tokenizer of the visual script dialect: Lua 5.1's tokens plus the Luau
// forms agents write (compound assignment, `//`, `::`, `->`, backtick
// interpolation, `\x`/`\u{}`/`\z` escapes, `0b` and `_` in numbers).
//
// Pure functions, safe from any thread. Every token keeps the source line it
// starts on, so the emitter can lay the translation out line for line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::visuals {

enum class Tok : std::uint8_t {
  Eof,
  Name,
  Number,       // text: the number re-spelt for Lua 5.1
  String,       // text: the decoded bytes
  LongString,   // text: a long bracket literal re-spelt for Lua 5.1
  InterpBegin,  // `text{   (text: decoded bytes)
  InterpMid,    // }text{
  InterpEnd,    // }text`
  InterpSimple, // `text`  with no expression inside
  // keywords
  And, Break, Do, Else, Elseif, End, False, For, Function, If, In, Local, Nil,
  Not, Or, Repeat, Return, Then, True, Until, While,
  // symbols
  Plus, Minus, Star, Slash, SlashSlash, Percent, Caret, Hash,
  Eq, Ne, Le, Ge, Lt, Gt, Assign,
  LParen, RParen, LBrace, RBrace, LBracket, RBracket,
  Semi, Colon, ColonColon, Comma, Dot, Concat, Dots,
  PlusEq, MinusEq, StarEq, SlashEq, SlashSlashEq, PercentEq, CaretEq, ConcatEq,
  Arrow, Question, Pipe, Amp, At,
};

struct Token {
  Tok kind = Tok::Eof;
  std::uint32_t line = 1;
  std::string_view raw;  // the source bytes of the token
  std::string text;      // see Tok
};

// A failure of the front end: the script line and Lua's wording without the
// position ("unfinished string near '\"abc'").
struct SyntaxError {
  std::uint32_t line = 1;
  std::string message;
};

// "visual:<line>: <message>", the position Lua itself gives.
std::string syntax_error_text(const SyntaxError& error);

// All tokens of `source`, ending with one Eof token.
std::expected<std::vector<Token>, SyntaxError> tokenize(std::string_view source);

// How a token reads in an error message ("'end'", "<eof>").
std::string token_display(const Token& token);

}  // namespace tessarin::visuals
