/*
 * Parses Hjson text into a JSON value with a recursive-descent reader that works on one shared
 * position and one shared error. Objects and arrays read their members through read_value, which
 * picks a reader by the first character after whitespace and comments. A failure doesn't throw:
 * the first one is stored with its offset, callers check it after each step that can fail, and the
 * offset becomes a line and column at the very end. Only the top level ever clears the error, to
 * read the text a second way.
 */
#include "harness/acp/hjson.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::harness::acp {

namespace {

bool is_punctuator(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every byte up to the space counts, control characters and NUL included. The cast keeps UTF-8
// bytes above 127 from looking negative, and so blank, where char is signed.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The JSON number form, which is what a quoteless value must match to be a
// number rather than text.
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const auto from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: in "01" the scan stops after the 0, the final length check fails
  // and the value stays text. "-0.5e+3" passes.
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

struct Stop {
  std::string what;
  std::size_t at;
};

// A reader stops at its first failure: it is recorded, and every reading
// step returns at once from then on.
class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Text without an opening bracket is tried as a braceless object first. For "42" that fails,
  // since no ':' follows, and the second try gives the number 42. Empty text, or comments alone,
  // reads as an empty object.
  json::Value root() {
    white();
    if (!error_ && (peek() == '{' || peek() == '[')) {
      auto value = peek() == '{' ? object(false) : array();
      trailing();
      return value;
    }
    // Braces around the top-level object are optional; a lone value is
    // read when the text is no such object.
    const auto start = pos_;
    auto value = object(true);
    trailing();
    if (!error_) return value;
    auto first = std::move(error_);
    // A moved-from optional still holds a value, so without this reset the second try would stop
    // at once.
    error_.reset();
    pos_ = start;
    auto lone = read_value();
    trailing();
    if (!error_) return lone;
    error_ = std::move(first);  // what the object's reading met says more
    return {};
  }

  const std::optional<Stop>& error() const { return error_; }

  std::string position_of(std::size_t at) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fmt::format("line {} column {}", line, column);
  }

private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Gives NUL past the end, which lets callers look ahead without a length check. A NUL in the
  // text looks the same and also counts as blank, so loops over blanks test at_end() first.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  // Keeps the first failure; later ones, often its mere consequences, are ignored.
  void stop(std::string what) {
    if (!error_) error_ = Stop{std::move(what), pos_};
  }

  // Whitespace and comments.
  void white() {
    while (!at_end()) {
      const char c = peek();
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!at_end() && peek() != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return stop("a /* comment that never ends");
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  void trailing() {
    if (error_) return;
    white();
    if (!error_ && !at_end()) stop("more text after the value");
  }

  json::Value read_value() {
    white();
    if (error_) return {};
    switch (peek()) {
      case '{': return object(false);
      case '[': return array();
      case '"':
      case '\'': return quoted(true);
      default: return quoteless();
    }
  }

  // Without braces the object ends with the text, and a stray '}' is refused as a key. With braces
  // the text must not end before the '}'. The caller has seen the '{' but not consumed it.
  json::Value object(bool without_braces) {
    json::Object out;
    if (!without_braces) {
      ++pos_;
      white();
      if (peek() == '}') {
        ++pos_;
        return out;
      }
    }
    white();
    while (!error_ && !at_end()) {
      auto key = key_name();
      white();
      if (error_) return {};
      if (peek() != ':') {
        stop(fmt::format("no ':' after the key \"{}\"", key));
        return {};
      }
      ++pos_;
      auto value = read_value();
      if (error_) return {};
      out.set(std::move(key), std::move(value));
      white();
      // One comma at most is skipped after a member, so "a: 1,,b: 2" fails at the second comma,
      // while a comma before the '}' is fine.
      if (peek() == ',') {
        ++pos_;
        white();
      }
      if (!without_braces && peek() == '}') {
        ++pos_;
        return out;
      }
    }
    if (!without_braces) stop("the text ends inside an object (a '}' is missing)");
    if (error_) return {};
    return out;
  }

  // Commas are optional, but a quoteless item without one runs on to the end of its line: "[1 2]"
  // reads "1 2]" as text and then misses its bracket. Items on lines of their own need no comma.
  json::Value array() {
    json::Array out;
    ++pos_;
    white();
    if (peek() == ']') {
      ++pos_;
      return out;
    }
    while (!error_ && !at_end()) {
      out.push_back(read_value());
      white();
      if (error_) return {};
      if (peek() == ',') {
        ++pos_;
        white();
      }
      if (peek() == ']') {
        ++pos_;
        return out;
      }
    }
    stop("the text ends inside an array (a ']' is missing)");
    return {};
  }

  // Leaves the position on the ':' for the caller to check. A failure gives an empty name, which a
  // quoted key may also be, so callers must look at the error and not at the name.
  std::string key_name() {
    if (peek() == '"' || peek() == '\'') {
      auto name = quoted(false);
      return name.is_string() ? std::move(name.as_string()) : std::string();
    }
    std::string name;
    // The length of the name at its first blank. In "key :" it equals the final length and the
    // blank is dropped; in "my key:" it is 2 against 5, so the error is placed on the blank, at
    // start + 2.
    std::optional<std::size_t> space;
    const auto start = pos_;
    for (;;) {
      if (at_end()) {
        stop("the text ends where a key was expected");
        return {};
      }
      const char c = peek();
      if (c == ':') {
        if (name.empty()) stop("a ':' with no key before it");
        if (space && *space != name.size()) {
          pos_ = start + *space;
          stop("whitespace inside a key (quote the key to keep it)");
        }
        return name;
      }
      if (is_blank(c)) {
        if (!space) space = name.size();
      } else if (is_punctuator(c)) {
        stop(fmt::format("'{}' where a key was expected", c));
        return {};
      } else {
        name += c;
      }
      ++pos_;
    }
  }

  // A "..." or '...' string with JSON's escapes, or a multi-line one.
  json::Value quoted(bool multi_line_allowed) {
    const auto opening = pos_;
    const char quote = peek();
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) {
        stop("the text ends inside a string");
        return {};
      }
      const char c = peek();
      if (c == quote) {
        ++pos_;
        // An empty '' followed by a third quote opens a multi-line string, but not for a key.
        // Escapes always add a character, so an empty `out` means the two quotes were adjacent.
        if (multi_line_allowed && quote == '\'' && out.empty() && peek() == '\'') {
          ++pos_;
          return multi_line(opening);
        }
        return out;
      }
      if (c == '\n' || c == '\r') {
        stop("a line break inside a quoted string (three single quotes open a string of several lines)");
        return {};
      }
      ++pos_;
      if (c != '\\') {
        out += c;
        continue;
      }
      escape(out);
      if (error_) return {};
    }
  }

  void escape(std::string& out) {
    if (at_end()) return stop("the text ends inside a string");
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return;
      case '\'': out += '\''; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      // Steps back so that the error points at the unknown letter.
      default: --pos_; return stop(fmt::format("an unknown escape '\\{}'", c));
    }
    char32_t cp = hex4();
    if (error_) return;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return stop("a lone surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (peek() != '\\' || peek(1) != 'u') return stop("a lone surrogate in a \\u escape");
      pos_ += 2;
      const char32_t low = hex4();
      if (error_) return;
      if (low < 0xDC00 || low > 0xDFFF) return stop("a lone surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, cp);
  }

  char32_t hex4() {
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      // At the end of the text this is NUL, which is no hex digit, so a cut-off escape fails
      // without a separate check.
      const char c = peek();
      int digit = -1;
      if (is_digit(c)) digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) {
        stop("a \\u escape needs four hexadecimal digits");
        return 0;
      }
      cp = cp * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return cp;
  }

  // After the three opening quotes at `opening`. Each line loses up to as
  // much leading whitespace as the opening quotes' column; the line break
  // right after the opening and the one before the closing quotes are not
  // part of the text.
  json::Value multi_line(std::size_t opening) {
    // The guard for 0 keeps `opening - 1` from wrapping around. The indent is the number of bytes
    // before the quotes on their line: for "k: '''" at a line's start it is 3.
    const auto line_break = opening == 0 ? std::string_view::npos : text_.rfind('\n', opening - 1);
    const std::size_t indent = line_break == std::string_view::npos ? opening : opening - line_break - 1;
    const auto skip_indent = [&] {
      // Stops at a line break as well, so a blank or short line doesn't take indentation from the
      // next one.
      for (std::size_t left = indent; left > 0 && !at_end() && peek() != '\n' && is_blank(peek()); --left) ++pos_;
    };
    while (!at_end() && peek() != '\n' && is_blank(peek())) ++pos_;
    if (peek() == '\n') {
      ++pos_;
      skip_indent();
    }
    std::string out;
    std::size_t quotes = 0;
    for (;;) {
      if (at_end()) {
        stop("the text ends inside a multi-line string");
        return {};
      }
      const char c = peek();
      ++pos_;
      // Quotes are held back until it is clear whether three come in a row. In "it''s" the two are
      // put back into the text when the s arrives; backslashes have no special meaning here.
      if (c == '\'') {
        if (++quotes == 3) {
          if (!out.empty() && out.back() == '\n') out.pop_back();
          return out;
        }
        continue;
      }
      out.append(quotes, '\'');
      quotes = 0;
      if (c == '\n') {
        out += '\n';
        skip_indent();
      } else if (c != '\r') {
        out += c;
      }
    }
  }

  // Text up to the end of its line, unless it is a literal or a number that
  // a comma, a closing bracket or a comment ends early.
  json::Value quoteless() {
    if (at_end()) {
      stop("the text ends where a value was expected");
      return {};
    }
    if (is_punctuator(peek())) {
      stop(fmt::format("'{}' where a value was expected", peek()));
      return {};
    }
    const auto start = pos_;
    for (;;) {
      // Steps past the first character unchecked: it is known to be neither a punctuator nor the
      // start of a comment.
      ++pos_;
      const char c = peek();
      const bool eol = at_end() || c == '\n' || c == '\r';
      if (eol || c == ',' || c == '}' || c == ']' || c == '#' || (c == '/' && (peek(1) == '/' || peek(1) == '*'))) {
        // Tested anew at each possible end. "5 # five" gives 5 at the '#', but in "5 apples # red"
        // no test matches, so the whole line becomes the text, comment sign included. Likewise {a:
        // 5} closes, while {a: b} takes "b}" as its value.
        const auto word = text::trim(text_.substr(start, pos_ - start));
        if (word == "true") return true;
        if (word == "false") return false;
        if (word == "null") return nullptr;
        if (is_json_number(word))
          if (auto number = json::parse(word)) return std::move(*number);
        if (eol) return std::string(word);
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Stop> error_;
};

}  // namespace

Result<json::Value> parse_hjson(std::string_view text) {
  Reader reader(text);
  auto value = reader.root();
  if (const auto& stop = reader.error()) return fail(fmt::format("{} at {}", stop->what, reader.position_of(stop->at)));
  return value;
}

}  // namespace tessarin::harness::acp
