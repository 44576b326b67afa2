// The `desktop` tool: its request goes to ComputerUseDesktop as it came,
// with the caller; the reply is reshaped into the agent's text and picture.
#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "mcp/tools/desktop_tool.hpp"
#include "read_tools_fixture.hpp"

namespace tessarin::mcp {
namespace {

using test_support::parse;
using test_support::ReadTools;

// Compares written JSON, so the order of the members is checked along with their values.
std::string shaped(std::string_view reply) { return json::write(desktop::shape_reply(parse(reply))); }

TEST(DesktopShapeReply, TextLinesTreeAndImage) {
  // The app, window and action lines and the note are joined by newlines, then come a blank line
  // and the tree. A member that is not a string adds no line, but an empty note does: "App:
  // Files", "" and "T" give "App: Files\n\n\nT", against "App: A\n\nT" with no note. The tree and
  // image members leave the reply, while the others stay as they were, even an app of 7. Replies
  // that are not objects pass through unchanged.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {R"({"app":"Files","note":"done","tree":"{}"})",
       R"({"app":"Files","note":"done","_mcpText":"App: Files\ndone\n\n{}"})"},
      {R"({})", R"({"_mcpText":"\n\n"})"},
      {R"({"app":"Files","note":"","tree":"T"})", R"({"app":"Files","note":"","_mcpText":"App: Files\n\n\nT"})"},
      {R"({"app":"A","window":null,"action":null,"note":"n","tree":"T"})",
       R"({"app":"A","window":null,"action":null,"note":"n","_mcpText":"App: A\nn\n\nT"})"},
      {R"({"app":"A","window":"W","action":"click in A","note":"n","tree":{"x":1}})",
       R"({"app":"A","window":"W","action":"click in A","note":"n","_mcpText":"App: A\nWindow: W\nAction: click in A\nn\n\n"})"},
      {R"({"app":7,"tree":"T"})", R"({"app":7,"_mcpText":"\n\nT"})"},
      {R"({"image":{"mimeType":"image/png","data":"AA=="},"app":"A","tree":"T","imageSize":{"width":1,"height":2}})",
       R"({"app":"A","imageSize":{"width":1,"height":2},"_mcpImage":{"mimeType":"image/png","data":"AA=="},"_mcpText":"App: A\n\nT"})"},
      {R"([1,2])", R"([1,2])"},
      {R"("text")", R"("text")"},
  };
  for (auto [reply, expect] : rows) EXPECT_EQ(shaped(reply), expect) << reply;
}

TEST_F(ReadTools, DesktopForwardsTheRequestWithItsCaller) {
  // The tree is a string that happens to hold JSON; it goes into the text as it is, without being
  // parsed.
  reply("ComputerUseDesktop", R"({"app":"Desktop","appId":null,"window":null,"action":"status","windowChanged":null,"note":"","tree":"{\"ok\":true}"})");
  EXPECT_EQ(call(*tools(), "desktop", R"({"command":"status"})"),
            R"({"app":"Desktop","appId":null,"window":null,"action":"status","windowChanged":null,"note":"",)"
            R"("_mcpText":"App: Desktop\nAction: status\n\n\n{\"ok\":true}"})");
  // Arguments of null are forwarded as null, not turned into an empty object, and the chat id
  // takes the place of "an external agent" as the caller.
  call(*tools("chat-7"), "desktop", "null");
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(json::write(calls[0].params), R"({"caller":"an external agent","request":{"command":"status"}})");
  EXPECT_EQ(json::write(calls[1].params), R"({"caller":"chat-7","request":null})");
  // A refusal reaches the agent as an error that starts with the engine method's name.
  engine.answer("ComputerUseDesktop", tessarin::test::FakeEngine::Refuse{rpc::RpcError::message("Computer Use is off.")});
  EXPECT_EQ(call(*tools(), "desktop", R"({"command":"status"})"), "error: ComputerUseDesktop: Computer Use is off.");
}

}  // namespace
}  // namespace tessarin::mcp
