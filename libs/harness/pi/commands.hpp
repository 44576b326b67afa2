// Pi's command vocabulary: the slash commands a user types that become Pi
// RPC commands instead of prompts (unless Pi has an extension command of
// that name), the command list offered for Pi (Pi's own commands, then the
// built-in ones it lacks), and Pi's extension-command names.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness::pi {

// What the translation needs of a session: Pi's extension-command names and
// the last automatic-compaction setting it reported.
struct CommandContext {
  const std::set<std::string>& extension_commands;
  bool auto_compaction = true;
};

// The Pi command to send instead of the prompt `text`, or none.
std::optional<json::Object> slash_command(const CommandContext& context, std::string_view text);
// One entry of Pi's "get_commands" list ("name" must be a text).
std::optional<doc::SlashCommand> parse_command_entry(const json::Value& entry);
// Adds the entry's name to `names` when its "source" is "extension".
void note_extension_command(std::set<std::string>& names, const json::Value& entry);
// The commands offered to the user, from a "get_commands" reply's data.
std::vector<doc::SlashCommand> command_list(const json::Value& data);

}  // namespace tessarin::harness::pi
