// Display text of script values and the type-setting parsers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "visual_run.hpp"
#include "visuals/text/text_values.hpp"

namespace tessarin::visuals {
namespace {

TEST(VisualTextValues, NumberText) {
  struct Case {
    double n;
    const char* text;
  };
  // Fractions are rounded to four places and lose trailing zeros: 3.14159 gives 3.1416 and 2.5
  // stays 2.5. Whole numbers are written out without an exponent, even 1e20. A small negative
  // number that rounds to zero keeps its sign, but negative zero itself does not.
  const Case cases[] = {
      {3, "3"},       {2.5, "2.5"},         {1.0 / 3, "0.3333"},  {3.14159, "3.1416"}, {1e15, "1000000000000000"},
      {0.00001, "0"}, {-0.00001, "-0"},     {-0.0, "0"},          {-42, "-42"},        {999999999999999, "999999999999999"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {1e20, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.n), c.text);
  }
}

TEST(VisualTextValues, DisplayTextOfEachType) {
  // Nil prints as empty text, so the line starts with a tab. Byte 255 is not valid UTF-8 and
  // becomes the replacement character. The expected literal is split before "byte" because b is a
  // hex digit and would extend the escape.
  EXPECT_EQ(testing::printed("print(nil, true, false, {}, print, 'ok', 'bad\\255byte', 2^53)"),
            (std::vector<std::string>{"\ttrue\tfalse\ttable\tfunction\tok\tbad\xEF\xBF\xBD" "byte\t9007199254740992"}));
}

TEST(VisualTextValues, SizeWeightAndAlignmentNames) {
  EXPECT_EQ(parse_text_size("xs"), TextSize::Xs);
  EXPECT_EQ(parse_text_size("md"), TextSize::Body);
  EXPECT_EQ(parse_text_size("base"), TextSize::Body);
  EXPECT_EQ(parse_text_size("2xl"), TextSize::Xxl);
  // Names are case-sensitive, so "Body" fails where "body" is a listed name.
  for (const char* bad : {"Body", "2XL", "medium"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_text_size(bad).error(),
              std::string("unknown text size '") + bad +
                  "': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)");
  }
  EXPECT_EQ(parse_weight_name("normal"), FontWeight::Regular);
  EXPECT_EQ(parse_weight_name("semibold"), FontWeight::Semibold);
  EXPECT_EQ(parse_weight_name("heavy").error(), "unknown weight 'heavy': use 400-700 or regular, medium, semibold, bold");
  struct Weight {
    double n;
    FontWeight w;
  };
  // A number goes to the nearest weight, with halves going up: 549.9 is Medium and 550 is
  // Semibold. Values out of range take the nearest end, and NaN counts as Regular.
  const Weight weights[] = {{449, FontWeight::Regular}, {450, FontWeight::Medium},   {549.9, FontWeight::Medium},
                            {550, FontWeight::Semibold}, {649, FontWeight::Semibold}, {650, FontWeight::Bold},
                            {-5, FontWeight::Regular},  {std::nan(""), FontWeight::Regular}, {1e300, FontWeight::Bold},
                            {100, FontWeight::Regular}, {900, FontWeight::Bold}};
  for (const auto& w : weights) {
    SCOPED_TRACE(w.n);
    EXPECT_EQ(weight_from_number(w.n), w.w);
  }
  // Sides and vertical names are accepted as aliases, but the error offers only start, center and
  // end.
  EXPECT_EQ(parse_alignment("right"), Alignment::End);
  EXPECT_EQ(parse_alignment("middle"), Alignment::Center);
  EXPECT_EQ(parse_alignment("top"), Alignment::Start);
  EXPECT_EQ(parse_alignment("justify").error(), "unknown alignment 'justify': use start, center, or end");
}

}  // namespace
}  // namespace tessarin::visuals
