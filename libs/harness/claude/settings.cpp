/*
 * Maps a chat's SessionStart to what the CLI is given: a model argument, an effort word and two
 * settings objects. Nothing is kept between calls. Both settings builders read their switches
 * through option_on, but they state "off" differently: flag_settings writes it out as false, while
 * launch_settings leaves the member absent.
 */
#include "harness/claude/settings.hpp"

#include <array>

namespace tessarin::harness::claude {

namespace {

constexpr std::array<std::string_view, 14> xhigh_models = {
    "fable-5",  "opus-4-7", "opus-4-8", "opus-4-9", "opus-5",   "opus-6",   "opus-7",
    "opus-8",   "opus-9",   "sonnet-5", "sonnet-6", "sonnet-7", "sonnet-8", "sonnet-9"};

// Substring match, case-sensitive, so a longer name still counts: "claude-opus-4-8" contains
// "opus-4-8" and passes, "claude-opus-4-5" contains no entry and fails.
bool accepts_xhigh(std::string_view model) {
  for (auto mark : xhigh_models)
    if (model.find(mark) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> model_arg(const SessionStart& start) {
  if (!start.model) return std::nullopt;
  const json::Value* window = start.model_options.find("contextWindow");
  if (window && window->is_string() && window->as_string() == "1m") return *start.model + "[1m]";
  return *start.model;
}

std::optional<std::string> effort_level(std::optional<ReasoningLevel> level, const std::optional<std::string>& model) {
  if (!level) return std::nullopt;
  switch (*level) {
    case ReasoningLevel::Minimal:
    case ReasoningLevel::Low: return "low";
    case ReasoningLevel::Medium: return "medium";
    case ReasoningLevel::High: return "high";
    case ReasoningLevel::Xhigh:
    // With no model, or one not in the table, the level goes up to "max". Ultracode shares Xhigh's
    // word; the separate ultracode setting tells the two apart.
    case ReasoningLevel::Ultracode: return model && accepts_xhigh(*model) ? "xhigh" : "max";
    case ReasoningLevel::Max:
    case ReasoningLevel::Ultra: return "max";
    // No effort word: apply_reasoning_prefix carries this level in the message text instead.
    case ReasoningLevel::Ultrathink: return std::nullopt;
  }
  return std::nullopt;
}

bool option_on(const doc::ModelOptions& options, std::string_view id) {
  const json::Value* value = options.find(id);
  if (!value) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_string()) return value->as_string() == "on" || value->as_string() == "true";
  return false;
}

FlagSettings flag_settings(const SessionStart& start) {
  // An absent reasoning level compares unequal to Ultracode, so it yields false.
  return FlagSettings{effort_level(start.reasoning, start.model), option_on(start.model_options, "fastMode"),
                      option_on(start.model_options, "thinking"), start.reasoning == ReasoningLevel::Ultracode};
}

LaunchSettings launch_settings(const SessionStart& start) {
  LaunchSettings s;
  if (option_on(start.model_options, "fastMode")) s.fast_mode = true;
  if (option_on(start.model_options, "thinking")) s.always_thinking_enabled = true;
  if (start.reasoning == ReasoningLevel::Ultracode) s.ultracode = true;
  return s;
}

}  // namespace tessarin::harness::claude
