#include "base/json/redact.hpp"

#include <gtest/gtest.h>

namespace tessarin::json {
namespace {

TEST(Redact, ReadingErrorsKeepTheirShapeWithoutTheValues) {
  struct Case {
    std::string_view text, expected;
  };
  for (auto c : {
           Case{R"(invalid type: string "sk-live-123", expected u32)", "invalid type: string, expected u32"},
           Case{R"(invalid type: string "a \"quoted\" \\ secret", expected a boolean)",
                "invalid type: string, expected a boolean"},
           Case{"invalid value: integer `-5`, expected u8", "invalid value: integer, expected u8"},
           Case{"invalid type: floating point `1.5`, expected i64", "invalid type: floating point, expected i64"},
           Case{"invalid type: boolean `true`, expected a string", "invalid type: boolean, expected a string"},
           Case{"unknown variant `hunter2`, expected `run` or `steer`", "unknown variant, expected `run` or `steer`"},
           // Field names and kinds without a value are not values.
           Case{"missing field `chatId`", "missing field `chatId`"},
           Case{"invalid type: map, expected a string", "invalid type: map, expected a string"},
           Case{R"(invalid type: string "never closed)", "invalid type: string"},
       })
    EXPECT_EQ(redact_values(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tessarin::json
