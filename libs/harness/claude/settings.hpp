// How a chat's agent configuration reaches Claude Code: the model argument
// (with the one-million-token context suffix), the effort level of each
// reasoning level, the on/off model options, and the settings objects given
// on the command line and with "apply_flag_settings".
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::harness::claude {

// The "--model" value: the model with "[1m]" when the option
// "contextWindow" is the string "1m"; absent without a model.
std::optional<std::string> model_arg(const SessionStart& start);
// The "--effort" value for a level and model (the model as the request
// stores it).
std::optional<std::string> effort_level(std::optional<ReasoningLevel> level, const std::optional<std::string>& model);
// An on/off option: a JSON boolean as it is, or exactly "on" / "true".
bool option_on(const doc::ModelOptions& options, std::string_view id);

struct FlagSettings {
  std::optional<std::string> effort_level;
  bool fast_mode = false;
  bool always_thinking_enabled = false;
  bool ultracode = false;
  friend bool operator==(const FlagSettings&, const FlagSettings&) = default;
};
TESSARIN_JSON_RECORD(FlagSettings, "FlagSettings",
  (effort_level, "effortLevel", default_absent, write_null), (fast_mode, "fastMode", required),
  (always_thinking_enabled, "alwaysThinkingEnabled", required), (ultracode, "ultracode", required));

// The settings sent with "apply_flag_settings".
FlagSettings flag_settings(const SessionStart& start);

// The "--settings" object of a launch: only the members that are on.
struct LaunchSettings {
  std::optional<bool> fast_mode;
  std::optional<bool> always_thinking_enabled;
  std::optional<bool> ultracode;
  bool empty() const { return !fast_mode && !always_thinking_enabled && !ultracode; }
};
TESSARIN_JSON_RECORD(LaunchSettings, "LaunchSettings",
  (fast_mode, "fastMode", default_absent), (always_thinking_enabled, "alwaysThinkingEnabled", default_absent),
  (ultracode, "ultracode", default_absent));

LaunchSettings launch_settings(const SessionStart& start);

}  // namespace tessarin::harness::claude
