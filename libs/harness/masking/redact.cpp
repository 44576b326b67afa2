/*
 * Masks credentials in agent output one word at a time. redact_text strips terminal escapes, then
 * a Redactor walks the words with a mode that remembers whether a secret key, its separator, an
 * open quote or an authorization header came before. Words in plain mode end up in sanitize_token,
 * which judges them by shape; words after a secret key are masked whatever they look like. White
 * space is held back until the next output, so a secret of several words leaves a single marker.
 */
#include "harness/masking/redact.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::harness::redact {

namespace {

using text::ascii_lower;

// For these keys the value is a whole header: everything up to the line break is masked, not just
// one word.
constexpr std::array<std::string_view, 2> auth_keys = {"authorization", "proxy-authorization"};
// Compared with the whole key, unlike the fragments below, which match anywhere in it: "access" is
// secret, "accessible" is not.
constexpr std::array<std::string_view, 2> exact_secret_keys = {"access", "refresh"};
constexpr std::array<std::string_view, 13> secret_fragments = {
    "token", "secret", "password", "passwd", "key",        "code", "state",
    "verifier", "session", "cookie", "auth", "credential", "otp"};
// Words that make a following "code" key ordinary, so the number in "exit code: 1" stays readable.
constexpr std::array<std::string_view, 6> harmless_before_code = {"http",   "exit",   "error",
                                                                 "status", "return", "response"};
// Scheme names that may stay visible in an authorization value; what follows them is masked.
constexpr std::array<std::string_view, 8> auth_schemes = {"basic", "bearer", "digest",    "token",
                                                          "ntlm",  "hawk",   "apikey", "negotiate"};
// Vendor prefixes of API keys and access tokens (OpenAI, Stripe, GitHub
// classic and fine-grained, xAI, Slack, GitLab, AWS, Google OAuth).
constexpr std::array<std::string_view, 16> token_prefixes = {
    "sk-",  "sk_",  "pk_",  "rk_",  "ghp_",        "gho_",  "ghu_",  "ghs_",   "ghr_",
    "github_pat_", "xai-", "xoxb-", "xoxp-", "glpat-", "AKIA", "ya29."};

constexpr std::string_view key_prefix = "\"'(,-[`{";
constexpr std::string_view quotes = "\"'`";
constexpr std::string_view value_punct = "\"'`,;)}]";
constexpr std::string_view token_lead = "\"'([<{`";
constexpr std::string_view token_trail = "\"'.,;:)]}>`!?";

bool contains_char(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_key_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool has_secret_fragment(std::string_view lowered) {
  return std::any_of(secret_fragments.begin(), secret_fragments.end(),
                     [&](std::string_view f) { return lowered.find(f) != std::string_view::npos; });
}

// `s` with characters failing `keep` removed from both ends.
template <class Keep>
std::string_view trim_by(std::string_view s, Keep keep) {
  while (!s.empty() && !keep(s.front())) s.remove_prefix(1);
  while (!s.empty() && !keep(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_to_alnum(std::string_view s) { return trim_by(s, is_ascii_alnum); }

// Views into the split text; lead, middle and trail put together give it back unchanged. When it
// is all lead punctuation, middle and trail are empty.
struct Split {
  std::string_view lead, middle, trail;
};

// Splits leading and trailing runs of punctuation off `s`.
Split split_punct(std::string_view s, std::string_view lead_set, std::string_view trail_set) {
  std::size_t a = 0;
  while (a < s.size() && contains_char(lead_set, s[a])) ++a;
  std::size_t b = s.size();
  while (b > a && contains_char(trail_set, s[b - 1])) --b;
  return {s.substr(0, a), s.substr(a, b - a), s.substr(b)};
}

std::string mask_url(std::string_view middle) {
  auto idx = middle.find("://");
  std::string out(middle.substr(0, idx + 3));
  auto after = middle.substr(idx + 3);
  // A query or fragment goes as a whole, since either can carry a token; a "#" is also written as
  // "?".
  auto query = after.find_first_of("?#");
  auto main = after.substr(0, query);
  auto slash = main.find('/');
  auto authority = main.substr(0, slash);
  // The last "@" ends the user part, so a password that itself contains "@" is hidden completely.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += redacted_marker;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (slash != std::string_view::npos) {
    auto path = main.substr(slash);
    std::size_t start = 0;
    for (;;) {
      auto end = path.find('/', start);
      auto segment = path.substr(start, end == std::string_view::npos ? end : end - start);
      if (!segment.empty() && (looks_like_secret(segment) || looks_like_user_code(segment)))
        out += redacted_marker;
      else
        out += segment;
      if (end == std::string_view::npos) break;
      out += '/';
      start = end + 1;
    }
  }
  if (query != std::string_view::npos) out += "?\u2026";
  return out;
}

// A key=value or key:value word whose key names a secret keeps the key.
std::optional<std::string> mask_assignment(std::string_view middle) {
  // Tries each "=" before any ":". In "a=1&token=abc" the first "=" has only "a" before it, the
  // second has a text with "token" in it, so the result is "a=1&token=[redacted]". The rest of the
  // word is masked with the value.
  for (char sep : {'=', ':'}) {
    for (auto p = middle.find(sep); p != std::string_view::npos; p = middle.find(sep, p + 1)) {
      if (p + 1 >= middle.size()) continue;
      auto before = trim_by(middle.substr(0, p), [](char c) { return is_ascii_alnum(c) || c == '_'; });
      if (has_secret_fragment(ascii_lower(before))) {
        std::string out(middle.substr(0, p + 1));
        out += redacted_marker;
        return out;
      }
    }
  }
  return std::nullopt;
}

struct Plain {};
// A secret key ended its word without a separator; the next word decides whether a value follows.
struct AwaitSeparator {
  bool auth;
};
// The separator was seen, so whatever comes next is the value.
struct AwaitValue {
  bool auth;
};
// Inside a quoted value that runs over several words; masked tells that its marker is already
// written.
struct Quoted {
  char quote;
  bool masked;
};
// Inside an authorization value, up to the end of the line; masked again limits it to one marker.
struct HeaderValue {
  bool masked;
};
using Mode = std::variant<Plain, AwaitSeparator, AwaitValue, Quoted, HeaderValue>;

// The escape sequences of terminals (colours, titles, cursor moves) removed.
std::string strip_escapes(std::string_view s) {
  // Runs before the words are split, because a colour code inside a key or token would keep it
  // from matching the patterns. A sequence cut off by the end of the text is dropped with it.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) break;
    char kind = s[i + 1];
    if (kind == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      if (i < s.size()) ++i;
    } else if (kind == ']') {
      i += 2;
      while (i < s.size() && s[i] != '\x07' && s[i] != '\x1b') ++i;
      if (i < s.size()) {
        // A title ends at BEL or at ESC plus one character; both are consumed so that no stray
        // backslash is left.
        if (s[i] == '\x1b' && i + 1 < s.size()) i += 1 + text::code_point_at(s, i + 1).size;  // the ESC and what follows
        else ++i;
      }
    } else {
      ++i;
      i += text::code_point_at(s, i).size;
    }
  }
  return out;
}

// Serves a single run: the output is moved out at the end and the mode carries over from word to
// word.
class Redactor {
public:
  std::string run(std::string_view input) {
    auto text = strip_escapes(input);
    std::string_view s = text;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
      std::size_t start = pos;
      const auto [c, size] = text::code_point_at(s, pos);
      pos += size;
      if (!text::is_white_space(c)) {
        if (word_start == std::string_view::npos) word_start = start;
        continue;
      }
      if (word_start != std::string_view::npos) {
        finish_word(s.substr(word_start, start - word_start));
        word_start = std::string_view::npos;
      }
      pending_.append(s.substr(start, pos - start));
      // A line break closes an open quote or header, so one unbalanced quote cannot mask the rest
      // of the output. A value still awaited survives it, which covers "password:" with the value
      // on the next line.
      if (c == '\n' && !std::holds_alternative<AwaitValue>(mode_)) mode_ = Plain{};
    }
    if (word_start != std::string_view::npos) finish_word(s.substr(word_start));
    out_ += pending_;
    return std::move(out_);
  }

private:
  void finish_word(std::string_view word) {
    redact_word(word);
    // Updated only after the word is handled, so the rules always see the word before it, also for
    // the later pieces of a split word.
    previous_ = ascii_lower(word);
  }

  void emit(std::string_view piece) {
    out_ += pending_;
    pending_.clear();
    out_ += piece;
  }

  // Each pass consumes a piece and leaves the rest to the mode it set. With "token":"abc","n":1
  // the first pass writes the key and colon, the second the masked quoted value, and the remaining
  // ,"n":1 is read in plain mode again.
  void redact_word(std::string_view word) {
    while (!word.empty()) {
      if (std::holds_alternative<Plain>(mode_)) {
        word = plain_word(word);
      } else if (auto* await_sep = std::get_if<AwaitSeparator>(&mode_)) {
        auto rest = split_separator(word);
        if (!rest) {
          // No separator came, so the key was just a word, as in "token expired"; the same word is
          // read again by the plain rules.
          mode_ = Plain{};
          continue;
        }
        emit(word.substr(0, word.size() - rest->size()));
        mode_ = AwaitValue{await_sep->auth};
        word = *rest;
      } else if (auto* await_value = std::get_if<AwaitValue>(&mode_)) {
        // A separator standing alone is not the value; the mode stays and the next word is masked
        // instead.
        if (word == "=>" || word == ":" || word == "=") {
          emit(word);
          return;
        }
        bool auth = await_value->auth;
        mode_ = Plain{};
        word = value_word(word, auth);
      } else if (auto* quoted = std::get_if<Quoted>(&mode_)) {
        auto close = find_closing_quote(word, quoted->quote);
        if (!close) {
          if (quoted->masked) {
            // Discards the white space between two masked words, so neither their number nor their
            // spacing shows.
            pending_.clear();
          } else {
            emit(redacted_marker);
            quoted->masked = true;
          }
          return;
        }
        if (quoted->masked) pending_.clear();
        else if (*close > 0) emit(redacted_marker);
        // Copied first, because assigning the mode destroys the Quoted that the pointer refers to.
        char q = quoted->quote;
        mode_ = Plain{};
        emit(std::string_view(&q, 1));
        word = word.substr(*close + 1);
      } else {
        auto& header = std::get<HeaderValue>(mode_);
        if (header.masked) {
          pending_.clear();
        } else {
          emit(redacted_marker);
          header.masked = true;
        }
        return;
      }
    }
  }

  // The plain word rules; returns what is left to handle in the new mode.
  std::string_view plain_word(std::string_view word) {
    std::size_t p = 0;
    while (p < word.size() && contains_char(key_prefix, word[p])) ++p;
    // A key opened by a quote may have the closing one between itself and the separator, as in
    // "token":; it is skipped below.
    char remembered_quote = (p > 0 && contains_char(quotes, word[p - 1])) ? word[p - 1] : '\0';
    std::size_t k = p;
    while (k < word.size() && is_key_char(word[k])) ++k;
    auto key = word.substr(p, k - p);
    // A token or user code at the start of a word must not pass for a key, or it would be written
    // out unmasked as one.
    bool is_key = !key.empty() && key.size() <= 64 && is_ascii_alpha(key.front()) &&
                  !looks_like_secret(key) && !looks_like_user_code(key);
    if (is_key) {
      auto rest = word.substr(k);
      if (remembered_quote != '\0' && !rest.empty() && rest.front() == remembered_quote)
        rest.remove_prefix(1);
      std::optional<std::string_view> value;
      bool key_value = true;
      if (!rest.empty()) {
        value = split_separator(rest);
        if (!value || value->starts_with("//")) key_value = false;
      }
      if (key_value) {
        auto lowered = ascii_lower(key);
        bool auth = one_of(lowered, auth_keys);
        bool secret;
        if (auth) {
          secret = true;
        } else if (lowered == "code" && one_of(trim_to_alnum(previous_), harmless_before_code)) {
          secret = false;
        } else {
          secret = one_of(lowered, exact_secret_keys) || has_secret_fragment(lowered);
        }
        auto head = word.substr(0, word.size() - (value ? value->size() : 0));
        if (secret && value) {
          emit(head);
          mode_ = AwaitValue{auth};
          return *value;
        }
        // The key ends the word here, so the separator can only come with the next one.
        if (secret) {
          emit(sanitize_token(word, previous_));
          mode_ = AwaitSeparator{auth};
          return {};
        }
        // The value of an ordinary key goes through the plain rules again, so "a:token=x" still
        // masks the x.
        if (value && !value->empty()) {
          emit(head);
          return *value;
        }
      }
    }
    return not_key_value(word);
  }

  std::string_view not_key_value(std::string_view word) {
    if (contains_char(quotes, word.front())) {
      auto close = find_closing_quote(word.substr(1), word.front());
      // The offset is counted after the opening quote, so adding two gives the length with both
      // quotes. Text glued on behind, as in "a",token=b, is handled separately.
      if (close && *close + 2 < word.size()) {
        emit(sanitize_token(word.substr(0, *close + 2), previous_));
        return word.substr(*close + 2);
      }
    }
    // Comes before the comma split, because a URL may contain commas and must reach mask_url in
    // one piece.
    if (word.find("://") != std::string_view::npos) {
      emit(sanitize_token(word, previous_));
      return {};
    }
    if (auto comma = word.find(','); comma != std::string_view::npos && comma + 1 < word.size()) {
      // The part passed down ends in its only comma, so it is not split again. It may change the
      // mode, and the rest is then read in that new mode.
      redact_word(word.substr(0, comma + 1));
      return word.substr(comma + 1);
    }
    emit(sanitize_token(word, previous_));
    return {};
  }

  // A value after a secret key and its separator.
  std::string_view value_word(std::string_view word, bool auth) {
    // The word is never empty here: the loop in redact_word ends before that.
    char q = word.front();
    if (contains_char(quotes, q)) {
      emit(word.substr(0, 1));
      auto rest = word.substr(1);
      auto close = find_closing_quote(rest, q);
      if (close) {
        auto inner = rest.substr(0, *close);
        // An empty quoted value gets no marker, so it can still be told from a hidden one.
        if (!inner.empty()) emit(looks_like_user_code(inner) ? code_marker : redacted_marker);
        emit(rest.substr(*close, 1));
        return rest.substr(*close + 1);
      }
      if (!rest.empty()) emit(redacted_marker);
      mode_ = Quoted{q, !rest.empty()};
      return {};
    }
    if (auth) {
      // "Authorization: Bearer abc" becomes "Authorization: Bearer [redacted]"; without a known
      // scheme the first word is masked as well.
      if (one_of(ascii_lower(word), auth_schemes)) {
        emit(word);
        mode_ = HeaderValue{false};
      } else {
        emit(redacted_marker);
        mode_ = HeaderValue{true};
      }
      return {};
    }
    // The value is an object; plain mode resumes so that the keys inside it are judged on their
    // own.
    if (word == "{") {
      emit(word);
      return {};
    }
    // Surrounding punctuation stays, so abc123, gives [redacted], and the list remains readable.
    auto parts = split_punct(word, value_punct, value_punct);
    if (parts.middle.empty()) {
      emit(word);
      return {};
    }
    std::string masked(parts.lead);
    masked += looks_like_user_code(parts.middle) ? code_marker : redacted_marker;
    masked += parts.trail;
    emit(masked);
    return {};
  }

  std::string out_;
  // White space since the last output; emit writes it first, and clearing it joins neighbouring
  // masked words.
  std::string pending_;
  std::string previous_;
  Mode mode_ = Plain{};
};

}  // namespace

std::string redact_text(std::string_view text) { return Redactor().run(text); }

bool looks_like_secret(std::string_view token) {
  if (token.starts_with("eyJ") && token.size() >= 21 && token.find('.') != std::string_view::npos)
    return true;
  // At least eight characters must follow the prefix, so a bare "sk-" in prose is left alone.
  for (auto prefix : token_prefixes)
    if (token.starts_with(prefix) && token.size() >= prefix.size() + 8) return true;
  // The remaining rule would catch long file paths, hence the tests for a leading "/", "~" or ".",
  // for ".." and for more than two slashes.
  if (token.empty() || token.front() == '/' || token.front() == '~' || token.front() == '.') return false;
  if (token.size() < 32 || token.find("..") != std::string_view::npos) return false;
  if (std::count(token.begin(), token.end(), '/') > 2) return false;
  bool digit = false, letter = false;
  for (char c : token) {
    if (is_ascii_digit(c)) digit = true;
    else if (is_ascii_alpha(c)) letter = true;
    else if (!contains_char("+-./=_", c)) return false;
  }
  // Both kinds are needed: a long plain word or a long number alone is not taken for a secret.
  return digit && letter;
}

// Needs two or more parts of at least four capitals or digits, with a digit somewhere: "ABCD-1234"
// passes, "HELLO-WORLD" and "ABC-1234" do not.
bool looks_like_user_code(std::string_view token) {
  std::size_t parts = 0;
  bool digit = false;
  std::size_t start = 0;
  for (;;) {
    auto end = token.find('-', start);
    auto part = token.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.size() < 4) return false;
    for (char c : part) {
      if (is_ascii_digit(c)) digit = true;
      else if (!(c >= 'A' && c <= 'Z')) return false;
    }
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts >= 2 && digit;
}

std::string sanitize_token(std::string_view token, std::string_view previous) {
  auto parts = split_punct(token, token_lead, token_trail);
  if (parts.middle.empty()) return std::string(token);
  std::string middle;
  auto prev = trim_to_alnum(previous);
  // After these words the token is hidden whatever its form, so this test precedes all the others.
  if (prev == "basic" || prev == "bearer") {
    middle = redacted_marker;
  } else if (parts.middle.find("://") != std::string_view::npos) {
    // Tried before the assignment rule, which would cut a URL at the first suitable "=" or ":" and
    // lose its structure.
    middle = mask_url(parts.middle);
  } else if (auto assigned = mask_assignment(parts.middle)) {
    middle = std::move(*assigned);
  } else if (looks_like_secret(parts.middle)) {
    middle = redacted_marker;
  } else if (looks_like_user_code(parts.middle)) {
    middle = code_marker;
  } else {
    middle = parts.middle;
  }
  std::string out(parts.lead);
  out += middle;
  out += parts.trail;
  return out;
}

std::optional<std::string_view> split_separator(std::string_view text) {
  // "=>" must be tried before "=", or its ">" would be left at the front of the value.
  for (std::string_view sep : {"=>", ":", "="})
    if (text.starts_with(sep)) return text.substr(sep.size());
  return std::nullopt;
}

std::optional<std::size_t> find_closing_quote(std::string_view text, char quote) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the escaped character too, so in a\"b"c the quote after b is the one found.
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == quote) return i;
  }
  return std::nullopt;
}

}  // namespace tessarin::harness::redact
