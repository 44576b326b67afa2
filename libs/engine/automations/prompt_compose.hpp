// A run's prompt: the bracketed header (with the tools sentence), the
// skill, the expanded template and the event block that fences outside
// text as data; and the MEMORY.md notes an automation keeps.
//
// Pure functions, safe from any thread, except the memory reads, which
// block on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/automations/automation.hpp"
#include "engine/automations/fired_event.hpp"

namespace tessarin::engine::automations {

inline constexpr std::size_t event_block_limit = 0xC000;
inline constexpr std::string_view memory_section_label =
    "Notes from earlier runs (MEMORY.md; update them with the update_automation_memory tool)";

struct PromptInputs {
  std::string trigger_label;
  // "%Y-%m-%d %H:%M" in the automation's zone, for a catch-up run.
  std::optional<std::string> catch_up_time;
  std::string template_text;
  PromptVars vars;
  std::vector<EventSection> sections;
};

std::string compose_prompt(const api::automations::Automation& automation, const PromptInputs& inputs);
// An action's skill as its name: trimmed, without its leading "/" and "$".
std::string_view skill_name(std::string_view skill);
// The sections inside the "automation-event" block (cut at 48 KiB).
std::string event_block(const std::vector<EventSection>& sections);

// The notes in automations/<id>/MEMORY.md of `automation_folder`; empty
// when there are none.
Result<std::string> read_automation_memory(const std::filesystem::path& automation_folder);

}  // namespace tessarin::engine::automations
