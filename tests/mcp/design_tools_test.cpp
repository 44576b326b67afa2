// The design tools' results from the engine's replies and the rewriting of
// engine errors for the agent.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "mcp/tools/design_call.hpp"
#include "mcp/tools/design_results.hpp"

namespace tessarin::mcp::design {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
json::Value parsed(const std::string& text) { return *json::parse(text); }
// Works only on results that carry a string _mcpText.
std::string text_of(const json::Value& v) { return v.find("_mcpText")->as_string(); }

TEST(DesignTools, ErrorRewriting) {
  // The method name and "bad params: " both come off, leaving "transport: refused", which is then
  // worded as a failure to reach the application.
  EXPECT_EQ(rewrite_error("DesignOpen", "DesignOpen: bad params: transport: refused"), "Couldn\u2019t reach Tessarin: refused");
  EXPECT_EQ(rewrite_error("DesignConsole", "DesignConsole: connection closed"), "Lost the connection to Tessarin; try again.");
  EXPECT_EQ(rewrite_error("DesignOpen", "bad params: A design path is required (or canvas: true)"),
            "A design path is required (or canvas: true)");
  // A bare prefix with nothing behind it comes back unchanged, not as an empty message.
  EXPECT_EQ(rewrite_error("DesignOpen", "DesignOpen:"), "DesignOpen:");
  EXPECT_EQ(rewrite_error("DesignOpen", "Open Tessarin to render designs"), "Open Tessarin to render designs");
}

TEST(DesignTools, ScreenshotResults) {
  // Each missing member has a fallback: width 0, type image/png, empty data. Without a path, the
  // text says "the open design" and path is null.
  auto bare = screenshot_result(parsed(R"({"height":600})"), std::nullopt);
  EXPECT_EQ(json::write(bare),
            "{\"_mcpText\":\"Screenshot of the open design, 0\u00d7" R"(600 px.","_mcpImage":{"mimeType":"image/png","data":""},"path":null,"width":0,"height":600})");
  auto full = screenshot_result(parsed(R"({"mime":"image/jpeg","base64":"AA==","width":390,"height":844})"), "designs/a.html");
  EXPECT_EQ(text_of(full), "Screenshot of designs/a.html, 390\u00d7844 px.");
  EXPECT_EQ(json::write(*full.find("_mcpImage")), R"({"mimeType":"image/jpeg","data":"AA=="})");
}

TEST(DesignTools, ConsoleResults) {
  EXPECT_EQ(text_of(console_result(parsed(R"({"entries":[],"page":{"path":"designs/a.html"}})"))),
            "Console of designs/a.html since it loaded: no messages or errors.");
  // A reply that is not an object reads as one with no entries and no page.
  EXPECT_EQ(text_of(console_result(parsed("[1]"))), "Console since the design loaded: no messages or errors.");
  // The uncaught flag outranks the level, so "info" is shown as "uncaught error". A line of 1.5 is
  // not whole and is left out, leaving just the source.
  auto one = console_result(parsed(R"({"entries":[{"level":"info","message":"m","uncaught":true,"source":"a.js","line":1.5}]})"));
  EXPECT_EQ(text_of(one), "Console since the design loaded (1 entries):\n[uncaught error] m (a.js)");
  std::string stack;
  // Ten frames go in and eight come out, each trimmed at both ends and indented by four spaces.
  for (int i = 0; i < 10; ++i) stack += "  at f" + std::to_string(i) + "  \n";
  json::Object entry;
  entry.set("level", json::Value("error"));
  entry.set("message", json::Value("boom"));
  entry.set("line", json::Value(12));
  entry.set("stack", json::Value(stack));
  json::Object reply;
  reply.set("entries", json::Value(json::Array{json::Value(std::move(entry)), json::Value(7)}));
  auto text = text_of(console_result(json::Value(std::move(reply))));
  std::string expect = "Console since the design loaded (2 entries):\n[error] boom (line 12)";
  for (int i = 0; i < 8; ++i) expect += "\n    at f" + std::to_string(i);
  expect += "\n[log] ";
  EXPECT_EQ(text, expect);
}

TEST(DesignTools, CopyPresentSkipsNullAndAbsent) {
  json::Object params;
  params.set("chatId", json::Value("c"));
  // Members are added in the order of the list, not of the source: canvas comes before viewport
  // although the source has viewport first.
  copy_present(params, parsed(R"({"viewport":"mobile","path":null,"canvas":true})"), {"canvas", "path", "viewport"});
  EXPECT_EQ(json::write(json::Value(std::move(params))), R"({"chatId":"c","canvas":true,"viewport":"mobile"})");
}

}  // namespace
}  // namespace tessarin::mcp::design
