// The small pieces of an ACP session as tables: turn outcomes and usage,
// cancel and steering parameters, permission answers, the folding of
// setup updates, the configuration changes a chat asks for, the catalog of
// a session state, the stall time, resolution of the agents' programs and
// the handshake's own parameters.
#include <gmock/gmock.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "harness/acp/agents.hpp"
#include "harness/acp/handshake.hpp"
#include "harness/acp/permissions.hpp"
#include "harness/acp/session_config.hpp"
#include "harness/acp/session_models.hpp"
#include "harness/acp/session_task.hpp"
#include "harness/acp/setup_request.hpp"
#include "harness/acp/turn_messages.hpp"
#include "harness/discovery/npm_tools.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::acp {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using doc::DoneStatus;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(AcpTurnOutcome, StopReasonsErrorsAndInterrupts) {
  struct Case {
    const char* reply;
    bool interrupted;
    TurnOutcome outcome;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"stopReason":"end_turn"})", false, {DoneStatus::Completed, std::nullopt}},
           {R"({"stopReason":"max_tokens"})", false, {DoneStatus::Completed, std::nullopt}},
           {R"({"stopReason":"error"})", false, {DoneStatus::Errored, "The agent failed to complete the turn."}},
           {R"({"stopReason":"refusal"})", false, {DoneStatus::Errored, "The agent refused to continue."}},
           {R"({"stopReason":"cancelled"})", false, {DoneStatus::Interrupted, std::nullopt}},
           {R"({"stopReason":"end_turn"})", true, {DoneStatus::Interrupted, std::nullopt}},
           {R"({"stopReason":3})", false, {DoneStatus::Completed, std::nullopt}},
           {R"(null)", false, {DoneStatus::Completed, std::nullopt}},
       }) {
    EXPECT_EQ(turn_outcome(PromptReply(parse(c.reply)), c.interrupted), c.outcome) << c.reply;
  }
  PromptReply failed = harness_fail(HarnessError::protocol("boom (code -32603)"));
  EXPECT_EQ(turn_outcome(failed, false), (TurnOutcome{DoneStatus::Errored, "harness protocol error: boom (code -32603)"}));
  EXPECT_EQ(turn_outcome(failed, true).status, DoneStatus::Interrupted);
}

TEST(AcpUsage, FromTheReplyOrItsMeta) {
  struct Case {
    const char* reply;
    std::optional<doc::event::Usage> usage;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"stopReason":"end_turn","usage":{"inputTokens":1200,"outputTokens":80}})", doc::event::Usage{1200, 80}},
           {R"({"_meta":{"input_tokens":5}})", doc::event::Usage{5, 0}},
           {R"({"usage":{"inputTokens":"7","input_tokens":7}})", std::nullopt},
           {R"({"usage":{},"_meta":{"inputTokens":3}})", std::nullopt},
           {R"({"usage":{"outputTokens":-1,"inputTokens":2}})", doc::event::Usage{2, 0}},
           {R"("text")", std::nullopt},
       }) {
    auto event = usage_from_reply(PromptReply(parse(c.reply)));
    if (!c.usage) {
      EXPECT_FALSE(event) << c.reply;
    } else {
      ASSERT_TRUE(event) << c.reply;
      EXPECT_EQ(std::get<doc::event::Usage>(*event), *c.usage) << c.reply;
    }
  }
}

TEST(AcpTurnMessages, CancelSteeringAndPromptContent) {
  EXPECT_EQ(json::write(json::Value(cancel_params(HarnessKind::Devin, "s"))), R"({"sessionId":"s"})");
  EXPECT_EQ(json::write(json::Value(cancel_params(HarnessKind::Grok, "s"))), R"({"sessionId":"s","_meta":{"cancelTrigger":"ctrl_c"}})");
  EXPECT_EQ(json::write(json::Value(prompt_content("", {}))), R"([{"type":"text","text":""}])");
  json::Array images{parse(R"({"type":"image","mimeType":"image/png","data":"AA=="})")};
  EXPECT_EQ(json::write(json::Value(steering_params("s", "go", images))),
            R"({"sessionId":"s","prompt":[{"type":"text","text":"go"},{"type":"image","mimeType":"image/png","data":"AA=="}],)"
            R"("_meta":{"steering":{"idleBehavior":"promptRequired"}}})");
  EXPECT_THAT(option_names(parse(R"([{"name":"Yes"},{},3])")), ElementsAre("Yes", "", ""));
}

TEST(AcpPermissions, MostPermissiveStandardOption) {
  struct Case {
    const char* params;
    const char* answer;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"options":[{"optionId":"a","kind":"allow_once"},{"optionId":"b","kind":"reject_once"},{"optionId":"c","kind":"allow_always"},{"optionId":"d","kind":"reject_always"}]})",
            R"({"outcome":{"outcome":"selected","optionId":"c"}})"},
           {R"({"options":[{"optionId":"r","kind":"reject_once"},{"optionId":"a","kind":"allow_once"}]})",
            R"({"outcome":{"outcome":"selected","optionId":"a"}})"},
           {R"({"options":[{"optionId":"r1","kind":"reject_once"},{"optionId":"r2","kind":"reject_always"}]})",
            R"({"outcome":{"outcome":"selected","optionId":"r1"}})"},
           {R"({"options":[]})", R"({"outcome":{"outcome":"cancelled"}})"},
           {R"({})", R"({"outcome":{"outcome":"cancelled"}})"},
           {R"({"options":[{"optionId":"","kind":"allow_once"}]})", R"({"outcome":{"outcome":"cancelled"}})"},
       }) {
    EXPECT_EQ(json::write(most_permissive_answer(parse(c.params))), c.answer) << c.params;
  }
}

TEST(AcpPermissions, QuestionsAndTheUsersReply) {
  auto params = parse(R"({"toolCall":{"title":"Run it?"},"options":[{"optionId":"y","name":"Yes","kind":"allow_once"},
                                                                      {"optionId":"n","name":"No","kind":"custom"},{"name":"Odd"}]})");
  auto question = permission_question(params);
  EXPECT_EQ(question.header, "Agent question");
  EXPECT_EQ(question.question, "Run it?");
  EXPECT_THAT(question.options, ElementsAre("Yes", "No", "Odd"));
  EXPECT_FALSE(question.multi_select);
  EXPECT_EQ(permission_question(parse(R"({"toolCall":{"title":3}})")).question, "The agent needs your input.");
  const auto& options = *params.find("options");
  using Answers = std::optional<std::vector<doc::UserInputAnswer>>;
  struct Case {
    Answers answers;
    const char* reply;
  };
  for (const auto& c : std::vector<Case>{
           {Answers{{{question.id, {"No"}}}}, R"({"outcome":{"outcome":"selected","optionId":"n"}})"},
           {Answers{{{question.id, {"Maybe"}}}}, R"({"outcome":{"outcome":"cancelled"}})"},
           {Answers{{{question.id, {"Odd"}}}}, R"({"outcome":{"outcome":"cancelled"}})"},
           {Answers{{{"other", {"Yes"}}}}, R"({"outcome":{"outcome":"cancelled"}})"},
           {Answers{{{question.id, {}}}}, R"({"outcome":{"outcome":"cancelled"}})"},
           {std::nullopt, R"({"outcome":{"outcome":"cancelled"}})"},
       }) {
    EXPECT_EQ(json::write(answer_from_reply(options, question.id, c.answers)), c.reply);
  }
}

TEST(AcpSetupFolding, UpdatesOfTheSessionFoldIntoTheReply) {
  std::deque<json::Value> updates{
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"config_option_update","configOptions":[{"id":"a"}]}})"),
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"config_option_update","configOptions":[{"id":"b"}]}})"),
      parse(R"({"sessionId":"other","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"x"}]}})"),
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"y"}]}})"),
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update","currentModeId":"plan"}})"),
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"available_commands_update","availableCommands":"bad"}})"),
  };
  EXPECT_EQ(json::write(fold_updates(parse(R"({"sessionId":"s","modes":"odd"})"), std::nullopt, updates)),
            R"({"sessionId":"s","modes":{"currentModeId":"plan"},"configOptions":[{"id":"b"}],"availableCommands":[{"name":"y"}]})");
  // Without any session id only updates without one count.
  std::deque<json::Value> anonymous{
      parse(R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"m"}})"),
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update","currentModeId":"n"}})")};
  EXPECT_EQ(json::write(fold_updates(json::Value(), std::nullopt, anonymous)), R"({"modes":{"currentModeId":"m"}})");
  EXPECT_EQ(json::write(fold_updates(parse(R"({})"), std::string("s"), anonymous)), R"({"modes":{"currentModeId":"n"}})");
}

ChatConfig chat(std::optional<std::string> model, std::string options_json, bool auto_approve = false,
                SandboxMode sandbox = SandboxMode::WorkspaceWrite) {
  ChatConfig config;
  config.model = std::move(model);
  auto options = parse(options_json);
  for (const auto& m : options.as_object().entries) config.options.entries.emplace_back(m.key, m.value);
  config.auto_approve = auto_approve;
  config.sandbox = sandbox;
  return config;
}

std::vector<std::string> changes(const char* description, const ChatConfig& config,
                                 std::vector<std::string> thought = {}) {
  std::vector<std::string> out;
  for (const auto& c : config_changes(parse(description), config.model, thought, config))
    out.push_back(json::write(json::Value(change_params("s", c))));
  return out;
}

TEST(AcpConfig, ModesFollowTheChatsApprovals) {
  const char* modes = R"({"configOptions":[{"id":"mode","type":"select","category":"mode","currentValue":"default",
      "options":[{"value":"default"},{"value":"full-access"},{"value":"yolo"},{"value":"bypassPermissions"}]}]})";
  EXPECT_THAT(changes(modes, chat(std::nullopt, "{}", true)),
              ElementsAre(R"({"sessionId":"s","configId":"mode","value":"bypassPermissions"})"));
  EXPECT_TRUE(changes(modes, chat(std::nullopt, "{}", false)).empty()) << "no bypass without auto-approval";
  EXPECT_TRUE(changes(modes, chat(std::nullopt, "{}", true, SandboxMode::ReadOnly)).empty())
      << "never the bypass mode for a read-only chat";
  EXPECT_THAT(changes(modes, chat(std::nullopt, R"({"mode":"yolo"})")),
              ElementsAre(R"({"sessionId":"s","configId":"mode","value":"yolo"})"));
  const char* yolo_first = R"({"configOptions":[{"id":"mode","type":"select","category":"mode",
      "options":[{"value":"full-access"},{"value":"yolo"}]}]})";
  EXPECT_THAT(changes(yolo_first, chat(std::nullopt, "{}", true)),
              ElementsAre(R"({"sessionId":"s","configId":"mode","value":"yolo"})"));
}

TEST(AcpConfig, ThoughtLevelsBooleansSelectsAndModels) {
  const char* options = R"({"configOptions":[
      {"id":"effort","type":"select","category":"thought_level","currentValue":"low","options":[{"value":"low"},{"value":"high"}]},
      {"id":"fast_mode","type":"boolean","currentValue":false},
      {"id":"speed","type":"select","options":[{"value":"slow"},{"value":"fast"}]},
      {"id":"model","type":"select","category":"model","options":[{"value":"m"},{"value":"m[1m]"},{"value":"claude-sonnet-4"},{"value":"claude-haiku-4"}]},
      {"type":"boolean"}]})";
  EXPECT_THAT(changes(options, chat(std::string("m"), R"({"fastMode":"ON","speed":"fast","contextWindow":"1M"})"), {"high"}),
              ElementsAre(R"({"sessionId":"s","configId":"effort","value":"high"})",
                          R"({"sessionId":"s","configId":"fast_mode","type":"boolean","value":true})",
                          R"({"sessionId":"s","configId":"speed","value":"fast"})",
                          R"({"sessionId":"s","configId":"model","value":"m[1m]"})"));
  EXPECT_TRUE(changes(options, chat(std::nullopt, "{}"), {"low"}).empty()) << "the current level sends nothing";
  EXPECT_EQ(model_option_value("sonnet-4.5", {"claude-sonnet-4", "claude-haiku-4"}, false),
            std::optional<std::string>("claude-sonnet-4"));
  EXPECT_EQ(model_option_value("opus", {"claude-sonnet-4"}, false), std::nullopt);
  EXPECT_EQ(model_option_value("x", {"x", "x-1m"}, true), std::optional<std::string>("x-1m"));
}

TEST(AcpConfig, ReasoningLevelsListedAsModelChoices) {
  auto description = parse(R"j({"configOptions":[{"id":"model","type":"select","category":"model","options":[
      {"value":"M-low","name":"Gem (Low)"},{"value":"M-medium","name":"Gem (Medium)"},{"value":"M-high","name":"Gem (High)"}]}]})j");
  EXPECT_EQ(resolve_model(description, "M", ReasoningLevel::Medium, true), "M-medium");
  EXPECT_EQ(resolve_model(description, "M", std::nullopt, true), "M-high");
  EXPECT_EQ(resolve_model(description, "M", ReasoningLevel::Medium, false), "M");
  EXPECT_EQ(resolve_model(description, "M-low", ReasoningLevel::High, true), "M-low");
}

TEST(AcpCatalog, ModelsFromSessionState) {
  std::vector<Model> known{{"grok-4.5", "Grok 4.5", "known", {ReasoningLevel::High}, {}},
                           {"claude-opus-4", "Claude Opus 4", "opus", {}, {}}};
  auto ids = [](const std::vector<Model>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id + "|" + m.label);
    return out;
  };
  EXPECT_TRUE(session_models(parse("{}"), known).empty());
  EXPECT_THAT(ids(session_models(parse(R"({"configOptions":[{"id":"m","category":"model","type":"select",
      "options":[{"value":"default"},{"value":"x","name":"X"}]}]})"), {})), ElementsAre("x|X"));
  EXPECT_THAT(ids(session_models(parse(R"({"configOptions":[{"id":"m","category":"model","type":"select",
      "options":[{"value":"default"}]}]})"), {})), ElementsAre("default|default"));
  auto window = session_models(parse(R"j({"configOptions":[{"id":"m","category":"model","type":"select",
      "options":[{"value":"x"},{"value":"x[1m]"},{"value":"y-1m","name":"Y (1M context)"}]},
      {"id":"effort","category":"thought_level","type":"select","options":[{"value":"high"},{"value":"low"},{"value":"LOW"},{"value":"odd"}]}]})j"), {});
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].id, "x");
  ASSERT_EQ(window[0].options.size(), 1u);
  EXPECT_EQ(window[0].options[0].default_choice, "200k");
  EXPECT_THAT(window[0].reasoning_levels, ElementsAre(ReasoningLevel::Low, ReasoningLevel::High));
  EXPECT_EQ(window[1].id, "y");
  EXPECT_EQ(window[1].label, "Y");
  EXPECT_EQ(window[1].options[0].default_choice, "1m");
  auto available = session_models(parse(R"({"models":{"availableModels":[{"modelId":"grok","name":"Mine"},{"modelId":"GROK-4.5","name":"Own"}]}})"), known);
  EXPECT_THAT(ids(available), ElementsAre("grok|Grok 4.5", "GROK-4.5|Own"));
  EXPECT_THAT(available[0].reasoning_levels, ElementsAre(ReasoningLevel::High));
  auto extra = session_models(parse(R"({"configOptions":[{"id":"b","type":"boolean","currentValue":"true"},
      {"id":"one","type":"select","options":[{"value":"a"}]},{"id":"mo","type":"select","category":"mode","options":[{"value":"a"},{"value":"b"}]}],
      "models":{"availableModels":[{"modelId":"z"}]}})"), {});
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_TRUE(extra[0].options.empty()) << "available models take options only from a known entry";
  auto folded = fold_effort_variants({{"gemini-3.1-pro-low", "Gemini 3.1 Pro (Low)", std::nullopt, {}, {}},
                                      {"gemini-3.1-pro-high", "Gemini 3.1 Pro (High)", std::nullopt, {}, {}},
                                      {"plain", "Plain", std::nullopt, {}, {}}});
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded[0].id, "gemini-3.1-pro");
  EXPECT_EQ(folded[0].label, "Gemini 3.1 Pro");
  EXPECT_THAT(folded[0].reasoning_levels, ElementsAre(ReasoningLevel::Low, ReasoningLevel::High));
  EXPECT_EQ(reasoning_level_from_text("X-High"), ReasoningLevel::Xhigh);
  EXPECT_EQ(reasoning_level_from_text("x high"), ReasoningLevel::Xhigh);
}

TEST(AcpStallTime, VariableOverridesTheAgentsDefault) {
  struct Case {
    std::optional<std::string> value;
    std::optional<rt::Duration> agent;
    std::optional<rt::Duration> stall;
  };
  const auto ms = [](int n) { return std::optional<rt::Duration>(std::chrono::milliseconds(n)); };
  for (const auto& c : std::vector<Case>{{std::nullopt, 30s, 30s},
                                         {"0", 30s, std::nullopt},
                                         {"abc", 30s, 30s},
                                         {"-5", 30s, 30s},
                                         {"", std::nullopt, std::nullopt},
                                         {"+1500", std::nullopt, ms(1500)},
                                         {"99999999999999999999999", 30s, 30s}}) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["TESSARIN_ACP_PROMPT_STALL_MS"] = *c.value;
    EXPECT_EQ(stall_time(env::Environment::from(vars), c.agent), c.stall) << c.value.value_or("(unset)");
  }
}

TEST(AcpAgents, DefinitionsAndReasoningValues) {
  EXPECT_THAT(grok_agent().args, ElementsAre("--no-auto-update", "agent", "--no-leader", "stdio"));
  EXPECT_THAT(antigravity_agent().args, ElementsAre("--uid="));
  EXPECT_EQ(grok_agent().prompt_stall, std::optional<rt::Duration>(30s));
  EXPECT_FALSE(devin_agent().prompt_stall);
  EXPECT_THAT(grok_agent().reasoning_values(ReasoningLevel::Max), ElementsAre("max", "xhigh", "high"));
  EXPECT_THAT(devin_agent().reasoning_values(ReasoningLevel::Minimal), ElementsAre("none", "minimal", "low"));
  EXPECT_THAT(hermes_agent().reasoning_values(ReasoningLevel::Minimal), ElementsAre("minimal", "low"));
  auto no_home = hermes_search_candidates(env::Environment::from({}));
  EXPECT_THAT(no_home, ElementsAre("/opt/homebrew/bin/hermes", "/usr/local/bin/hermes"));
  auto with_home = hermes_search_candidates(env::Environment::from({{"HOME", "/h"}}));
  EXPECT_THAT(with_home, ElementsAre("/h/.local/bin/hermes", "/h/.hermes/bin/hermes", "/opt/homebrew/bin/hermes",
                                     "/usr/local/bin/hermes"));
  EXPECT_EQ(hermes_builtin_models().size(), 2u);
  EXPECT_EQ(antigravity_agent().pinned_server->version, "1.2.1");
}

TEST(AcpResolution, OverridesSearchesAndHints) {
  harness::testing::TempDir dir;
  auto on_path = dir.script("bin/grok", "exit 0");
  auto npm = dir.script("npm/npm", "exit 0");
  const auto vars = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> v{{"HOME", (dir / "home").string()}, {"PATH", (dir / "none").string()},
                                         {"TESSARIN_ADAPTERS_DIR", (dir / "adapters").string()},
                                         {"TESSARIN_NO_LOGIN_SHELL", "1"}};
    for (auto& [k, val] : extra) v[k] = val;
    return env::Environment::from(v);
  };
  auto grok = grok_agent();
  executable::ExecutableCache versions(rt::system_clock(), vars({}));
  auto direct = resolve_command(grok, vars({{"PATH", on_path.parent_path().string()}}), versions);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(std::get<DirectCommand>(*direct).program, on_path);
  auto missing = resolve_command(grok, vars({{"GROK_EXECUTABLE", (dir / "gone").string()},
                                             {"PATH", on_path.parent_path().string()}}), versions);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "harness binary not found: " + (dir / "gone").string() + " does not exist");
  auto empty_override = resolve_command(grok, vars({{"GROK_EXECUTABLE", ""}, {"PATH", on_path.parent_path().string()}}), versions);
  ASSERT_TRUE(empty_override);
  auto via_npm = resolve_command(grok, vars({{"PATH", npm.parent_path().string()}}), versions);
  ASSERT_TRUE(via_npm) << via_npm.error().text();
  EXPECT_EQ(std::get<NpmAdapterCommand>(*via_npm).package, (adapter_install::AdapterPackage{"@xai-official/grok", "1.0.5"}));
  // The install is held to the package's pinned digest.
  EXPECT_TRUE(std::get<NpmAdapterCommand>(*via_npm).integrity.value_or("").starts_with("sha512-"));
  // The login shell's PATH, once captured by the process, may hold an npm.
  if (!npm_tools::find_npm(vars({}))) {
    auto nothing = resolve_command(grok, vars({}), versions);
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().text().starts_with("harness binary not found: grok (searched PATH"));
  }
  auto antigravity = resolve_command(antigravity_agent(), vars({}), versions);
  ASSERT_FALSE(antigravity);
  EXPECT_EQ(antigravity.error().text(),
            "harness binary not found: Install Antigravity to enable, or set ANTIGRAVITY_ACP_EXECUTABLE to its ACP server");
  // A pinned server counts only with the pinned digest in its marker.
  auto pinned = antigravity_agent();
  pinned.pinned_server->sha512 = std::string(128, 'a');
  dir.write("adapters/antigravity-acp/1.2.1/agy_acp_server.par", "#!/bin/sh\n", 0755);
  dir.write("adapters/antigravity-acp/1.2.1/.tessarin-install-ok", std::string(128, 'b') + "\n");
  EXPECT_FALSE(resolve_command(pinned, vars({}), versions));
  dir.write("adapters/antigravity-acp/1.2.1/.tessarin-install-ok", std::string(128, 'a') + "\n");
  auto server = resolve_command(pinned, vars({}), versions);
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_TRUE(std::holds_alternative<InstalledServerCommand>(*server));
}

TEST(AcpHandshakeParams, InitializeSessionAndCommandSearch) {
  EXPECT_EQ(json::write(json::Value(initialize_params(HarnessKind::Devin))),
            R"({"protocolVersion":1,"clientInfo":{"name":"tessarin","title":"Tessarin","version":"0.4.0"},)"
            R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,)"
            R"("_meta":{"cognition.ai/subagentSupport":true}}})");
  SessionStart start;
  start.cwd = "/w";
  start.mcp_server = doc::McpServer{"tessarin", "/bin/engine", {"mcp"}, {{"B", "2"}, {"A", "1"}}};
  EXPECT_EQ(json::write(json::Value(session_params(start))),
            R"({"cwd":"/w","mcpServers":[{"name":"tessarin","command":"/bin/engine","args":["mcp"],)"
            R"("env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]}]})");
  EXPECT_NE(find_available_commands(parse(R"({"a":{"b":{"availableCommands":[]}}})"), 4), nullptr);
  EXPECT_NE(find_available_commands(parse(R"({"a":{"b":{"c":{"availableCommands":[]}}}})"), 4), nullptr);
  EXPECT_EQ(find_available_commands(parse(R"({"a":{"b":{"c":{"d":{"availableCommands":[]}}}}})"), 4), nullptr);
  EXPECT_EQ(find_available_commands(parse(R"({"a":[{"availableCommands":[]}]})"), 4), nullptr);
}

}  // namespace
}  // namespace tessarin::harness::acp
