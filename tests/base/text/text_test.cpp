// The shared UTF-8 walker and the Unicode classes built on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::text {
namespace {

using ::testing::ElementsAre;

TEST(CodePointAt, DecodesSequencesAndStepsOverMaximalInvalidSubsequences) {
  // The size is the number of bytes to step over. It is at least 1 even for invalid input, so a
  // loop that adds it moves on.
  struct Case {
    std::string_view bytes;
    char32_t value;
    std::size_t size;
  };
  // How far an invalid sequence reaches depends on where it stops being a possible prefix. E2 82
  // could still become a three-byte character, so both bytes go together; ED A0 fails at its
  // second byte, so ED goes alone. The value U+FFFD alone does not tell an error from a real
  // U+FFFD.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'é', 2},
      {"\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},            // a real U+FFFD
      {"\xE2\x82x", 0xFFFD, 2},               // truncated: the two bytes are one subsequence
      {"\xF0\x90\x80", 0xFFFD, 3},            // truncated at the end of the text
      {"\xED\xA0\x80", 0xFFFD, 1},            // a surrogate: ED cannot go on with A0
      {"\xC0\xAF", 0xFFFD, 1},                // overlong lead byte
      {"\xF4\x90\x80\x80", 0xFFFD, 1},        // past U+10FFFF
      {"\x80", 0xFFFD, 1},                    // a stray continuation byte
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const auto cp = code_point_at(c.bytes, 0);
    EXPECT_EQ(cp.value, c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(cp.size, c.size) << testing::PrintToString(c.bytes);
  }
  // The position is a byte offset, not a character count.
  EXPECT_EQ(code_point_at("ab\xC3\xA9", 2).value, U'é');
}

TEST(AppendUtf8, EncodesEachLengthUpToItsLastCodePointAsTheDecoderReadsIt) {
  // Takes the last code point of each encoded length and the first of the next, such as 0x7F in
  // one byte and 0x80 in two. The null character needs an explicit length, because a view built
  // from a plain literal would end before it.
  const std::pair<char32_t, std::string_view> cases[] = {
      {0x0, std::string_view("\0", 1)}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},            {0x800, "\xE0\xA0\x80"}, {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},       {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    // Starts with a byte already in place, so an encoder that overwrote the string instead of
    // appending would fail.
    std::string out = "a";
    append_utf8(out, cp);
    EXPECT_EQ(out.substr(1), bytes) << static_cast<std::uint32_t>(cp);
    const auto read = code_point_at(out, 1);
    EXPECT_EQ(read.value, cp);
    EXPECT_EQ(read.size, bytes.size());
  }
}

TEST(Utf8Validity, RejectsEveryIllFormedSequence) {
  for (std::string_view ok : {"", "plain", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(is_valid_utf8(ok)) << testing::PrintToString(ok);
  // Covers a stray continuation byte, a truncated sequence, overlong forms (C0 80, E0 80 80), a
  // surrogate, a value past U+10FFFF, a five-byte form and bytes that UTF-8 never uses.
  for (std::string_view bad : {"\x80", "a\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "\xF8\x88\x80\x80\x80", "ab\xFF\xFE"})
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
}

TEST(DecodeLossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
  // ED A0 80 turns into three replacements: ED cannot be followed by A0, and then A0 and 80 are
  // each stray. F0 90 80 is a valid start cut short, so it turns into one. Valid text passes
  // unchanged, embedded null included.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a\xE2\x82x", "a\xEF\xBF\xBDx"},
      {"\xF0\x90\x80", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF!", "\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_lossy(in), out) << testing::PrintToString(in);
    EXPECT_TRUE(is_valid_utf8(decode_lossy(in)));
  }
}

TEST(CharacterCuts, CountCharactersAndFindBoundaries) {
  // The characters start at bytes 0, 1, 3, 6 and 10, and the text is 11 bytes long.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars(text, 99), text);
  EXPECT_EQ(first_chars("\xE2\x82xy", 2), "\xE2\x82x") << "an invalid subsequence is one character";
  // A position already on a boundary is returned as it is; one inside a character moves forward,
  // as 7 does to 10, and one past the end becomes the size.
  EXPECT_EQ(next_char_boundary(text, 0), 0u);
  EXPECT_EQ(next_char_boundary(text, 2), 3u);
  EXPECT_EQ(next_char_boundary(text, 7), 10u);
  EXPECT_EQ(next_char_boundary(text, 99), text.size());
}

// A boundary here is the start, the end or any byte that is not a continuation byte. That test
// needs no decoding, which is why a stray continuation byte counts as part of what precedes it.
TEST(CharacterCuts, FirstByteCutsNeverSplitASequence) {
  // a é € 😀 z, then a stray continuation byte, a truncated sequence and an invalid byte.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\x80\xE2\x82\xFF";
  struct Case {
    std::size_t pos, previous, next;
  };
  // The characters start at 0, 1, 3, 6, 10, 12 and 14, and the size is 15. Position 11 holds the
  // stray byte, so it goes back to 10, where z starts, or on to 12.
  const Case cases[] = {
      {0, 0, 0},   {1, 1, 1},   {2, 1, 3},    // inside é
      {4, 3, 6},   {5, 3, 6},                 // inside €
      {7, 6, 10},  {8, 6, 10},  {9, 6, 10},   // inside 😀
      {10, 10, 10}, {11, 10, 12},             // the stray byte joins z
      {13, 12, 14}, {14, 14, 14},             // the truncated sequence, then 0xFF
      {15, 15, 15}, {99, 15, 15},             // the end and past it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(previous_char_boundary(text, c.pos), c.previous) << c.pos;
    EXPECT_EQ(next_char_boundary(text, c.pos), c.next) << c.pos;
  }
  EXPECT_EQ(previous_char_boundary("\x80\x80x", 1), 0u) << "no boundary before: the start";

  // Continuation bytes are not counted, so z with two stray bytes is one character, although
  // code_point_at would take three steps over it. E2 82 FF is two, one for E2 and one for FF.
  const std::pair<std::string_view, std::size_t> counts[] = {
      {"", 0}, {"abc", 3}, {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3}, {"z\x80\x80", 1}, {"\xE2\x82\xFF", 2},
  };
  for (const auto& [in, n] : counts) EXPECT_EQ(char_count(in), n) << testing::PrintToString(in);

  EXPECT_EQ(last_chars(text, 0), "");
  EXPECT_EQ(last_chars(text, 2), "\xE2\x82\xFF");
  // The third character from the end is z, and its stray byte comes along.
  EXPECT_EQ(last_chars(text, 3), "z\x80\xE2\x82\xFF");
  EXPECT_EQ(last_chars(text, 4), "\xF0\x9F\x98\x80z\x80\xE2\x82\xFF");
  EXPECT_EQ(last_chars(text, 99), text);
  EXPECT_EQ(last_chars("\x80\x80\xC3\xA9", 2), "\x80\x80\xC3\xA9") << "leading stray bytes go with the first character";
}

TEST(Trim, UnicodeWhiteSpaceAtBothEndsOnly) {
  // The trim has to remove whole code points, from the back as well: U+00A0 is the two bytes C2
  // A0, and taking only one of them would leave broken text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80 a b\xC2\xA0\n", "a b"},         // U+3000, U+00A0
      {"\xC2\x85x\xE2\x80\xA8", "x"},                 // U+0085, U+2028
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // U+200B is not white space
      {" a\xFF ", "a\xFF"},                           // an invalid byte stops the trim
      {"\xFF \xFF", "\xFF \xFF"},
      {" \xE2\x80\x80", ""},                          // U+2000 at the very end
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << testing::PrintToString(in);
}

TEST(Trim, AsciiFormKeepsOtherWhiteSpace) {
  EXPECT_EQ(trim_ascii(" \t\v\f\r\nx y\xC2\xA0 \n"), "x y\xC2\xA0");
  EXPECT_EQ(trim_ascii("\xE3\x80\x80x"), "\xE3\x80\x80x");
  EXPECT_EQ(trim_ascii(" \n "), "");
  for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(is_ascii_space(c)) << int(c);
  // The length of 5 brings the null character into the loop. Where char is signed, 0x85 and 0xA0
  // are negative, and they still must not count as spaces.
  for (char c : std::string_view("x\x1C\x85\xA0\0", 5)) EXPECT_FALSE(is_ascii_space(c)) << int(c);
}

// The set replaces the usual white space instead of adding to it, so \v and \f stay unless listed,
// and an empty set trims nothing.
TEST(Trim, AnyOfTrimsOnlyTheGivenBytes) {
  EXPECT_EQ(trim_any_of(" \t x\v \t", " \t"), "x\v");
  EXPECT_EQ(trim_any_of("\r\nkeep\f", " \t\r\n"), "keep\f");
  EXPECT_EQ(trim_any_of(" \t ", " \t"), "");
  EXPECT_EQ(trim_any_of("", " "), "");
  EXPECT_EQ(trim_any_of("abc", ""), "abc");
}

TEST(WhiteSpacePieces, SplitAndFind) {
  // A run of white space separates once, and the ends give no empty pieces.
  EXPECT_THAT(split_white_space("  one\xE3\x80\x80two \n three "), ElementsAre("one", "two", "three"));
  EXPECT_THAT(split_white_space(" \t "), ElementsAre());
  // The literal is split because c is a hex digit and would be read as part of the escape. The
  // result is the byte offset where U+00A0 begins.
  EXPECT_EQ(find_white_space("ab\xC2\xA0" "c d"), 2u);
  EXPECT_EQ(find_white_space("abc"), std::string_view::npos);
}

TEST(CharacterClasses, FollowTheUnicodeTables) {
  // Numeric characters count even when they are not decimal digits, such as the fraction and the
  // Roman numeral.
  for (char32_t c : {U'a', U'Z', U'é', U'ж', U'中', U'5', U'٣', U'½', U'Ⅻ'}) EXPECT_TRUE(is_alphanumeric(c)) << int(c);
  for (char32_t c : {U'_', U'-', U' ', U'€', char32_t{0xFFFD}}) EXPECT_FALSE(is_alphanumeric(c)) << int(c);
  // Ranges are tested at their ends: 9 to 13 and U+2000 to U+200A.
  for (char32_t c : {char32_t{9}, char32_t{13}, char32_t{0x20}, char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                     char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                     char32_t{0x205F}, char32_t{0x3000}})
    EXPECT_TRUE(is_white_space(c)) << int(c);
  for (char32_t c : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x1C}, U'x'}) EXPECT_FALSE(is_white_space(c)) << int(c);
}

TEST(Case, UpperFirstUsesTheFullMappingAndAsciiLowerOnlyAscii) {
  EXPECT_EQ(upper_first(""), "");
  EXPECT_EQ(upper_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // été -> Été
  // One letter becomes two here, so a mapping from one code point to one code point would not be
  // enough.
  EXPECT_EQ(upper_first("\xC3\x9F" "a"), "SSa");                     // ß -> SS
  EXPECT_EQ(upper_first("1a"), "1a");
  EXPECT_EQ(ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");
  // @ and [ sit just outside A to Z, which catches a range that is off by one. The static_assert
  // also requires the function to work at compile time.
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('@') == '@' && ascii_lower('[') == '[');
}

TEST(Case, AsciiComparisonsIgnoreOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // @ and `, like [ and {, differ only in bit 0x20, the bit that separates the two cases of a
  // letter. A comparison that ignored that bit for all bytes would call them equal.
  const Case cases[] = {
      {"", "", true},
      {".GIT", ".git", true},
      {"Bearer ", "bEARER ", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // É and é differ: not ASCII
      {"@[", "`{", false},                                 // neighbours of the letters
      {"git", ".git", false},
      {std::string_view("a\0", 2), std::string_view("A\0", 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << testing::PrintToString(c.a);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << testing::PrintToString(c.a);
  }
  EXPECT_TRUE(starts_with_ignoring_ascii_case("EXTENSIONS.worktreeConfig", "extensions."));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("abc", ""));
  // A text shorter than the prefix is no match, even though all of it agrees.
  EXPECT_FALSE(starts_with_ignoring_ascii_case("ext", "extensions."));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("extensionsX", "extensions."));
}

TEST(DebugQuoted, EscapesWhatWouldNotShowAsItself) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"},          // combining acute accent
      {"\xe2\x80\x8b", R"("\u{200b}")"},       // zero-width space (format)
      {"nbsp\xc2\xa0", R"("nbsp\u{a0}")"},     // a space other than U+0020
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"it's", R"("it's")"},
      {"cut\xc3", "\"cut\xef\xbf\xbd\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << quoted;
}

}  // namespace
}  // namespace tessarin::text
