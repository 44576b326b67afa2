// Removing null members from a parsed value: every depth, array elements
// kept, and the keys the text gave twice still refused by a reader.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/strip_null_members.hpp"
#include "base/json/text.hpp"
#include "test_records.hpp"

namespace {

namespace json = tessarin::json;

TEST(StripNullMembers, RemovesMembersAtEveryDepthAndKeepsNullElements) {
  struct Case {
    std::string text, stripped;
  };
  const std::vector<Case> cases = {
      {R"({"a":null,"b":1})", R"({"b":1})"},
      {R"({"a":{"b":null,"c":[null,{"d":null,"e":2}]}})", R"({"a":{"c":[null,{"e":2}]}})"},
      {R"([null,{"x":null}])", R"([null,{}])"},
      {"null", "null"},
      {R"({"a":null,"a":1,"b":null})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    json::strip_null_members(*value);
    EXPECT_EQ(json::write(*value), c.stripped) << c.text;
  }
}

TEST(StripNullMembers, AKeyGivenTwiceStillFailsTheRead) {
  for (std::string text : {R"({"n":null,"deviceId":"a","x":null,"deviceId":"b"})",
                           R"({"deviceId":"a","deviceId":null})", R"({"label":null,"deviceId":"a","label":"x"})"}) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    json::strip_null_members(*value);
    auto read = json::read_parsed<codec_test::Sample>(std::move(*value));
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message().find("duplicate field"), std::string::npos) << read.error().message();
  }
  auto once = json::parse(R"({"label":null,"deviceId":"a","port":null})");
  json::strip_null_members(*once);
  auto read = json::read_parsed<codec_test::Sample>(std::move(*once));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->port, 8080);
}

}  // namespace
