#include "webview/members.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tessarin::webview {
namespace {

TEST(Command, OnlyAnObjectRootIsACommand) {
  for (const char* text : {"[1,2]", "\"cmd\"", "12", "null", "{\"cmd\":", "not json", ""})
    EXPECT_FALSE(Command::parse(text)) << text;
  EXPECT_TRUE(Command::parse(R"({"cmd":"load"})"));
  EXPECT_TRUE(Command::parse("{}"));
}

TEST(Command, MembersOfAnotherKindReadAsAbsent) {
  const auto c = Command::parse(
      R"({"s":"text","n":2.75,"neg":-2.75,"t":true,"f":false,"null":null,"arr":[1],"obj":{"a":1},"num_s":"5"})");
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string text;
    double number;
  };
  for (const Case& k : {Case{"s", "text", 0}, Case{"n", "", 2.75}, Case{"neg", "", -2.75}, Case{"t", "", 1},
                        Case{"f", "", 0}, Case{"null", "", 0}, Case{"arr", "", 0}, Case{"obj", "", 0},
                        Case{"num_s", "5", 0}, Case{"missing", "", 0}}) {
    EXPECT_EQ(c.string(k.name), k.text) << k.name;
    EXPECT_EQ(c.number(k.name), k.number) << k.name;
  }
  EXPECT_TRUE(c.flag("t"));
  EXPECT_FALSE(c.flag("f"));
  EXPECT_FALSE(c.flag("s"));
  EXPECT_NE(c.object_member("obj"), nullptr);
  EXPECT_EQ(c.object_member("arr"), nullptr);
  EXPECT_EQ(c.object_member("s"), nullptr);
}

TEST(Command, IntegersAreTruncatedAndKeepTheirLow32Bits) {
  struct Case {
    const char* json;
    std::uint32_t id;
  };
  for (const Case& k : {Case{R"({"id":7})", 7}, Case{R"({"id":7.9})", 7}, Case{R"({"id":-1})", 0xFFFFFFFFu},
                        Case{R"({"id":-1.5})", 0xFFFFFFFFu}, Case{R"({"id":4294967296})", 0},
                        Case{R"({"id":4294967303})", 7}, Case{R"({"id":1e300})", 0}, Case{R"({"id":true})", 1},
                        Case{R"({"id":"3"})", 0}, Case{R"({})", 0}}) {
    const auto c = Command::parse(k.json);
    ASSERT_TRUE(c) << k.json;
    EXPECT_EQ(c.u32("id"), k.id) << k.json;
  }
  EXPECT_EQ(low_u32(std::nan("")), 0u);
  EXPECT_EQ(low_u32(INFINITY), 0u);
}

TEST(Command, ClampedNumbersStayInTheirRangeAndAbsentOnesTakeTheLowerBound) {
  const auto c = Command::parse(R"({"big":1e308,"small":-5,"mid":2.5,"text":"3","huge":1e400})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c.clamped("big", 1, 8192), 8192);
  EXPECT_EQ(c.clamped("small", 0.5, 4), 0.5);
  EXPECT_EQ(c.clamped("mid", 0.5, 4), 2.5);
  EXPECT_EQ(c.clamped("text", 0.05, 4), 0.05);
  EXPECT_EQ(c.clamped("missing", 0.05, 4), 0.05);
  EXPECT_EQ(c.clamped("huge", 1, 8192), 8192);
  // Statuses and masks wrap like every integer field instead of overflowing a cast.
  EXPECT_EQ(Command::parse(R"({"s":404.9})").i32("s"), 404);
  EXPECT_EQ(Command::parse(R"({"s":-1})").i32("s"), -1);
  EXPECT_EQ(Command::parse(R"({"s":1e20})").i32("s"), static_cast<std::int32_t>(low_u32(1e20)));
}

}  // namespace
}  // namespace tessarin::webview
