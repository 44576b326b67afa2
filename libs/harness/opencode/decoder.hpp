// The event decoder: one `/global/event` event of the run's own session at
// a time into agent events and the turn's bookkeeping (idle reports,
// provider retries, errors, usage), plus the requests the session must take
// up: permissions to answer and, after too many provider retries, an abort.
//
// Pure: it sends nothing and starts nothing; the session task does what the
// result says. Used from the session task only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/opencode/part_normalizer.hpp"
#include "harness/opencode/turn_state.hpp"

namespace tessarin::harness::opencode {

enum class DecodeOutcome : std::uint8_t { Continue, Settled, Interrupted };

inline constexpr std::string_view provider_hint =
    "The model provider is likely unreachable or rejecting requests. Check the model/provider setup (`opencode auth "
    "list`, opencode.json) or the opencode log (~/.local/share/opencode/log).";

struct PermissionAsk {
  std::string session_id;
  std::string request_id;
  // What the agent wants to do, for the question put to the user.
  std::string permission;
  std::vector<std::string> patterns;
};

struct QuestionAsk {
  std::string session_id;
  std::string request_id;
  std::vector<std::pair<std::string, doc::UserInputQuestion>> questions;
  // Asked as a form of the newer route set.
  bool form = false;
};

struct DecodeContext {
  std::string root_session_id;
  PartDecoder root_decoder;
  SubagentRegistry registry;
  std::optional<doc::AgentEvent> pending_usage;
  std::map<std::string, std::uint64_t> context_windows;
  std::set<std::string> handled_requests;
};

struct Decoded {
  DecodeOutcome outcome = DecodeOutcome::Continue;
  std::vector<doc::AgentEvent> events;
  std::vector<PermissionAsk> permissions;
  std::vector<QuestionAsk> questions;
  bool abort = false;
};

Decoded decode_event(const json::Value& event, DecodeContext& ctx, OpenCodeTurnState& turn, rt::Instant now);

std::optional<doc::AgentEvent> context_usage(const json::Value& info,
                                             const std::map<std::string, std::uint64_t>& context_windows);
// The session whose requests are taken up: the run's own, a running child,
// or one not yet claimed by a call.
std::optional<std::string> accepts_session(const std::optional<std::string>& session, const DecodeContext& ctx);
std::string error_text(const std::optional<std::string>& message, const std::string& name);
std::string first_line(std::string_view text);
bool same_error(const std::optional<std::string>& stored, std::string_view line);

}  // namespace tessarin::harness::opencode
