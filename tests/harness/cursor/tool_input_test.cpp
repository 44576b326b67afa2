// The optional input of unknown tool calls: the flag alone decides, and a
// kept input is a deep copy.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "harness/cursor/tool_input.hpp"

namespace tessarin::harness::cursor {
namespace {

TEST(CursorToolInput, FlagDecidesAndCopyIsDeep) {
  auto value = *json::parse(R"({"path":"a.txt","nested":{"n":[1,2]}})");
  auto kept = optional_tool_input(!value.is_null(), value);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, value);
  value.as_object().find("nested")->as_object().set("n", json::Value(nullptr));
  EXPECT_NE(*kept, value) << "the kept input must not share the caller's value";

  const json::Value null;
  EXPECT_FALSE(optional_tool_input(!null.is_null(), null).has_value());
  // A caller that sets the flag for a null keeps the null.
  auto forced = optional_tool_input(true, null);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->is_null());
  EXPECT_FALSE(optional_tool_input(false, value).has_value());
}

}  // namespace
}  // namespace tessarin::harness::cursor
