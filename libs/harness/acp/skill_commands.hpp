// Commands an ACP agent offers from skill folders of its own: each folder's
// entries holding a "SKILL.md" whose front matter names the skill, and the
// merge of those commands into the ones the agent announces, without the
// names the agent's definition hides.
//
// `skill_commands` reads the file system (call it from the blocking pool);
// the rest is pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/records/agent_event.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::acp {

// The value of `key` in a skill file's front matter: the rest of its first
// "key:" line, quotes removed, or for a block indicator (or nothing) the
// indented lines after it joined by one space.
std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key);

// One command per named skill, in the order of the sorted file paths; a
// name met twice counts once.
std::vector<doc::SlashCommand> skill_commands(const std::vector<std::filesystem::path>& folders);

// The announced commands without the hidden names, then the skill commands
// not announced. A failed discovery yields the skill commands alone, or its
// failure when there are none.
HarnessResult<std::vector<doc::SlashCommand>> merge_skill_commands(
    HarnessResult<std::vector<doc::SlashCommand>> discovered, const std::vector<std::string>& hidden,
    std::vector<doc::SlashCommand> skills);

}  // namespace tessarin::harness::acp
