/*
 * Writes skill and command invocations as Markdown links whose destination carries the
 * invocation's JSON in hex, and reads them back. A link counts only if writing its parsed content
 * again gives the same source text, so label and payload cannot disagree. Before a prompt is sent,
 * its links can be checked against the target harness and replaced by plain text. Slash commands
 * typed by hand are parsed separately, without links.
 */
#include "proto/invocation/invocation.hpp"

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "proto/mentions/attachment_mentions.hpp"
#include "proto/mentions/link_text.hpp"
#include "proto/mentions/markdown_links.hpp"
#include "proto/mentions/rebuild.hpp"

namespace tessarin::proto {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte: "2f" is 2 * 16 + 15 = 47, a slash. An odd length or a foreign
// character fails the whole text, and an empty one decodes to an empty string.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned here: a negative char from 0x80 up would index outside the digit
  // table.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The names an invocation carries must be what the composer could have
// written: a plain token for the name, no control characters in the path, a
// command name for a native command.
bool names_are_sound(const Invocation& invocation) {
  if (!is_plain_token(invocation.name())) return false;
  if (const auto* skill = std::get_if<SkillInvocation>(&invocation)) {
    // An empty path fails too, because has_no_control_chars refuses empty text.
    if (!has_no_control_chars(skill->path)) return false;
    if (skill->command && !invocation::is_command_name(skill->command->name)) return false;
  }
  return true;
}

}  // namespace

const std::string& Invocation::name() const {
  // The reference points into the alternative held, so it lasts only as long as this invocation
  // keeps it.
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, static_cast<const variant&>(*this));
}

std::string Invocation::canonical_json() const { return json::write(*this); }

std::string Invocation::invoke_link() const {
  // The sigil belongs to the label only; the payload tells the two kinds apart by itself.
  const char sigil = std::holds_alternative<CommandInvocation>(*this) ? '/' : '$';
  return "[" + std::string(1, sigil) + mentions::escape_link_text(name()) + "](" + std::string(invocation::scheme) +
         hex_encode(canonical_json()) + ")";
}

std::optional<Invocation> Invocation::from_invoke_link(std::string_view destination, std::string_view source) {
  if (!destination.starts_with(invocation::scheme)) return std::nullopt;
  auto bytes = hex_decode(destination.substr(invocation::scheme.size()));
  if (!bytes) return std::nullopt;
  auto parsed = json::read<Invocation>(std::string_view(*bytes));
  // Well-formed JSON is not enough: the names are checked before a link is built from them.
  if (!parsed || !names_are_sound(*parsed)) return std::nullopt;
  // The round trip compares label and destination at once. A label "$review" over a payload named
  // "deploy" is refused, and so is JSON with other spacing or key order. The form with relaxed
  // backticks is the one variation accepted.
  const std::string canonical = parsed->invoke_link();
  if (source != canonical && source != mentions::relax_backticks(canonical)) return std::nullopt;
  return std::move(*parsed);
}

std::string Invocation::plain_text() const {
  if (const auto* command = std::get_if<CommandInvocation>(this)) return "/" + command->name;
  const auto& skill = std::get<SkillInvocation>(*this);
  // A native skill is sent as its bare name, since its path is a marker and not a file to link to.
  if (invocation::is_native_skill_path(skill.path)) return skill.name;
  return "[$" + mentions::escape_link_text(skill.name) + "](" + mentions::encode_skill_path(skill.path) + ")";
}

bool is_plain_token(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    // Steps by code point rather than byte, so that white space and control characters beyond
    // ASCII are found as well.
    auto cp = text::code_point_at(text, pos);
    if (text::is_control(cp.value) || text::is_white_space(cp.value) || cp.value == U' ') return false;
    pos += cp.size;
  }
  return true;
}

bool has_no_control_chars(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = text::code_point_at(text, pos);
    if (text::is_control(cp.value)) return false;
    pos += cp.size;
  }
  return true;
}

namespace invocation {

std::vector<InvokeLink> find_invoke_links(std::string_view text) {
  std::vector<InvokeLink> found;
  // Spares prompts without the scheme the full Markdown scan.
  if (text.find(scheme) == std::string_view::npos) return found;
  for (auto& link : mentions::markdown_links(text)) {
    // The exact source slice is passed along because the parser compares it with the canonical
    // link. Links that fail are left out and remain ordinary text in the prompt.
    auto parsed = Invocation::from_invoke_link(link.destination, text.substr(link.start, link.end - link.start));
    if (parsed) found.push_back({link.start, link.end, std::move(*parsed)});
  }
  return found;
}

bool is_native_skill_path(std::string_view path) {
  return path.starts_with("opencode-skill:") || path.starts_with("harness-skill:");
}

bool is_command_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    auto cp = text::code_point_at(name, pos);
    const bool ok = text::is_alphanumeric(cp.value) || cp.value == U'-' || cp.value == U'.' || cp.value == U':' ||
                    cp.value == U'_';
    if (!ok || cp.value == 0xFFFD) return false;
    pos += cp.size;
  }
  return true;
}

std::string replace_invoke_links(std::string_view prompt) {
  const std::string expanded = attachment_mentions::expand(prompt);
  // Links are searched in the expanded text, as their offsets must fit the string that rebuild
  // cuts up.
  const auto links = find_invoke_links(expanded);
  if (links.empty()) return expanded;
  return mentions::rebuild(expanded, links, [](const InvokeLink& l) { return l.invocation.plain_text(); });
}

std::optional<std::string> check_native_skills(std::string_view prompt, HarnessKind target) {
  for (const auto& link : find_invoke_links(prompt)) {
    const auto* skill = std::get_if<SkillInvocation>(&link.invocation);
    // Commands, skills without a native command and skills with an ordinary path can go to any
    // harness.
    if (!skill || !skill->command || !is_native_skill_path(skill->path)) continue;
    if (skill->command->harness == target) continue;
    // The first mismatch ends the search, so the message names one skill even if several do not
    // fit.
    return "Skill $" + skill->name + " is native to " + std::string(harness_display_name(skill->command->harness)) +
           " and cannot be sent to " + std::string(harness_display_name(target));
  }
  return std::nullopt;
}

std::optional<SlashCommand> parse_slash_command(std::string_view prompt) {
  const std::size_t run_end = prompt.find_first_not_of(" \t\r\n");
  if (run_end == std::string_view::npos) return std::nullopt;
  const std::string_view run = prompt.substr(0, run_end);
  const std::size_t last_break = run.find_last_of("\r\n");
  // Only the indentation of the command's own line counts, not the blank lines above it. Up to
  // three spaces are allowed; four, or a tab, would start a code block in Markdown.
  const std::string_view indentation = last_break == std::string_view::npos ? run : run.substr(last_break + 1);
  if (indentation.find('\t') != std::string_view::npos || indentation.size() > 3) return std::nullopt;
  if (prompt[run_end] != '/') return std::nullopt;
  const std::string_view rest = prompt.substr(run_end + 1);
  const std::size_t split = text::find_white_space(rest);
  const std::string_view name = rest.substr(0, split);
  // A slash followed directly by white space, or by nothing, is no command.
  if (name.empty()) return std::nullopt;
  if (split == std::string_view::npos) return SlashCommand{std::string(name), {}};
  // Skips the separator by its full width, as white space may take several bytes. For "/review
  // a.cpp" the split is 6 and the rest starts at 7; trimming removes the second space and leaves
  // "a.cpp".
  const std::size_t after = split + text::code_point_at(rest, split).size;
  return SlashCommand{std::string(name), std::string(text::trim(rest.substr(after)))};
}

}  // namespace invocation

}  // namespace tessarin::proto
