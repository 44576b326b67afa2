// The agent programs ("harnesses") the engine drives: their fixed numbering,
// the id text they are stored and sent as, and the name user-facing texts
// print for them.
//
// Constant data and pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace tessarin::proto {

// The numbering is stored: never reorder.
enum class HarnessKind : std::uint8_t { ClaudeCode, Codex, Cursor, Devin, Grok, Hermes, Pi, Opencode, Antigravity, Mock };
TESSARIN_JSON_ENUM(HarnessKind, (ClaudeCode, "claude-code"), (Codex, "codex"), (Cursor, "cursor"), (Devin, "devin"),
                   (Grok, "grok"), (Hermes, "hermes"), (Pi, "pi"), (Opencode, "opencode"),
                   (Antigravity, "antigravity"), (Mock, "mock"));

inline constexpr std::array<HarnessKind, 10> all_harness_kinds{
    HarnessKind::ClaudeCode, HarnessKind::Codex,    HarnessKind::Cursor, HarnessKind::Devin,
    HarnessKind::Grok,       HarnessKind::Hermes,   HarnessKind::Pi,     HarnessKind::Opencode,
    HarnessKind::Antigravity, HarnessKind::Mock};

// The wire id: "claude-code", "codex", ...
std::string_view harness_id(HarnessKind kind);
// The name printed in user-facing texts: "ClaudeCode", "Codex", ...
std::string_view harness_display_name(HarnessKind kind);

// The kind of an id, or nullopt for any other text (case-sensitive), for
// callers that tolerate unknown ids.
std::optional<HarnessKind> harness_from_id(std::string_view id);
// The same as a JSON reader does it: any other text is an unknown-variant
// error listing the ten ids.
Result<HarnessKind> harness_from_name(std::string_view id);

}  // namespace tessarin::proto
