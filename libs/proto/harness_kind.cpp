/*
 * Translates harness kinds to ids and display names through one table indexed by the enum's
 * number, and back by searching that table or through the JSON reader.
 */
#include "proto/harness_kind.hpp"

#include "base/json/codec.hpp"

namespace tessarin::proto {

namespace {
struct Names {
  std::string_view id;
  std::string_view display;
};
// Rows must follow the enum's order, since a kind's number is its row: Cursor is 2 and reads the
// third row.
constexpr Names names[] = {
    {"claude-code", "ClaudeCode"}, {"codex", "Codex"},     {"cursor", "Cursor"}, {"devin", "Devin"},
    {"grok", "Grok"},              {"hermes", "Hermes"},   {"pi", "Pi"},         {"opencode", "Opencode"},
    {"antigravity", "Antigravity"}, {"mock", "Mock"}};
// Catches a missing or extra row, but not two rows swapped.
static_assert(std::size(names) == all_harness_kinds.size());
}  // namespace

std::string_view harness_id(HarnessKind kind) { return names[static_cast<std::size_t>(kind)].id; }

std::string_view harness_display_name(HarnessKind kind) { return names[static_cast<std::size_t>(kind)].display; }

std::optional<HarnessKind> harness_from_id(std::string_view id) {
  for (HarnessKind kind : all_harness_kinds)
    if (harness_id(kind) == id) return kind;
  return std::nullopt;
}

Result<HarnessKind> harness_from_name(std::string_view id) {
  // Uses the ids of the JSON enum declaration, not this table, so the two must agree.
  return json::read<HarnessKind>(json::Value(id));
}

}  // namespace tessarin::proto
