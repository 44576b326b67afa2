// The tools that read an engine reply through its record give the agent what
// the engine sent, member for member and in the engine's order, as reading
// the reply's members one by one did.
#include <gtest/gtest.h>

#include "read_tools_fixture.hpp"

namespace tessarin::mcp {
namespace {

using test_support::ReadTools;

// Each case scripts one engine reply, calls one tool on a tool set made for chat c1, and compares
// the whole text the agent gets. The comparison is on strings, so the order of members, a null
// against an absent member, and the spelling of numbers all count. The constant below is the
// shared outcome for every reply that holds no selection.
constexpr std::string_view not_picked =
    R"({"_mcpText":"The user has not picked an element in this chat's design yet."})";

// An automation run as the engine writes it, with `extra` members before
// `createdAt`.
std::string run_json(std::string_view extra) {
  // The extra text is spliced in raw, so it must start with a comma and end without one. An empty
  // string gives a run with neither outcome nor notes.
  return std::string(R"({"id":"r1","automationId":"a1","trigger":{"kind":"manual","firedAt":"2026-01-01T00:00:00Z",)"
                     R"("label":"Run now"},"status":"settled")") +
         std::string(extra) + R"(,"createdAt":"2026-01-01T00:00:00Z"})";
}

TEST_F(ReadTools, RepliesReadThroughTheirRecordsReachTheAgentAsSent) {
  struct Case {
    std::string tool, arguments, method, reply, outcome;
  };
  // A null selection, a missing one and a reply that is not an object all give the same message.
  // The preview drops width and height and renames mime and base64, while the screenshot keeps the
  // engine's member order, data first. An outcome or notes missing from the run is written as
  // null, not left out.
  const std::vector<Case> cases = {
      {"design_selection", "{}", "DesignSelection",
       R"({"selection":{"selector":"#a > p","tag":"p","text":"Hi","rect":{"x":1.5,"y":2,"width":30,"height":10}}})",
       R"({"selection":{"selector":"#a > p","tag":"p","text":"Hi","rect":{"x":1.5,"y":2,"width":30,"height":10}}})"},
      {"design_selection", "{}", "DesignSelection", R"({"selection":null})", std::string(not_picked)},
      {"design_selection", "{}", "DesignSelection", "{}", std::string(not_picked)},
      {"design_selection", "{}", "DesignSelection", "[1]", std::string(not_picked)},
      {"html_preview", R"({"html":"<p>hi</p>"})", "PreviewHtml",
       R"({"mime":"image/png","base64":"AA==","width":800,"height":600,"contentHeight":420,)"
       R"("console":[{"level":"warn","message":"m","source":"a.js","line":3},{"level":"log","message":"n"}]})",
       R"({"_mcpImage":{"mimeType":"image/png","data":"AA=="},"contentHeight":420,)"
       R"("console":[{"level":"warn","message":"m","source":"a.js","line":3},{"level":"log","message":"n"}]})"},
      {"html_preview", R"({"html":"<p>hi</p>"})", "PreviewHtml",
       R"({"mime":"image/jpeg","base64":"","width":240,"height":1,"contentHeight":1,"console":[]})",
       R"({"_mcpImage":{"mimeType":"image/jpeg","data":""},"contentHeight":1,"console":[]})"},
      {"simulator_screenshot", R"({"platform":"ios","id":"sim-1"})", "SimulatorScreenshot",
       R"({"image":{"data":"iVBORw0KGgo=","mimeType":"image/png"}})",
       R"({"_mcpImage":{"data":"iVBORw0KGgo=","mimeType":"image/png"}})"},
      {"report_result", R"({"status":"done","summary":"s"})", "ReportAutomationResult",
       run_json(R"(,"outcome":"done","summary":"s","chatId":"c1")"), R"({"recorded":true,"outcome":"done"})"},
      {"report_result", R"({"status":"done","summary":"s"})", "ReportAutomationResult", run_json(""),
       R"({"recorded":true,"outcome":null})"},
      {"reschedule_automation", R"({"at":"2026-01-02T00:00:00Z"})", "RescheduleAutomation",
       run_json(R"(,"notes":["moved to Friday","twice"])"), R"({"rescheduled":true,"notes":["moved to Friday","twice"]})"},
      {"reschedule_automation", R"({"at":"2026-01-02T00:00:00Z"})", "RescheduleAutomation", run_json(""),
       R"({"rescheduled":true,"notes":null})"},
  };
  for (const auto& c : cases) {
    // Several cases share a method with different replies, so the reply is scripted right before
    // its call.
    reply(c.method, c.reply);
    EXPECT_EQ(call(*tools("c1"), c.tool, c.arguments), c.outcome) << c.tool << " " << c.reply;
  }
}

}  // namespace
}  // namespace tessarin::mcp
