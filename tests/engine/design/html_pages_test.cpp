// The engine's checks of HTML pages: empty and 4 MiB edges, titles, the
// content height, the console cut.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/design/html_pages.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::design {
namespace {

// The check functions return an optional failure, so EXPECT_FALSE means the input was accepted.
TEST(HtmlPageChecks, LimitsTitleAndHeights) {
  EXPECT_EQ(dispatch::call_failure(*check_html_page("   \n")).text(), "bad params: The page is empty.");
  EXPECT_FALSE(check_html_page(std::string(4 * 1024 * 1024, 'x')));
  // One byte over the limit is shown as 4.1 MiB: the size is rounded up to a tenth, so the message
  // cannot read as 4 MiB against a limit of 4 MiB.
  EXPECT_EQ(dispatch::call_failure(*check_html_page(std::string(4 * 1024 * 1024 + 1, 'x'))).text(),
            "bad params: This page is 4.1 MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer libraries.");
  EXPECT_EQ(kept_title(std::string(300, 'a')), std::string(200, 'a'));
  EXPECT_EQ(kept_title("  Report "), "Report");
  EXPECT_FALSE(kept_title("   "));
  EXPECT_FALSE(check_appearance(std::nullopt));
  EXPECT_FALSE(check_appearance("dark"));
  EXPECT_TRUE(check_appearance("Dark"));
  EXPECT_EQ(content_height_of(812.2f), 813u);
  EXPECT_EQ(content_height_of(-3.0f), 0u);
  EXPECT_EQ(content_height_of(std::nanf("")), 0u);
  // Heights that do not fit are held to the range of 32 unsigned bits: 1e12 gives the largest
  // value, while negative numbers and NaN give 0.
  EXPECT_EQ(content_height_of(1e12f), 4294967295u);
  std::vector<api::design::PageConsoleEntry> entries;
  for (int i = 0; i < 250; ++i) entries.push_back({"log", std::to_string(i), std::string(2001, 's'), std::nullopt});
  auto kept = trim_console(std::move(entries));
  ASSERT_EQ(kept.size(), 200u);
  // Of 250 entries the first 50 are dropped, so number 50 now leads. Its source of 2001 characters
  // is cut to 2000 plus an ellipsis.
  EXPECT_EQ(kept.front().message, "50");
  EXPECT_EQ(*kept.front().source, std::string(2000, 's') + "\u2026");
}

}  // namespace
}  // namespace tessarin::engine::design
