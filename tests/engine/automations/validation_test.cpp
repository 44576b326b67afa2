// The checks before an automation is stored: each message in check order,
// the normalisation, and the bounds on both sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/time/rfc3339.hpp"
#include "engine/automations/validation.hpp"
#include "table_ops.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

using fixtures::TableOps;

const Timestamp now = parse_rfc3339("2026-03-01T10:00:00Z").value();

api::Automation valid() { return fixtures::daily_automation(); }

api::AutomationTool tool(std::string name, std::string command = "run") {
  return {.kind = "mcp", .name = std::move(name), .command = std::move(command)};
}

api::Filter filter(api::FilterField field, api::FilterOp op, api::FilterValue value) {
  return {.field = field, .op = op, .value = std::move(value)};
}

api::Trigger pr_with(std::vector<api::Filter> filters) {
  api::PrTrigger pr;
  pr.events = {api::PrEvent::Opened};
  pr.filters = std::move(filters);
  return pr;
}

api::Trigger cron(std::string text) {
  api::ScheduleTrigger t;
  t.preset = api::SchedulePreset::Cron;
  t.cron = std::move(text);
  return t;
}

struct Case {
  std::string label;
  std::function<void(api::Automation&)> change;
  std::string error;  // empty: valid
};

TEST(ValidationTest, MessagesInCheckOrder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".tessarin/automations");
  std::ofstream(dir.path() / ".tessarin/automations/daily.md") << "Do it";
  TableOps ops;
  ops.projects["p"] = {.id = "p", .name = "P", .path = dir.path().string()};
  ops.chats["live"] = {};
  ops.chats["old"] = {.archived = true};
  const std::string sandbox_text =
      "opencode doesn't enforce a sandbox, so it can only run unattended with full access. Choose full access "
      "(and confirm it), or use Claude Code or Codex.";

  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"nine tools beat everything else",
       [](auto& a) {
         a.tools.assign(9, tool("t"));
         a.name = "";
         a.project_id = "none";
       },
       "An automation can have at most 8 tools"},
      {"tool name with a space", [](auto& a) { a.tools = {tool("my tool")}; },
       "my tool: can't name a tool: use lowercase letters, digits, - and _"},
      {"tool name of 25 bytes", [](auto& a) { a.tools = {tool(std::string(25, 'a'))}; },
       std::string(25, 'a') + ": can't name a tool: use lowercase letters, digits, - and _"},
      {"tools named alike", [](auto& a) { a.tools = {tool("Slack"), tool("slack")}; }, "Two tools are named slack"},
      {"tool without command", [](auto& a) { a.tools = {tool("gh", "  ")}; }, "The gh tool needs a command"},
      {"blank name", [](auto& a) { a.name = "   "; }, "Name the automation"},
      {"80 characters", [](auto& a) { a.name = std::string(79, 'x') + "é"; }, ""},
      {"81 characters", [](auto& a) { a.name = std::string(81, 'x'); }, "Names have at most 80 characters"},
      {"project elsewhere", [](auto& a) { a.project_id = "other"; }, "Pick a project on this device"},
      {"no trigger", [](auto& a) { a.triggers.clear(); }, "Add at least one trigger"},
      {"prompt file missing", [](auto& a) { a.prompt_file = ".tessarin/automations/gone.md"; },
       ".tessarin/automations/gone.md is missing"},
      {"prompt file outside", [](auto& a) { a.prompt_file = ".tessarin/automations/../../x.md"; },
       "Prompt files live in .tessarin/automations/ and end in .md"},
      {"prompt of 32768 bytes", [](auto& a) { a.action.prompt = std::string(32768, 'p'); }, ""},
      {"prompt of 32769 bytes", [](auto& a) { a.action.prompt = std::string(32769, 'p'); }, "The prompt is too long"},
      {"no prompt", [](auto& a) { a.action.prompt = " "; }, "Write a prompt"},
      {"prompt file instead", [](auto& a) {
         a.action.prompt = "";
         a.prompt_file = ".tessarin/automations/daily.md";
       }, ""},
      {"skill instead", [](auto& a) {
         a.action.prompt = "";
         a.action.skill = "review";
       }, ""},
      {"blank skill", [](auto& a) {
         a.action.prompt = "";
         a.action.skill = "  ";
       }, "Write a prompt"},
      {"schedule error", [](auto& a) { a.triggers = {cron("0 9 * *")}; },
       "A cron expression has 5 fields: minute hour day month weekday"},
      {"every two minutes", [](auto& a) { a.triggers = {cron("*/2 * * * *")}; }, "Schedules run at most every 5 minutes"},
      {"every five minutes", [](auto& a) { a.triggers = {cron("*/5 * * * *")}; }, ""},
      {"never", [](auto& a) { a.triggers = {cron("0 0 30 2 *")}; }, "This schedule never runs"},
      {"once in the past", [](auto& a) {
         api::ScheduleTrigger once;
         once.preset = api::SchedulePreset::Once;
         once.at = proto::UtcTime{now};
         a.triggers = {once};
       }, "The one-time run is in the past"},
      {"once in the past, disabled", [](auto& a) {
         api::ScheduleTrigger once;
         once.preset = api::SchedulePreset::Once;
         once.at = proto::UtcTime{now - std::chrono::hours{1}};
         a.triggers = {once};
         a.enabled = false;
       }, ""},
      {"git without events", [](auto& a) { a.triggers = {api::GitTrigger{}}; }, "Pick a git event"},
      {"pr without events", [](auto& a) { a.triggers = {api::PrTrigger{}}; }, "Pick a pull request event"},
      {"bad regular expression",
       [](auto& a) { a.triggers = {pr_with({filter(api::FilterField::Title, api::FilterOp::Matches, std::string("(a"))})}; },
       "missing ): (a"},
      {"draft equals true", [](auto& a) {
         a.triggers = {pr_with({filter(api::FilterField::Draft, api::FilterOp::Equals, std::string("true"))})};
       }, ""},
      {"draft equals True", [](auto& a) {
         a.triggers = {pr_with({filter(api::FilterField::Draft, api::FilterOp::Equals, std::string("True"))})};
       }, "Draft compares with equals true or false"},
      {"merged contains", [](auto& a) {
         a.triggers = {pr_with({filter(api::FilterField::Merged, api::FilterOp::Contains, true)})};
       }, "Merged compares with equals true or false"},
      {"one_of empty", [](auto& a) {
         a.triggers = {pr_with({filter(api::FilterField::Author, api::FilterOp::OneOf, std::vector<std::string>{})})};
       }, "one_of and not_one_of need at least one value"},
      {"poll interval 0", [](auto& a) {
         api::PrTrigger pr;
         pr.events = {api::PrEvent::Opened};
         pr.interval_minutes = 0;
         a.triggers = {pr};
       }, "Poll at most every minute"},
      {"poll interval 1", [](auto& a) {
         api::PrTrigger pr;
         pr.events = {api::PrEvent::Opened};
         pr.interval_minutes = 1;
         a.triggers = {pr};
       }, ""},
      {"chat missing", [](auto& a) {
         a.action.kind = api::ActionKind::MessageChat;
         a.action.chat = "gone";
       }, "Pick the chat to message"},
      {"chat archived", [](auto& a) {
         a.action.kind = api::ActionKind::MessageChat;
         a.action.chat = " old ";
       }, "The chat to message is archived"},
      {"chat live", [](auto& a) {
         a.action.kind = api::ActionKind::MessageChat;
         a.action.chat = "live";
       }, ""},
      {"opencode sandboxed", [](auto& a) {
         a.action.harness = proto::HarnessKind::Opencode;
         a.action.sandbox = api::Sandbox::WorkspaceWrite;
       }, sandbox_text},
      {"opencode full access", [](auto& a) {
         a.action.harness = proto::HarnessKind::Opencode;
         a.action.sandbox = api::Sandbox::DangerFullAccess;
       }, ""},
      {"codex without sandbox", [](auto& a) { a.action.harness = proto::HarnessKind::Codex; }, ""},
      {"maxConcurrent 0", [](auto& a) { a.policy.max_concurrent = 0; }, "A limit is out of range"},
      {"maxConcurrent 11", [](auto& a) { a.policy.max_concurrent = 11; }, "A limit is out of range"},
      {"maxConcurrent 10", [](auto& a) { a.policy.max_concurrent = 10; }, ""},
      {"queueDepth 0", [](auto& a) { a.policy.queue_depth = 0; }, ""},
      {"queueDepth 51", [](auto& a) { a.policy.queue_depth = 51; }, "A limit is out of range"},
      {"maxRunsPerHour 120", [](auto& a) { a.policy.max_runs_per_hour = 120; }, ""},
      {"maxRunsPerHour 121", [](auto& a) { a.policy.max_runs_per_hour = 121; }, "A limit is out of range"},
      {"timeoutMinutes 1440", [](auto& a) { a.policy.timeout_minutes = 1440; }, ""},
      {"timeoutMinutes 1441", [](auto& a) { a.policy.timeout_minutes = 1441; }, "A limit is out of range"},
      {"quiet hours equal", [](auto& a) { a.policy.quiet_hours = api::QuietHours{"22:00", "22:00"}; },
       "Quiet hours start and end at the same time"},
      {"quiet hours unreadable", [](auto& a) { a.policy.quiet_hours = api::QuietHours{"late", "07:00"}; },
       "\"late\" is not a time (HH:MM)"},
      {"script blank", [](auto& a) { a.preflight = api::Script{.command = " "}; }, "The preflight script needs a command"},
      {"script too long", [](auto& a) { a.preflight = api::Script{.command = std::string(16385, 'x')}; },
       "The preflight script needs a command"},
      {"open prs filter", [](auto& a) {
         a.preflight = api::NoOpenPrsMatching{{filter(api::FilterField::Labels, api::FilterOp::NotOneOf, std::vector<std::string>{})}};
       }, "one_of and not_one_of need at least one value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    api::Automation a = valid();
    c.change(a);
    auto checked = validate_automation(ops, a, now);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

TEST(ValidationTest, NamesAreNormalisedInPlace) {
  TableOps ops;
  ops.projects["p"] = {.id = "p", .path = "/nonexistent"};
  api::Automation a = valid();
  a.name = "  Nightly build  ";
  a.tools = {tool(" Slack "), tool("GH-cli")};
  ASSERT_TRUE(validate_automation(ops, a, now));
  EXPECT_EQ(a.name, "Nightly build");
  EXPECT_EQ(a.tools[0].name, "slack");
  EXPECT_EQ(a.tools[1].name, "gh-cli");
}

}  // namespace
}  // namespace tessarin::engine::automations
