/*
 * Maps typed slash commands to Pi RPC objects and builds the command list shown to the user. The
 * extension names gathered from Pi's entries come back through CommandContext, so they have to be
 * collected before a text is translated, or a built-in would shadow an extension command. Nothing
 * is kept between calls.
 */
#include "harness/pi/commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "harness/pi/requests.hpp"

namespace tessarin::harness::pi {

namespace {

struct Builtin {
  std::string_view name;
  std::string_view description;
};

constexpr std::array<Builtin, 7> builtin_commands{{
    {"compact", "Compact context"},
    {"session", "Session statistics"},
    {"name", "Set session name"},
    {"export", "Export session to HTML"},
    {"autocompact", "Toggle automatic compaction"},
    {"steering", "Steering queue mode"},
    {"follow-up", "Follow-up queue mode"},
}};

json::Object command_of(std::string_view type) {
  json::Object out;
  out.set("type", std::string(type));
  return out;
}

json::Object command_with(std::string_view type, std::string key, json::Value value) {
  auto out = command_of(type);
  out.set(std::move(key), std::move(value));
  return out;
}

}  // namespace

// Compares the first word, slash included, with exact names. A result of nullopt means the text
// goes on as an ordinary prompt, which covers unknown commands, plain words and doubled slashes
// such as //name.
std::optional<json::Object> slash_command(const CommandContext& context, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const std::size_t space = text::find_white_space(trimmed);
  const std::string_view head = space == std::string_view::npos ? trimmed : trimmed.substr(0, space);
  // Leading slashes are stripped for the extension lookup alone: /deploy is looked up as deploy,
  // while the comparisons below still use head.
  std::string_view bare = head;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  // Pi's own extension command of that name wins.
  if (context.extension_commands.contains(std::string(bare))) return std::nullopt;
  const std::string arg(space == std::string_view::npos ? std::string_view() : text::trim(trimmed.substr(space)));

  if (head == "/name") return command_with("set_session_name", "name", arg);
  if (head == "/export") return arg.empty() ? command_of("export_html") : command_with("export_html", "outputPath", arg);
  if (head == "/compact") return command_with("compact", "customInstructions", arg);
  if (head == "/session") return command_of("get_session_stats");
  // Without an argument the state is queried instead of setting the mode to an empty string.
  if (head == "/steering") return arg.empty() ? command_of("get_state") : command_with("set_steering_mode", "mode", arg);
  if (head == "/follow-up")
    return arg.empty() ? command_of("get_state") : command_with("set_follow_up_mode", "mode", arg);
  if (head == "/autocompact") {
    // Any argument other than on and off toggles: with auto_compaction true, a bare /autocompact
    // sends enabled false.
    const bool enabled = arg == "on" ? true : arg == "off" ? false : !context.auto_compaction;
    return command_with("set_auto_compaction", "enabled", enabled);
  }
  return std::nullopt;
}

std::optional<doc::SlashCommand> parse_command_entry(const json::Value& entry) {
  const auto* name = json::string_member(entry, "name");
  if (!name) return std::nullopt;
  return doc::SlashCommand{*name, json::string_member_or_empty(entry, "description"), std::nullopt};
}

void note_extension_command(std::set<std::string>& names, const json::Value& entry) {
  if (json::string_member_or_empty(entry, "source") == "extension") names.insert(json::string_member_or_empty(entry, "name"));
}

std::vector<doc::SlashCommand> command_list(const json::Value& data) {
  std::vector<doc::SlashCommand> out;
  if (const auto* commands = data.find("commands"); commands && commands->is_array()) {
    for (const auto& entry : commands->as_array())
      if (auto parsed = parse_command_entry(entry)) out.push_back(std::move(*parsed));
  }
  // Pi's entries are already in out, so on a shared name Pi's description is kept and the built-in
  // is dropped.
  for (const auto& b : builtin_commands) {
    const bool listed = std::ranges::any_of(out, [&](const doc::SlashCommand& c) { return c.name == b.name; });
    if (!listed) out.push_back(doc::SlashCommand{std::string(b.name), std::string(b.description), std::nullopt});
  }
  return out;
}

}  // namespace tessarin::harness::pi
