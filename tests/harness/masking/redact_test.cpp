/*
 * Checks two text maskers, redact::redact_text and scrub_tokens, against tables of inputs with the
 * exact text expected back, and then the helpers that judge a single word or find the end of a
 * quoted value. A table row becomes one test: the fixture's body runs the masker on the row's
 * input and compares the result with the row's expected text. Both suites share the row type, but
 * rows can't move between the tables, because one masker writes [redacted] or [code] and the other
 * [REDACTED]. The helper tests call the functions directly, to pin limits that a table row would
 * show less clearly.
 */
#include <string>

#include <gtest/gtest.h>

#include "harness/masking/redact.hpp"

namespace tessarin::harness {
namespace {

struct Case {
  // Becomes the end of the test's name, so within one table it must be unique and hold just
  // letters, digits and underscores, or GoogleTest rejects the suite.
  const char* name;
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Four copies of a ten-character unit: 40 letters and digits with no separator. Cutting it at 31
// and at 32 characters pins the length from which a bare word counts as a secret.
const std::string forty = repeat("a1b2c3d4e5", 4);

class RedactText : public ::testing::TestWithParam<Case> {};

TEST_P(RedactText, MasksSecretsAndKeepsShape) {
  EXPECT_EQ(redact::redact_text(GetParam().input), GetParam().expected);
}

// Rows that must stay unchanged matter as much as masked ones, since a masker that hides too much
// would pass without them. For the key code, the value abc123 is masked, a plain number after exit
// or status stays, and an upper-case device code becomes [code]. Separators, quotes and outer
// white space must come back exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, RedactText,
    ::testing::Values(
        Case{"flag_with_equals", "run --password=hunter2 now", "run --password=[redacted] now"},
        Case{"auth_header_drops_rest_of_line",
             "Authorization: Bearer abc123 trailing words\nnext line stays",
             "Authorization: Bearer [redacted]\nnext line stays"},
        Case{"auth_header_without_scheme", "authorization: xyz more\nok",
             "authorization: [redacted]\nok"},
        Case{"value_on_next_line", "secret:\nvalue123 tail", "secret:\n[redacted] tail"},
        Case{"quoted_value_spanning_words", "password=\"one two three\" done",
             "password=\"[redacted]\" done"},
        Case{"quoted_value_in_one_word", "token='abc' x", "token='[redacted]' x"},
        Case{"exit_code_stays", "exit code=1", "exit code=1"},
        Case{"status_code_stays", "HTTP status code: 404", "HTTP status code: 404"},
        Case{"other_code_is_masked", "got code=abc123", "got code=[redacted]"},
        Case{"url_credentials_and_query", "see https://user:pw@example.com/a/b?x=1#f",
             "see https://[redacted]@example.com/a/b?\u2026"},
        Case{"url_secret_path_segment", "open https://example.com/reset/ghp_abcdefghijklmnop.",
             "open https://example.com/reset/[redacted]."},
        Case{"device_code_upper", "code=ABCD-1234", "code=[code]"},
        Case{"device_code_lower", "code=abcd-1234", "code=[redacted]"},
        Case{"bare_user_code", "enter WXYZ-9876 now", "enter [code] now"},
        Case{"long_random_token", "token " + forty, "token [redacted]"},
        Case{"long_path_not_masked", "/" + forty.substr(1), "/" + forty.substr(1)},
        Case{"thirty_one_chars_not_masked", forty.substr(0, 31), forty.substr(0, 31)},
        Case{"thirty_two_chars_masked", forty.substr(0, 32), "[redacted]"},
        Case{"terminal_colours_vanish", "\x1b[31mred\x1b[0m text\x1b", "red text"},
        Case{"osc_title_vanishes", "\x1b]0;title\x07ok \x1b]2;t\x1b\\done", "ok done"},
        Case{"outer_white_space_kept", "  hello world \n", "  hello world \n"},
        Case{"after_bearer_word", "use bearer abc", "use bearer [redacted]"},
        Case{"query_like_word", "a=b&token=c", "a=b&token=[redacted]"},
        Case{"key_containing_fragment", "author=bob", "author=[redacted]"},
        Case{"harmless_key_value", "model=gpt-5 ok", "model=gpt-5 ok"},
        Case{"jwt", "eyJhbGciOiJIUzI1NiJ9.payload", "[redacted]"},
        Case{"vendor_prefix", "(sk-abcdefgh12)", "([redacted])"},
        Case{"short_vendor_prefix_kept", "sk-abc", "sk-abc"},
        Case{"json_member", "{\"api_key\": \"abc def\"}", "{\"api_key\": \"[redacted]\"}"},
        Case{"comma_separated", "user=bob,password=x1", "user=bob,password=[redacted]"},
        Case{"separate_separator_word", "password = hunter2", "password = [redacted]"},
        Case{"arrow_separator", "secret=>xyz", "secret=>[redacted]"},
        Case{"unterminated_quote", "password=\"abc", "password=\"[redacted]"},
        Case{"escaped_quote_inside", "secret=\"a\\\"b\" x", "secret=\"[redacted]\" x"},
        Case{"https_word_not_a_key", "https://example.com/", "https://example.com/"},
        Case{"empty", "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LooksLike, SecretAndUserCodeForms) {
  EXPECT_TRUE(redact::looks_like_secret("AKIAABCDEFGH"));
  // Seven characters, against twelve in the line above: a known prefix alone is not enough.
  EXPECT_FALSE(redact::looks_like_secret("AKIAABC"));
  EXPECT_FALSE(redact::looks_like_secret("~/" + forty));
  // The two halves make 42 characters with digits, well past the length limit, so it is the double
  // dot that decides.
  EXPECT_FALSE(redact::looks_like_secret(forty.substr(0, 20) + ".." + forty.substr(0, 20)));
  EXPECT_FALSE(redact::looks_like_secret(std::string(40, 'a')));  // no digit
  EXPECT_FALSE(redact::looks_like_secret("a/b/c/" + forty));     // three slashes
  EXPECT_TRUE(redact::looks_like_user_code("ABCD-12EF-XYZW"));
  EXPECT_FALSE(redact::looks_like_user_code("ABCD-EFGH"));  // no digit
  EXPECT_FALSE(redact::looks_like_user_code("ABC-1234"));   // short part
  EXPECT_FALSE(redact::looks_like_user_code("ABCD1234"));   // one part
}

TEST(FindClosingQuote, HonoursBackslashEscapes) {
  EXPECT_EQ(redact::find_closing_quote(R"(ab"c)", '"'), 2u);
  // The quote at 2 follows a backslash and is skipped, so the one at 4 closes.
  EXPECT_EQ(redact::find_closing_quote(R"(a\"b"c)", '"'), 4u);
  // Here the first backslash escapes the second, which leaves the quote at 3 unescaped.
  EXPECT_EQ(redact::find_closing_quote(R"(a\\"b)", '"'), 3u);
  EXPECT_EQ(redact::find_closing_quote("abc", '"'), std::nullopt);
}

class ScrubTokens : public ::testing::TestWithParam<Case> {};

TEST_P(ScrubTokens, MasksTokenAfterMarkers) {
  EXPECT_EQ(scrub_tokens(GetParam().input), GetParam().expected);
}

// After a word such as bearer, the marker stays in its own casing and just the token goes, so the
// rest of the line survives, unlike in redact_text. A token known by its own prefix goes whole,
// prefix included. A marker with nothing after it still gets a mask.
INSTANTIATE_TEST_SUITE_P(
    Table, ScrubTokens,
    ::testing::Values(
        Case{"bearer_any_case", "Authorization: BeArEr abc.def rest",
             "Authorization: BeArEr [REDACTED] rest"},
        Case{"api_key_in_url", "GET https://x.test/?api_key=abc123&b=1",
             "GET https://x.test/?api_key=[REDACTED]&b=1"},
        Case{"no_markers", "plain text, nothing here", "plain text, nothing here"},
        Case{"bearer_at_end", "Authorization: bearer ", "Authorization: bearer [REDACTED]"},
        Case{"prefix_is_masked_too", "key sk-proj-abc, next", "key [REDACTED], next"},
        Case{"quote_before_token_kept", "basic 'dXNlcjpwdw==' ok", "basic '[REDACTED]' ok"},
        Case{"two_markers", "ghp_abc and xoxb-1-2", "[REDACTED] and [REDACTED]"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tessarin::harness
