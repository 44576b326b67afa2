/*
 * Builds the JSON parameters for Codex requests and sends the ones that start or interrupt a turn.
 * turn_start_params combines the session's settings with the items from turn_input; start_turn
 * then reads the prompt back out of those parameters and lets command_request decide whether a
 * slash command replaces the request. The two comparison functions at the end reuse effort_name
 * and service_tier, so that settings are compared in the form in which they are sent.
 */
#include "harness/codex/turn_requests.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/json/members.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::harness::codex {

namespace {

constexpr std::string_view log_target = "tessarin_harness::codex";
// Shared by command_request, which finds skill links in the prompt, and start_turn, which finds
// skill items in the input.
constexpr std::string_view skills_refused = "Codex commands cannot include skill selections; send them in a separate prompt";

// Commands that are refused by name instead of being sent on as prompt text. The array size must
// equal the number of names, since a larger size would leave empty entries at the end.
constexpr std::array<std::string_view, 25> unmapped_commands{
    "ps",     "new",    "mcp",    "fork",   "diff",     "plan",    "fast",    "quit",      "exit",
    "init",   "stop",   "model",  "clear",  "clean",    "resume",  "status",  "skills",    "logout",
    "rename", "delete", "mention", "archive", "feedback", "approvals", "permissions"};

// Everything is taken by value because the task is detached and may outlive the caller's strings.
rt::Awaitable<void> interrupt_task(JsonRpcClient client, std::string thread_id, std::string turn_id) {
  json::Object params;
  params.set("threadId", std::move(thread_id));
  params.set("turnId", std::move(turn_id));
  auto request = client.request(std::string("turn/interrupt"), std::move(params));
  auto reply = co_await std::move(request);
  if (!reply) LOG_DEBUG(log_target, "turn/interrupt failed (escalation will reap): " + reply.error().chain_text());
}

}  // namespace

// No level gives no word, and turn_start_params then leaves the effort out. Minimal shares "low"
// with Low, and a level without a case of its own becomes "xhigh".
std::optional<std::string_view> effort_name(std::optional<ReasoningLevel> level) {
  if (!level) return std::nullopt;
  switch (*level) {
    case ReasoningLevel::Minimal:
    case ReasoningLevel::Low:
      return "low";
    case ReasoningLevel::Medium:
      return "medium";
    case ReasoningLevel::High:
      return "high";
    case ReasoningLevel::Max:
      return "max";
    case ReasoningLevel::Ultra:
      return "ultra";
    default:
      return "xhigh";
  }
}

// "default" is treated like an absent option, so the two compare equal and neither is sent.
std::optional<std::string> service_tier(const SessionStart& start) {
  const auto* tier = start.model_options.find("serviceTier");
  if (tier == nullptr || !tier->is_string() || tier->as_string() == "default") return std::nullopt;
  return tier->as_string();
}

// The spelling used inside a turn's sandbox policy; sandbox_name gives the hyphenated form. In
// both, a mode without its own case means full access, so a new mode with tighter limits needs a
// case in each.
std::string_view sandbox_policy_type(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::ReadOnly:
      return "readOnly";
    case SandboxMode::WorkspaceWrite:
      return "workspaceWrite";
    default:
      return "dangerFullAccess";
  }
}

std::string_view sandbox_name(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::ReadOnly:
      return "read-only";
    case SandboxMode::WorkspaceWrite:
      return "workspace-write";
    default:
      return "danger-full-access";
  }
}

std::string_view approval_policy(const SessionStart& start) { return start.auto_approve ? "never" : "untrusted"; }

// One server becomes three overrides with dotted keys: a server named "files" gives
// mcp_servers.files.command, .args and .env. Empty arguments or environment are still written, as
// an empty array and object.
std::vector<std::pair<std::string, json::Value>> mcp_server_overrides(const doc::McpServer& server) {
  json::Array args;
  for (const auto& a : server.args) args.push_back(a);
  json::Object env;
  for (const auto& [k, v] : server.env) env.set(k, v);
  return {{fmt::format("mcp_servers.{}.command", server.name), server.command},
          {fmt::format("mcp_servers.{}.args", server.name), std::move(args)},
          {fmt::format("mcp_servers.{}.env", server.name), std::move(env)}};
}

// There are three outcomes. No value means the prompt goes out as an ordinary turn, as for plain
// text or an unknown "/foo"; an error means the command is refused, as for "/diff" or "/compact
// now"; a request means the command takes the turn's place.
HarnessResult<std::optional<CommandRequest>> command_request(const std::optional<std::string>& prompt,
                                                             std::string_view thread_id) {
  if (!prompt) return std::nullopt;
  auto plain = proto::invocation::replace_invoke_links(*prompt);
  auto command = proto::invocation::parse_slash_command(plain);
  if (!command) return std::nullopt;
  if (command->name == "review" || command->name == "compact") {
    // Links are looked for in the original prompt because plain has already had them replaced.
    if (!proto::invocation::find_invoke_links(*prompt).empty()) return harness_fail(HarnessError::protocol(std::string(skills_refused)));
    json::Object params;
    params.set("threadId", std::string(thread_id));
    if (command->name == "compact") {
      if (!command->arguments.empty())
        return harness_fail(HarnessError::protocol("/compact takes no arguments; send other text separately"));
      return CommandRequest{"thread/compact/start", std::move(params)};
    }
    params.set("delivery", "inline");
    json::Object target;
    // "/review" alone targets the uncommitted changes, while "/review check the tests" sends
    // "check the tests" as custom instructions.
    if (command->arguments.empty()) {
      target.set("type", "uncommittedChanges");
    } else {
      target.set("type", "custom");
      target.set("instructions", command->arguments);
    }
    params.set("target", std::move(target));
    return CommandRequest{"review/start", std::move(params)};
  }
  for (auto name : unmapped_commands)
    if (name == command->name)
      return harness_fail(HarnessError::protocol(fmt::format(
          "/{} is not mapped in Tessarin's Codex integration. Available commands: /compact and /review.", name)));
  return std::nullopt;
}

// The text item must stay first, since start_turn reads the prompt from /input/0/text and takes
// any further items to be skill selections.
json::Value turn_input(std::string_view prompt) {
  json::Array items;
  json::Object text;
  text.set("type", "text");
  text.set("text", proto::invocation::replace_invoke_links(prompt));
  items.push_back(std::move(text));
  // A skill linked twice is sent once, at its first position. Name and path form the key together,
  // so the same name under two paths gives two items.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& link : proto::invocation::find_invoke_links(prompt)) {
    const auto* skill = std::get_if<proto::SkillInvocation>(&link.invocation);
    if (skill == nullptr || proto::invocation::is_native_skill_path(skill->path)) continue;
    if (!seen.emplace(skill->name, skill->path).second) continue;
    json::Object item;
    item.set("type", "skill");
    item.set("name", skill->name);
    item.set("path", skill->path);
    items.push_back(std::move(item));
  }
  return items;
}

json::Value turn_start_params(std::string_view thread_id, std::string_view policy, const SessionStart& settings,
                              std::string_view prompt) {
  json::Object params;
  params.set("threadId", std::string(thread_id));
  params.set("input", turn_input(prompt));
  params.set("approvalPolicy", std::string(policy));
  json::Object sandbox;
  sandbox.set("type", std::string(sandbox_policy_type(settings.sandbox)));
  // Only the workspace-write policy carries the network flag; the other policies are sent with
  // their type alone.
  if (settings.sandbox == SandboxMode::WorkspaceWrite) sandbox.set("networkAccess", true);
  params.set("sandboxPolicy", std::move(sandbox));
  params.set("summary", "auto");
  // Unset settings are left out rather than sent as null. same_session_config allows for this when
  // it compares sessions.
  if (settings.model) params.set("model", *settings.model);
  if (auto effort = effort_name(settings.reasoning)) params.set("effort", std::string(*effort));
  if (auto tier = service_tier(settings)) params.set("serviceTier", *tier);
  return params;
}

// The parameters are owned by the coroutine because they are used across the wait. Without a text
// at the expected place there is no command, and they go out unchanged as "turn/start".
rt::Awaitable<HarnessResult<std::string>> start_turn(JsonRpcClient client, json::Value params) {
  std::optional<std::string> prompt;
  if (const auto* text = json::at_pointer(params, "/input/0/text"); text != nullptr && text->is_string()) prompt = text->as_string();
  auto thread_id = json::string_member_or_empty(params, "threadId");
  auto command = command_request(prompt, thread_id);
  if (!command) co_return harness_fail(std::move(command.error()));
  std::string method = "turn/start";
  if (*command) {
    // The prompt text read here has already had its links replaced by turn_input, so
    // command_request cannot be relied on to see them. More than one input item shows that a skill
    // was selected.
    const auto* input = params.find("input");
    if (input != nullptr && input->is_array() && input->as_array().size() > 1)
      co_return harness_fail(HarnessError::protocol(std::string(skills_refused)));
    method = (*command)->method;
    // The parameters are replaced whole: a command carries the thread id over but not the turn's
    // model, effort, sandbox or approval policy.
    params = std::move((*command)->params);
  }
  auto request = client.request(std::move(method), std::move(params));
  auto reply = co_await std::move(request);
  if (!reply) co_return harness_fail(HarnessError::protocol(reply.error().chain_text()));
  co_return json::string_at_pointer_or_empty(*reply, "/turn/id");
}

void spawn_interrupt(const rt::Executor& executor, JsonRpcClient client, std::string thread_id, std::string turn_id) {
  (void)rt::spawn(executor, interrupt_task(std::move(client), std::move(thread_id), std::move(turn_id)));
}

// The strict comparison, in which model, effort and tier must be equal too. Minimal and Low match,
// since both are sent as "low", and so do a "default" tier and none at all.
bool same_launch_config(const SessionStart& parked, const SessionStart& next) {
  return parked.cwd == next.cwd && parked.model == next.model && effort_name(parked.reasoning) == effort_name(next.reasoning) &&
         service_tier(parked) == service_tier(next) && parked.auto_approve == next.auto_approve &&
         parked.sandbox == next.sandbox && parked.project_settings == next.project_settings;
}

// Looser than same_launch_config: model, reasoning and tier may change between sessions, because
// each turn sends its own values. They may not be dropped, because turn_start_params omits an
// unset value and so cannot tell the server to forget the earlier one.
bool same_session_config(const SessionStart& parked, const SessionStart& next) {
  // False only when the parked session has a value and the next has none; going from none to
  // "high" passes, from "high" to none does not.
  auto keeps = [](bool parked_has, bool next_has) { return !(parked_has && !next_has); };
  return parked.cwd == next.cwd && parked.auto_approve == next.auto_approve && parked.sandbox == next.sandbox &&
         parked.project_settings == next.project_settings && keeps(parked.model.has_value(), next.model.has_value()) &&
         keeps(parked.reasoning.has_value(), next.reasoning.has_value()) &&
         keeps(service_tier(parked).has_value(), service_tier(next).has_value());
}

}  // namespace tessarin::harness::codex
