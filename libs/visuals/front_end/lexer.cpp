/*
 * Splits script source into tokens in one left-to-right pass. `run` alternates between skipping
 * blanks and comments and calling `next_token`, which picks a reader by the first character; they
 * share the cursor `pos_` and the line count `line_`. A reader that fails records `error_` and
 * returns false, which passes straight up to `run`. Backtick strings are read in pieces, with
 * `interp_depths_` telling which `}` resumes the string. The tokens' `raw` fields are views into
 * the source, so the source has to outlive them.
 */
#include "visuals/front_end/lexer.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace tessarin::visuals {
namespace {

struct Keyword {
  std::string_view name;
  Tok kind;
};

// Words missing here become Tok::Name. That includes `continue`, `type` and `export`, which the
// parser recognises from their context.
constexpr std::array keywords{
    Keyword{"and", Tok::And},       Keyword{"break", Tok::Break},   Keyword{"do", Tok::Do},
    Keyword{"else", Tok::Else},     Keyword{"elseif", Tok::Elseif}, Keyword{"end", Tok::End},
    Keyword{"false", Tok::False},   Keyword{"for", Tok::For},       Keyword{"function", Tok::Function},
    Keyword{"if", Tok::If},         Keyword{"in", Tok::In},         Keyword{"local", Tok::Local},
    Keyword{"nil", Tok::Nil},       Keyword{"not", Tok::Not},       Keyword{"or", Tok::Or},
    Keyword{"repeat", Tok::Repeat}, Keyword{"return", Tok::Return}, Keyword{"then", Tok::Then},
    Keyword{"true", Tok::True},     Keyword{"until", Tok::Until},   Keyword{"while", Tok::While},
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character `is_hex` accepts: 'b' gives 11 and 'F' gives 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

class Lexer {
public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::expected<std::vector<Token>, SyntaxError> run() {
    tokens_.reserve(src_.size() / 4 + 16);
    // Precompiled chunks are never loaded: their signature byte is simply
    // not a character of the language.
    while (true) {
      if (!skip_space_and_comments()) return std::unexpected(error_);
      if (pos_ >= src_.size()) break;
      if (!next_token()) return std::unexpected(error_);
    }
    // An entry left over means the source ended inside the braces of a backtick string, as in `a{b
    // with nothing after it; the tokens up to there were fine one by one.
    if (!interp_depths_.empty()) {
      fail("unfinished interpolated string", "<eof>");
      return std::unexpected(error_);
    }
    Token eof;
    eof.kind = Tok::Eof;
    eof.line = line_;
    tokens_.push_back(std::move(eof));
    // Moves the member out, so a Lexer is good for a single run.
    return std::move(tokens_);
  }

private:
  // Past the end this gives a NUL, which a NUL byte in the source also gives; `at_end` tells the
  // two apart.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  bool at_end(std::size_t ahead = 0) const { return pos_ + ahead >= src_.size(); }

  // Returns false so that callers can write `return fail(...)`. The line reported is the cursor's
  // current one, so a caller wanting another must set `line_` first.
  bool fail(std::string message, std::string_view near) {
    error_.line = line_;
    if (near.empty()) {
      error_.message = std::move(message);
    } else {
      error_.message = fmt::format("{} near '{}'", message, near);
    }
    return false;
  }

  // Expects `pos_` on a \r or \n. Code that steps over a line break has to come through here, or
  // the lines of later tokens go wrong.
  void newline() {
    // \r\n and \n\r count once, as Lua counts them.
    char c = src_[pos_++];
    if (!at_end() && (src_[pos_] == '\r' || src_[pos_] == '\n') && src_[pos_] != c) ++pos_;
    ++line_;
  }

  // The level of a long bracket starting at pos_ ('[' or ']'), or -1.
  int bracket_level() const {
    // For `[==[` the loop stops at index 3, giving level 2; `[[` gives 0, and `[=x` gives -1
    // because the second bracket is absent.
    char open = peek();
    std::size_t i = 1;
    while (peek(i) == '=') ++i;
    return peek(i) == open ? static_cast<int>(i - 1) : -1;
  }

  // Reads a long bracket body; pos_ at the opening '['. Returns the content.
  bool read_long(int level, bool is_comment, std::string* content) {
    std::uint32_t start_line = line_;
    pos_ += static_cast<std::size_t>(level) + 2;
    // A line break right after the opening bracket is not part of the content, as in Lua, but it
    // still counts as a line.
    if (!at_end() && (peek() == '\r' || peek() == '\n')) newline();
    std::size_t start = pos_;
    while (true) {
      if (at_end()) {
        // The error names the line where the bracket opened, since the end of the file says little
        // about which one was left open.
        line_ = start_line;
        return fail(is_comment ? "unfinished long comment" : "unfinished long string", "<eof>");
      }
      char c = peek();
      // A closing bracket of another level is ordinary content: inside `[=[`, a `]]` has level 0
      // and is read on past.
      if (c == ']' && bracket_level() == level) {
        if (content) *content = std::string(src_.substr(start, pos_ - start));
        pos_ += static_cast<std::size_t>(level) + 2;
        return true;
      }
      if (c == '\r' || c == '\n') {
        newline();
      } else {
        ++pos_;
      }
    }
  }

  bool skip_space_and_comments() {
    while (!at_end()) {
      char c = peek();
      if (c == '\n' || c == '\r') {
        newline();
      } else if (is_space(c)) {
        ++pos_;
      } else if (c == '-' && peek(1) == '-') {
        pos_ += 2;
        if (peek() == '[') {
          int level = bracket_level();
          // Something like `--[=x` opens no long bracket and falls through to the line comment,
          // which stops before the line break so that the outer loop counts it.
          if (level >= 0) {
            if (!read_long(level, true, nullptr)) return false;
            continue;
          }
        }
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else {
        break;
      }
    }
    return true;
  }

  // `raw` runs from `start` to the cursor, so `pos_` must already be behind the token.
  void push(Tok kind, std::size_t start, std::uint32_t line) {
    Token& t = tokens_.emplace_back();
    t.kind = kind;
    t.line = line;
    t.raw = src_.substr(start, pos_ - start);
  }
  void push(Tok kind, std::size_t start, std::uint32_t line, std::string text) {
    push(kind, start, line);
    tokens_.back().text = std::move(text);
  }

  bool next_token() {
    // Start and line are taken before anything is consumed, because a token may span several lines
    // and has to report its first.
    std::size_t start = pos_;
    std::uint32_t line = line_;
    char c = peek();
    if (is_name_start(c)) {
      while (!at_end() && is_name_char(peek())) ++pos_;
      std::string_view word = src_.substr(start, pos_ - start);
      for (const auto& k : keywords) {
        if (k.name == word) {
          push(k.kind, start, line);
          return true;
        }
      }
      push(Tok::Name, start, line);
      return true;
    }
    // Tested before the symbols so that `.5` is a number, while `..` and `.x` go on to the dot
    // cases.
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return read_number();
    switch (c) {
      case '"':
      case '\'':
        return read_quoted(c);
      case '`':
        ++pos_;
        return read_interp(start, line, true);
      case '[': {
        int level = bracket_level();
        if (level >= 0) return read_long_string(start, line, level);
        ++pos_;
        push(Tok::LBracket, start, line);
        return true;
      }
      case '{':
        ++pos_;
        // Braces of a table inside an interpolated expression are counted, so that their `}` is
        // not taken for the end of the expression. In `a{ {1} }b` the depth goes 0, 1, 0, and the
        // next `}` resumes the string.
        if (!interp_depths_.empty()) ++interp_depths_.back();
        push(Tok::LBrace, start, line);
        return true;
      case '}':
        if (!interp_depths_.empty()) {
          if (interp_depths_.back() == 0) {
            // The entry is dropped first; `read_interp` adds a fresh one if the string goes on to
            // another expression.
            interp_depths_.pop_back();
            ++pos_;
            return read_interp(start, line, false);
          }
          --interp_depths_.back();
        }
        ++pos_;
        push(Tok::RBrace, start, line);
        return true;
      default:
        break;
    }
    // Longest match first.
    auto sym = [&](Tok kind, std::size_t size) {
      pos_ += size;
      push(kind, start, line);
      return true;
    };
    char c1 = peek(1), c2 = peek(2);
    switch (c) {
      case '.':
        if (c1 == '.') {
          if (c2 == '.') return sym(Tok::Dots, 3);
          if (c2 == '=') return sym(Tok::ConcatEq, 3);
          return sym(Tok::Concat, 2);
        }
        return sym(Tok::Dot, 1);
      case '/':
        if (c1 == '/') return c2 == '=' ? sym(Tok::SlashSlashEq, 3) : sym(Tok::SlashSlash, 2);
        return c1 == '=' ? sym(Tok::SlashEq, 2) : sym(Tok::Slash, 1);
      case '=': return c1 == '=' ? sym(Tok::Eq, 2) : sym(Tok::Assign, 1);
      case '~':
        if (c1 == '=') return sym(Tok::Ne, 2);
        break;
      case '<': return c1 == '=' ? sym(Tok::Le, 2) : sym(Tok::Lt, 1);
      case '>': return c1 == '=' ? sym(Tok::Ge, 2) : sym(Tok::Gt, 1);
      case '+': return c1 == '=' ? sym(Tok::PlusEq, 2) : sym(Tok::Plus, 1);
      case '-':
        if (c1 == '>') return sym(Tok::Arrow, 2);
        return c1 == '=' ? sym(Tok::MinusEq, 2) : sym(Tok::Minus, 1);
      case '*': return c1 == '=' ? sym(Tok::StarEq, 2) : sym(Tok::Star, 1);
      case '%': return c1 == '=' ? sym(Tok::PercentEq, 2) : sym(Tok::Percent, 1);
      case '^': return c1 == '=' ? sym(Tok::CaretEq, 2) : sym(Tok::Caret, 1);
      case ':': return c1 == ':' ? sym(Tok::ColonColon, 2) : sym(Tok::Colon, 1);
      case '#': return sym(Tok::Hash, 1);
      case '(': return sym(Tok::LParen, 1);
      case ')': return sym(Tok::RParen, 1);
      case ']': return sym(Tok::RBracket, 1);
      case ';': return sym(Tok::Semi, 1);
      case ',': return sym(Tok::Comma, 1);
      case '?': return sym(Tok::Question, 1);
      case '|': return sym(Tok::Pipe, 1);
      case '&': return sym(Tok::Amp, 1);
      case '@': return sym(Tok::At, 1);
      default: break;
    }
    unsigned char byte = static_cast<unsigned char>(c);
    // Control bytes and non-ASCII bytes are shown by number, such as char(195), because a lone
    // byte of a UTF-8 sequence would make the message invalid text.
    if (byte < 32 || byte >= 127) {
      return fail("unexpected symbol", fmt::format("char({})", static_cast<int>(byte)));
    }
    return fail("unexpected symbol", std::string(1, c));
  }

  bool read_number() {
    std::size_t start = pos_;
    std::uint32_t line = line_;
    bool hex = peek() == '0' && (peek(1) == 'x' || peek(1) == 'X');
    bool bin = peek() == '0' && (peek(1) == 'b' || peek(1) == 'B');
    // Takes letters, digits, underscores and dots greedily, plus a sign directly after an
    // exponent's `e`: `3e-2` is one token. In hex `e` is a digit, so `0xe-1` stays a subtraction.
    while (!at_end()) {
      char c = peek();
      if (is_name_char(c) || c == '.') {
        ++pos_;
      } else if ((c == '+' || c == '-') && !hex && !bin &&
                 (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E')) {
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view raw = src_.substr(start, pos_ - start);
    std::string clean;
    clean.reserve(raw.size());
    // Lua 5.1 knows no digit separators: `1_000` is passed on as `1000`.
    for (char c : raw) {
      if (c != '_') clean += c;
    }
    if (bin) {
      // Only the prefix is left, as with `0b` or `0b_`.
      if (clean.size() <= 2) return fail("malformed number", raw);
      double value = 0;
      for (std::size_t i = 2; i < clean.size(); ++i) {
        if (clean[i] != '0' && clean[i] != '1') return fail("malformed number", raw);
        // For `0b101` the value goes 1, 2, 5. It is kept in a double, the number type of Lua 5.1.
        value = value * 2 + (clean[i] - '0');
      }
      // Seventeen significant digits are enough to read back the same double.
      clean = fmt::format("{:.17g}", value);
    }
    push(Tok::Number, start, line, std::move(clean));
    return true;
  }

  // Reads one escape after the backslash (pos_ at the char after '\').
  bool read_escape(std::string& out, std::string_view near_start) {
    char c = peek();
    // Quotes the string from its opening up to the cursor. The offset comes from subtracting
    // pointers, so `near_start` must be a view into `src_`.
    auto near = [&] { return src_.substr(static_cast<std::size_t>(near_start.data() - src_.data()),
                                         pos_ - static_cast<std::size_t>(near_start.data() - src_.data())); };
    switch (c) {
      case 'a': out += '\a'; ++pos_; return true;
      case 'b': out += '\b'; ++pos_; return true;
      case 'f': out += '\f'; ++pos_; return true;
      case 'n': out += '\n'; ++pos_; return true;
      case 'r': out += '\r'; ++pos_; return true;
      case 't': out += '\t'; ++pos_; return true;
      case 'v': out += '\v'; ++pos_; return true;
      case '\\': case '"': case '\'': case '`': case '{': out += c; ++pos_; return true;
      case '\n':
      case '\r':
        // An escaped line break yields one \n whichever way the source spells it; `newline` moves
        // past a \r\n pair as a whole.
        out += '\n';
        newline();
        return true;
      case 'x': {
        ++pos_;
        if (!is_hex(peek()) || !is_hex(peek(1))) return fail("invalid escape sequence", near());
        // `\x41` gives 4 * 16 + 1 = 65, the letter A.
        out += static_cast<char>(hex_value(peek()) * 16 + hex_value(peek(1)));
        pos_ += 2;
        return true;
      }
      case 'z':
        ++pos_;
        while (!at_end() && is_space(peek())) {
          if (peek() == '\n' || peek() == '\r') {
            newline();
          } else {
            ++pos_;
          }
        }
        return true;
      case 'u': {
        ++pos_;
        if (peek() != '{') return fail("invalid escape sequence", near());
        ++pos_;
        std::uint32_t cp = 0;
        int digits = 0;
        while (is_hex(peek())) {
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(peek()));
          ++pos_;
          // Checked after each digit, so `cp` is at most 0x10FFFF before the next multiplication
          // and cannot overflow 32 bits. The digit count also bounds a run of leading zeros.
          if (++digits > 8 || cp > 0x10FFFF) return fail("invalid escape sequence", near());
        }
        if (digits == 0 || peek() != '}') return fail("invalid escape sequence", near());
        ++pos_;
        text::append_utf8(out, static_cast<char32_t>(cp));
        return true;
      }
      default:
        if (is_digit(c)) {
          int value = 0;
          // Stops after three digits: `\0651` is the letter A followed by the character 1, while
          // `\300` exceeds a byte and is refused.
          for (int i = 0; i < 3 && is_digit(peek()); ++i) {
            value = value * 10 + (peek() - '0');
            ++pos_;
          }
          if (value > 255) return fail("escape sequence too large", near());
          out += static_cast<char>(value);
          return true;
        }
        if (at_end()) return fail("unfinished string", "<eof>");
        // Steps over the offending character so that the message includes it.
        ++pos_;
        return fail("invalid escape sequence", near());
    }
  }

  bool read_quoted(char quote) {
    std::size_t start = pos_;
    std::uint32_t line = line_;
    ++pos_;
    std::string value;
    while (true) {
      if (at_end()) return fail("unfinished string", "<eof>");
      char c = peek();
      if (c == quote) {
        ++pos_;
        break;
      }
      // Only a bare line break ends up here; one after a backslash is consumed by `read_escape`.
      if (c == '\n' || c == '\r') return fail("unfinished string", src_.substr(start, pos_ - start));
      if (c == '\\') {
        ++pos_;
        if (!read_escape(value, src_.substr(start))) return false;
        continue;
      }
      value += c;
      ++pos_;
    }
    push(Tok::String, start, line, std::move(value));
    return true;
  }

  // A backtick string piece: from after '`' (begin) or '}' (continuation)
  // up to the next '{' or the closing backtick.
  bool read_interp(std::size_t start, std::uint32_t line, bool begin) {
    // `start` lies on the backtick or `}` already passed, so that `raw` covers it, and `begin`
    // selects between the opening and the continuing token kinds.
    std::string value;
    while (true) {
      if (at_end()) return fail("unfinished interpolated string", "<eof>");
      char c = peek();
      if (c == '`') {
        ++pos_;
        push(begin ? Tok::InterpSimple : Tok::InterpEnd, start, line, std::move(value));
        return true;
      }
      if (c == '{') {
        ++pos_;
        if (peek() == '{')
          return fail("double braces are not permitted within interpolated strings; did you mean '\\{'?", "");
        if (peek() == '}') return fail("malformed interpolated string, expected expression inside '{}'", "{}");
        // From here `next_token` reads the expression as ordinary tokens, until a `}` arrives with
        // this count back at 0.
        interp_depths_.push_back(0);
        push(begin ? Tok::InterpBegin : Tok::InterpMid, start, line, std::move(value));
        return true;
      }
      if (c == '\n' || c == '\r') return fail("unfinished interpolated string", src_.substr(start, pos_ - start));
      if (c == '\\') {
        ++pos_;
        if (!read_escape(value, src_.substr(start))) return false;
        continue;
      }
      value += c;
      ++pos_;
    }
  }

  bool read_long_string(std::size_t start, std::uint32_t line, int level) {
    std::string content;
    if (!read_long(level, false, &content)) return false;
    // Lua 5.1 refuses "[[" inside a level-0 long string, which Luau allows:
    // respell with a level whose closing bracket the content does not hold.
    // The leading newline that Lua skips is put back, so lines stay true.
    std::string_view raw = src_.substr(start, pos_ - start);
    std::size_t body_start = static_cast<std::size_t>(level) + 2;
    // `read_long` leaves that line break out of the content, so the raw text is the place to find
    // out that there was one.
    bool skipped_newline = raw.size() > body_start && (raw[body_start] == '\n' || raw[body_start] == '\r');
    int out_level = 1;
    while (true) {
      // Filled with `=` and then capped at both ends: level 2 gives `]==]`.
      std::string close(static_cast<std::size_t>(out_level) + 2, '=');
      close.front() = ']';
      close.back() = ']';
      std::string_view tail(close.data(), close.size() - 1);  // "]==" at the very end closes too
      // Content `a]=` shows why the tail matters: closed at level 1 it would read `a]=]=]` and end
      // too early, so level 2 is taken.
      if (content.find(close) == std::string::npos && !std::string_view(content).ends_with(tail)) break;
      ++out_level;
    }
    std::string text(static_cast<std::size_t>(out_level) + 2, '=');
    text.front() = '[';
    text.back() = '[';
    if (skipped_newline) text += '\n';
    text += content;
    text += ']';
    text.append(static_cast<std::size_t>(out_level), '=');
    text += ']';
    push(Tok::LongString, start, line, std::move(text));
    return true;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::vector<Token> tokens_;
  // One entry per backtick string with an open expression, innermost last, holding the number of
  // plain braces open inside it.
  std::vector<int> interp_depths_;
  SyntaxError error_;
};

}  // namespace

std::string syntax_error_text(const SyntaxError& error) {
  return fmt::format("visual:{}: {}", error.line, error.message);
}

std::expected<std::vector<Token>, SyntaxError> tokenize(std::string_view source) {
  return Lexer(source).run();
}

std::string token_display(const Token& token) {
  if (token.kind == Tok::Eof) return "<eof>";
  return std::string(token.raw);
}

}  // namespace tessarin::visuals
