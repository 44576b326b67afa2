// The settings-file parse: comments and trailing commas pass, and nothing
// else is relaxed; the plain parse still refuses both.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/parse_commented.hpp"
#include "base/json/text.hpp"

namespace tessarin::json {
namespace {

TEST(ParseCommented, CommentsAndTrailingCommasOnly) {
  const std::string text = "// heading\n{\"a\": [1, 2,], /* note */ \"b\": {\"c\": null,},}\n";
  auto relaxed = parse_commented(text);
  ASSERT_TRUE(relaxed) << relaxed.error().message();
  EXPECT_EQ(write(*relaxed), R"({"a":[1,2],"b":{"c":null}})");
  EXPECT_FALSE(parse(text));
  for (std::string_view refused : {"{a: 1}", "{'a': 1}", "{\"a\": 1} x", "{\"a\": 1 /* open"})
    EXPECT_FALSE(parse_commented(refused)) << refused;
}

}  // namespace
}  // namespace tessarin::json
