// The scan of a stored Claude Code conversation before it is resumed:
// whether the session's transcript holds any conversation, and which of its
// tool calls started subagents (with the agents they ran), so that a
// resumed session still files the subagents' events under those calls.
//
// Blocking file reads: run it on the blocking pool. Shares nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "harness/claude/normalizer.hpp"

namespace tessarin::harness::claude {

enum class TranscriptStatus : std::uint8_t { Found = 0, NoConversation = 1, NotAvailable = 2 };

// A normaliser seeded with the subagent calls, and whether there is a
// conversation to resume.
std::pair<ClaudeNormalizer, TranscriptStatus> scan_transcript(const std::filesystem::path& config_dir,
                                                              const std::string& session_id);

}  // namespace tessarin::harness::claude
