#include "engine/automations/validation.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/automations/prompt_compose.hpp"
#include "engine/automations/prompt_files.hpp"
#include "engine/automations/quiet_window.hpp"
#include "engine/automations/schedules.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::size_t max_tools = 8;
constexpr std::size_t max_name_chars = 80;
constexpr std::size_t max_prompt_bytes = 32768;
constexpr std::size_t max_script_bytes = 16384;
constexpr auto min_spacing = std::chrono::seconds{300};
constexpr int spacing_samples = 12;

bool good_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 24) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// The program's name as the window shows it.
std::string program_name(proto::HarnessKind kind) {
  for (const auto& info : harness::builtin_harness_infos())
    if (info.id == kind) return info.name;
  return std::string(proto::harness_display_name(kind));
}

std::optional<std::string_view> unsandboxed_name(proto::HarnessKind kind) {
  using proto::HarnessKind;
  switch (kind) {
    case HarnessKind::Cursor: return "Cursor";
    case HarnessKind::Devin: return "Devin";
    case HarnessKind::Grok: return "Grok";
    case HarnessKind::Hermes: return "Hermes";
    case HarnessKind::Pi: return "Pi";
    case HarnessKind::Opencode: return "opencode";
    case HarnessKind::Antigravity: return "Antigravity";
    default: return std::nullopt;
  }
}

Result<void> check_tools(std::vector<api::AutomationTool>& tools) {
  if (tools.size() > max_tools) return fail(fmt::format("An automation can have at most {} tools", max_tools));
  std::set<std::string> names;
  for (api::AutomationTool& tool : tools) {
    tool.name = text::ascii_lower(text::trim(tool.name));
    if (!good_tool_name(tool.name))
      return fail(fmt::format("{}: can't name a tool: use lowercase letters, digits, - and _", tool.name));
    if (!names.insert(tool.name).second) return fail(fmt::format("Two tools are named {}", tool.name));
    if (text::trim(tool.command).empty()) return fail(fmt::format("The {} tool needs a command", tool.name));
  }
  return {};
}

Result<void> check_trigger(const api::Automation& automation, const api::Trigger& trigger, Timestamp now) {
  if (const auto* schedule = std::get_if<api::ScheduleTrigger>(&trigger)) {
    if (auto spaced = check_schedule_spacing(*schedule, now); !spaced) return spaced;
    if (schedule->preset == api::SchedulePreset::Once && automation.enabled && schedule->at &&
        schedule->at->at <= now)
      return fail("The one-time run is in the past");
  } else if (const auto* git = std::get_if<api::GitTrigger>(&trigger)) {
    if (git->events.empty()) return fail("Pick a git event");
  } else if (const auto* pr = std::get_if<api::PrTrigger>(&trigger)) {
    if (pr->events.empty()) return fail("Pick a pull request event");
    for (const api::Filter& filter : pr->filters)
      if (auto checked = check_filter(filter); !checked) return checked;
    if (pr->interval_minutes && *pr->interval_minutes == 0) return fail("Poll at most every minute");
  }
  return {};
}

bool within(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

}  // namespace

Result<void> check_schedule_spacing(const api::ScheduleTrigger& trigger, Timestamp now) {
  auto schedule = parse_cron_schedule(trigger);
  if (!schedule) return fail(std::move(schedule.error()));
  if (!schedule->cron) return {};
  std::optional<Timestamp> previous = next_occurrence(*schedule, now);
  if (!previous) return fail("This schedule never runs");
  for (int i = 1; i < spacing_samples; ++i) {
    const std::optional<Timestamp> next = next_occurrence(*schedule, *previous);
    if (!next) return {};
    if (*next - *previous < min_spacing)
      return fail(fmt::format("Schedules run at most every {} minutes", min_spacing.count() / 60));
    previous = next;
  }
  return {};
}

Result<void> check_filter(const api::Filter& filter) {
  const std::vector<std::string> texts = api::filter_value_texts(filter.value);
  if (filter.op == api::FilterOp::Matches)
    for (const std::string& pattern : texts) {
      const RE2 compiled(pattern, RE2::Quiet);
      if (!compiled.ok()) return fail(compiled.error());
    }
  if (filter.field == api::FilterField::Draft || filter.field == api::FilterField::Merged) {
    const bool is_bool = std::holds_alternative<bool>(filter.value);
    const auto* text = std::get_if<std::string>(&filter.value);
    if (filter.op == api::FilterOp::Equals && (is_bool || (text && (*text == "true" || *text == "false"))))
      return {};
    return fail(fmt::format("{} compares with equals true or false", api::filter_field_display(filter.field)));
  }
  if ((filter.op == api::FilterOp::OneOf || filter.op == api::FilterOp::NotOneOf) && texts.empty())
    return fail("one_of and not_one_of need at least one value");
  return {};
}

Result<void> check_harness_sandbox(proto::HarnessKind harness, std::optional<api::Sandbox> sandbox) {
  const auto name = unsandboxed_name(harness);
  if (!name || sandbox == api::Sandbox::DangerFullAccess) return {};
  return fail(fmt::format("{} doesn't enforce a sandbox, so it can only run unattended with full access. Choose "
                          "full access (and confirm it), or use Claude Code or Codex.",
                          *name));
}

Result<std::optional<SavedPromptFile>> validate_automation(const AutomationHostOps& ops, api::Automation& automation,
                                                           Timestamp now) {
  if (auto tools = check_tools(automation.tools); !tools) return fail(std::move(tools.error()));

  automation.name = std::string(text::trim(automation.name));
  if (automation.name.empty()) return fail("Name the automation");
  if (text::char_count(automation.name) > max_name_chars)
    return fail(fmt::format("Names have at most {} characters", max_name_chars));

  const std::optional<ProjectInfo> project = ops.project(automation.project_id);
  if (!project) return fail("Pick a project on this device");
  if (automation.triggers.empty()) return fail("Add at least one trigger");

  std::optional<SavedPromptFile> prompt_file;
  if (automation.prompt_file) {
    auto bytes = read_prompt_bytes(project->path, *automation.prompt_file);
    if (!bytes) return fail(std::move(bytes.error()));
    prompt_file = SavedPromptFile{.path = *automation.prompt_file, .sha256 = prompt_digest(*bytes)};
  }
  const api::Action& action = automation.action;
  if (action.prompt.size() > max_prompt_bytes) return fail("The prompt is too long");
  if (text::trim(action.prompt).empty() && !automation.prompt_file &&
      (!action.skill || text::trim(*action.skill).empty()))
    return fail("Write a prompt");

  for (const api::Trigger& trigger : automation.triggers)
    if (auto checked = check_trigger(automation, trigger, now); !checked) return fail(std::move(checked.error()));

  if (action.kind == api::ActionKind::MessageChat) {
    const std::string chat_id(action.chat ? text::trim(*action.chat) : std::string_view());
    const std::optional<ChatInfo> chat = ops.chat(chat_id);
    if (!chat) return fail("Pick the chat to message");
    if (chat->archived) return fail("The chat to message is archived");
  } else if (auto sandboxed = check_harness_sandbox(action.harness, action.sandbox); !sandboxed) {
    return fail(std::move(sandboxed.error()));
  } else if (action.skill) {
    // The skill is sent as "/name" for the program to load: one of the
    // project's own it loads only where the user turned them on.
    const auto name = skill_name(*action.skill);
    if (auto file = ops.held_back_skill(project->path, action.harness, name))
      return fail(fmt::format("The skill {} comes from the project's own files ({}), and {} reads a project's own "
                              "skills only once its agent settings are turned on for the project. Turn them on for "
                              "{}, or pick another skill.",
                              name, *file, program_name(action.harness), project->path));
  }

  const api::Policy& policy = automation.policy;
  if (!within(policy.max_concurrent, 1, 10) || policy.queue_depth > 50 || !within(policy.max_runs_per_hour, 1, 120) ||
      !within(policy.timeout_minutes, 1, 1440))
    return fail("A limit is out of range");
  if (policy.quiet_hours)
    if (auto window = QuietWindow::parse(*policy.quiet_hours, automation_time_zone(automation.triggers)); !window)
      return fail(std::move(window.error()));

  if (automation.preflight) {
    if (const auto* script = std::get_if<api::Script>(&*automation.preflight)) {
      if (text::trim(script->command).empty() || script->command.size() > max_script_bytes)
        return fail("The preflight script needs a command");
    } else if (const auto* prs = std::get_if<api::NoOpenPrsMatching>(&*automation.preflight)) {
      for (const api::Filter& filter : prs->filters)
        if (auto checked = check_filter(filter); !checked) return fail(std::move(checked.error()));
    }
  }
  return prompt_file;
}

}  // namespace tessarin::engine::automations
