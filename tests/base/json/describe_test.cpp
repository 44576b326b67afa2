// How errors show an unexpected value.
#include <gtest/gtest.h>

#include "base/json/describe.hpp"
#include "base/json/parse.hpp"

namespace {

namespace json = tessarin::json;

TEST(Describe, EveryKind) {
  struct Row {
    const char* text;
    const char* description;
  };
  const Row rows[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"0.00001", "floating point `0.00001`"},
      {"123.25", "floating point `123.25`"},
      {"1e16", "floating point `1e16`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"0.0", "floating point `0.0`"},
      {"-0", "floating point `-0.0`"},
      {"-2.5e300", "floating point `-2.5e300`"},
      {"[1]", "sequence"},
      {"[]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
      {R"("abc")", "string \"abc\""},
      {R"("")", "string \"\""},
  };
  for (const auto& row : rows) {
    auto value = json::parse(row.text);
    ASSERT_TRUE(value) << row.text;
    EXPECT_EQ(json::describe(*value), row.description);
  }
}

TEST(Describe, StringEscapes) {
  struct Row {
    std::string text;
    const char* shown;
  };
  const Row rows[] = {
      {"plain", "\"plain\""},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},            // a C1 control
      {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"it's", "\"it's\""},
  };
  for (const auto& row : rows) EXPECT_EQ(json::describe_string(row.text), row.shown);
}

}  // namespace
