// Routing a command to the page it names: "create" makes a page only under
// a free id, other commands reach an existing page or nobody.
#include "webview/pages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::webview {
namespace {

struct FakePage {
  std::uint32_t id = 0;
  std::string created_from;
  std::vector<std::string> ran;
};

TEST(RouteCommand, CreateOnceThenCommandsReachOnlyExistingPages) {
  PageMap<FakePage> pages;
  int creates = 0;
  auto create = [&](std::uint32_t id, const Command& command) {
    ++creates;
    return std::make_unique<FakePage>(FakePage{id, command.string("url"), {}});
  };
  std::vector<std::string> reached;
  auto run = [&](FakePage& page, const std::string& cmd, const Command& command) {
    page.ran.push_back(cmd + ":" + command.string("arg"));
    reached.push_back(std::to_string(page.id));
  };
  struct Step {
    const char* text;
    int creates;          // after the step
    std::size_t reached;  // pages reached so far
  };
  const Step steps[] = {
      {R"({"id":1,"cmd":"load","arg":"a"})", 0, 0},           // no page yet: dropped
      {R"({"id":1,"cmd":"create","url":"first"})", 1, 0},     // made
      {R"({"id":1,"cmd":"create","url":"second"})", 1, 0},    // the id is taken: kept as it was
      {R"({"id":1,"cmd":"load","arg":"b"})", 1, 1},           // reaches page 1
      {R"({"id":2,"cmd":"load","arg":"c"})", 1, 1},           // page 2 does not exist
      {R"({"id":4294967297,"cmd":"reload","arg":"d"})", 1, 2},  // the low 32 bits name page 1
      {R"({"cmd":"create"})", 2, 2},                          // no id reads as page 0
  };
  for (const Step& step : steps) {
    route_command(pages, Command::parse(step.text), create, run);
    EXPECT_EQ(creates, step.creates) << step.text;
    EXPECT_EQ(reached.size(), step.reached) << step.text;
  }
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages.at(1)->created_from, "first");
  EXPECT_EQ(pages.at(1)->ran, (std::vector<std::string>{"load:b", "reload:d"}));
  EXPECT_TRUE(pages.at(0)->ran.empty());
}

}  // namespace
}  // namespace tessarin::webview
