// Invocations that the composer places into a prompt (an agent's slash
// command or a skill) and the invoke links that carry them:
// "[/name](tessarin-invoke:HEX)" or "[$name](tessarin-invoke:HEX)", HEX being
// the lowercase hexadecimal of the invocation's canonical JSON. Also the
// leading slash command of a prompt and the name checks adapters apply.
//
// Pure functions on UTF-8 text, safe from any thread. A link that is not
// exactly canonical is no invocation and stays as written; nothing fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::proto {

// How a skill is invoked natively: its command name on its harness.
struct SkillCommand {
  std::string name;
  HarnessKind harness = HarnessKind::ClaudeCode;
  friend bool operator==(const SkillCommand&, const SkillCommand&) = default;
};
TESSARIN_JSON_RECORD(SkillCommand, "SkillCommand", (name, "name", required), (harness, "harness", required));

// An agent slash command, without its "/".
struct CommandInvocation {
  std::string name;
  friend bool operator==(const CommandInvocation&, const CommandInvocation&) = default;
};
TESSARIN_JSON_RECORD(CommandInvocation, "Command", (name, "name", required));

struct SkillInvocation {
  std::string name;
  std::string path;  // a file path, or a harness-native skill reference
  std::optional<SkillCommand> command;
  friend bool operator==(const SkillInvocation&, const SkillInvocation&) = default;
};
TESSARIN_JSON_RECORD(SkillInvocation, "Skill", (name, "name", required), (path, "path", required),
                     (command, "command", optional));

struct Invocation : std::variant<CommandInvocation, SkillInvocation> {
  using variant::variant;

  const std::string& name() const;
  // The compact JSON with keys in the canonical order.
  std::string canonical_json() const;
  // The canonical invoke link of this invocation.
  std::string invoke_link() const;
  // The invocation a link stands for when `source` (the link's whole text)
  // is exactly the canonical link rebuilt from `destination`, else nullopt.
  static std::optional<Invocation> from_invoke_link(std::string_view destination, std::string_view source);
  // "/name" for a command; a native skill's name alone; any other skill as
  // "[$name](encoded path)".
  std::string plain_text() const;

  friend bool operator==(const Invocation&, const Invocation&) = default;
};
TESSARIN_JSON_UNION(Invocation, "Invocation", "kind", (CommandInvocation, "command"), (SkillInvocation, "skill"));

namespace invocation {

inline constexpr std::string_view scheme = "tessarin-invoke:";

struct InvokeLink {
  std::size_t start = 0;  // byte range of the link's source
  std::size_t end = 0;
  Invocation invocation;
  friend bool operator==(const InvokeLink&, const InvokeLink&) = default;
};

struct SlashCommand {
  std::string name;
  std::string arguments;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

std::vector<InvokeLink> find_invoke_links(std::string_view text);

// Paths starting "opencode-skill:" or "harness-skill:": skills that only exist
// inside a harness.
bool is_native_skill_path(std::string_view path);
// Non-empty, letters, digits (Unicode) and "-", ".", ":", "_" only.
bool is_command_name(std::string_view name);

// Image and attachment mentions expanded, then every invoke link replaced by
// its plain text.
std::string replace_invoke_links(std::string_view prompt);

// The refusal for the first native skill of another harness than `target`,
// or nullopt when the prompt may be sent.
std::optional<std::string> check_native_skills(std::string_view prompt, HarnessKind target);

// The prompt's leading "/name arguments", when it opens with one.
std::optional<SlashCommand> parse_slash_command(std::string_view prompt);

}  // namespace invocation

// Non-empty with no control character and no Unicode white space.
bool is_plain_token(std::string_view text);
// Non-empty with no code point below 32 or from 127 to 159.
bool has_no_control_chars(std::string_view text);

}  // namespace tessarin::proto
