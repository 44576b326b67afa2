// Per-chat page reports: kinds, levels, the 200-entry console, the page and
// selection, eviction after 64 chats.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/design/page_reports.hpp"

namespace tessarin::engine::design {
namespace {

namespace ad = api::design;

// Drives DesignPages directly with JSON reports, without an engine or a window.
struct Pages : ::testing::Test {
  rt::SimClock clock;
  // Declared after the clock because members are built in declaration order and pages takes the
  // clock when it is built.
  DesignPages pages{clock};

  DesignResult<void> report(const std::string& json_text) {
    auto r = json::read<ad::Report>(json_text);
    EXPECT_TRUE(r) << json_text;
    return pages.report(std::move(*r));
  }
  std::string log(const std::string& chat, bool clear = false) { return json::write(pages.console(chat, clear)); }
};

TEST_F(Pages, LevelsOfConsoleAndErrorReports) {
  struct Case {
    std::string report;
    std::string entry;
  };
  // The simulated clock is not advanced in this test, so one time read up front fits the entries
  // of all cases.
  const auto at = std::to_string(clock.wall_ms());
  // Level names are matched in any case and mapped: "WARNING" to warn, "Trace" to debug, and an
  // unknown or missing one to log. An error report ignores its level, becomes "error" and is
  // marked uncaught. A missing message becomes an empty text.
  const std::vector<Case> cases{
      {R"({"chatId":"c","kind":"console","level":"WARNING","message":"w"})", R"({"level":"warn","message":"w","at":)" + at + "}"},
      {R"({"chatId":"c","kind":"console","level":"fatal","message":"f"})", R"({"level":"log","message":"f","at":)" + at + "}"},
      {R"({"chatId":"c","kind":"console","message":"m","source":"app.js","line":3})",
       R"({"level":"log","message":"m","source":"app.js","line":3,"at":)" + at + "}"},
      {R"({"chatId":"c","kind":"console","level":"Trace"})", R"({"level":"debug","message":"","at":)" + at + "}"},
      {R"({"chatId":"c","kind":"error","level":"info","message":"boom","stack":"at x"})",
       R"({"level":"error","message":"boom","stack":"at x","uncaught":true,"at":)" + at + "}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(report(c.report)) << c.report;
    // Passing true clears the console after the read, so entry 0 belongs to the current case in
    // each round.
    EXPECT_EQ(json::write(pages.console("c", true).entries.at(0)), c.entry) << c.report;
  }
}

TEST_F(Pages, BadReportsChangeNothing) {
  auto unknown = report(R"({"chatId":"c","kind":"tilt"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown design report kind: tilt");
  EXPECT_TRUE(unknown.error().is_invalid());
  // The line is a string where a number is needed, so the report is refused as a whole instead of
  // being kept without its line.
  auto bad_line = report(R"({"chatId":"c","kind":"console","message":"x","line":"3"})");
  ASSERT_FALSE(bad_line);
  EXPECT_TRUE(bad_line.error().text().starts_with("bad console report: ")) << bad_line.error().text();
  // Refused reports do not even create a record for the chat; otherwise bad input could use up
  // places among the 64 chats.
  EXPECT_EQ(pages.chat_count(), 0u);
  EXPECT_EQ(log("c"), R"({"entries":[]})");
}

TEST_F(Pages, TheConsoleKeepsTheLast200AndCutsLongTexts) {
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(report(R"({"chatId":"c","kind":"console","message":"m)" + std::to_string(i) + R"("})"));
  auto kept = pages.console("c", false);
  ASSERT_EQ(kept.entries.size(), 200u);
  // 250 reports less the 200 kept drop m0 to m49, so m50 is the oldest left.
  EXPECT_EQ(kept.entries.front().message, "m50");
  EXPECT_EQ(kept.entries.back().message, "m249");

  const std::string exact(2000, 'a');
  const std::string over(2001, 'b');
  ASSERT_TRUE(report(R"({"chatId":"d","kind":"console","message":")" + exact + R"("})"));
  ASSERT_TRUE(report(R"({"chatId":"d","kind":"console","message":")" + over + R"("})"));
  auto cut = pages.console("d", false);
  EXPECT_EQ(cut.entries[0].message, exact);
  // 2000 characters pass unchanged. At 2001 the text is cut to 2000 and gains an ellipsis, so a
  // cut text ends up longer than the limit by that one character.
  EXPECT_EQ(cut.entries[1].message, std::string(2000, 'b') + "\u2026");
}

TEST_F(Pages, LoadedPageSelectionAndClear) {
  ASSERT_TRUE(report(R"({"chatId":"c","kind":"selection","selection":{"tag":"div"}})"));
  ASSERT_TRUE(report(R"({"chatId":"c","kind":"console","message":"old"})"));
  ASSERT_TRUE(report(R"({"chatId":"c","kind":"loaded","path":"designs/Home.HTML","title":"Home"})"));
  // Loading a page drops the console entry "old" reported before it, but the selection made
  // earlier stays.
  EXPECT_EQ(log("c"), R"({"entries":[],"page":{"path":"designs/Home.HTML","title":"Home"}})");
  EXPECT_EQ(json::write(*pages.selection("c")), R"({"tag":"div"})");
  EXPECT_EQ(pages.open_page_path("c"), "designs/Home.HTML");

  ASSERT_TRUE(report(R"({"chatId":"c","kind":"console","message":"new"})"));
  EXPECT_EQ(pages.console("c", true).entries.size(), 1u);
  EXPECT_EQ(log("c"), R"({"entries":[],"page":{"path":"designs/Home.HTML","title":"Home"}})");

  // Without a "selection" member, the report's own fields other than chatId and kind become the
  // selection.
  ASSERT_TRUE(report(R"({"chatId":"c","kind":"selection","id":"x","tag":"p"})"));
  EXPECT_EQ(json::write(*pages.selection("c")), R"({"id":"x","tag":"p"})");
  // An explicit null removes the selection; it does not fall back to the report's other fields as
  // the case above does.
  ASSERT_TRUE(report(R"({"chatId":"c","kind":"selection","selection":null})"));
  EXPECT_FALSE(pages.selection("c"));

  ASSERT_TRUE(report(R"({"chatId":"p","kind":"loaded","path":"designs/a.png"})"));
  // A loaded .png is accepted as a report but is not offered as an open page, while "Home.HTML"
  // above was, so the extension is matched in any case.
  EXPECT_FALSE(pages.open_page_path("p"));
  ASSERT_TRUE(report(R"({"chatId":"q","kind":"loaded","path":7})"));
  // A path that is not a string leaves the chat without an open page, though the report itself
  // succeeds.
  EXPECT_FALSE(pages.open_page_path("q"));
  EXPECT_FALSE(pages.open_page_path("never"));
}

TEST_F(Pages, TheChatUsedLeastRecentlyIsEvictedAt65) {
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(report(R"({"chatId":"chat-)" + std::to_string(i) + R"(","kind":"console","message":"x"})"));
  // Reading chat-0 makes chat-1 the least recently used.
  EXPECT_EQ(pages.console("chat-0", false).entries.size(), 1u);
  ASSERT_TRUE(report(R"({"chatId":"chat-64","kind":"console","message":"x"})"));
  EXPECT_EQ(pages.chat_count(), 64u);
  EXPECT_EQ(log("chat-1"), R"({"entries":[]})");
  EXPECT_EQ(pages.console("chat-0", false).entries.size(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::design
