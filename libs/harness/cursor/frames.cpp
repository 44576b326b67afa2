/*
 * Translates one parsed shim frame at a time into agent events plus a kind that steers the
 * session's bookkeeping. The frame's "ev" member selects the case; "ready" and "steered" also
 * change the ids kept in the map, which later events carry. The map is therefore fed in the order
 * the shim wrote its frames. The "made" frame is not known here, as the session task answers it
 * before mapping.
 */
#include "harness/cursor/frames.hpp"

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/cursor/tool_calls.hpp"

namespace tessarin::harness::cursor {

namespace {

namespace ev = doc::event;
constexpr std::string_view log_target = "tessarin_harness::cursor";

// A requested stop outranks the reported status: "error" after a stop gives Interrupted, not
// Errored. A status that is neither "error" nor "cancelled", a missing one included, counts as
// Completed.
doc::DoneStatus turn_status(const std::string& status, StopState stop) {
  if (stop.stop_requested) return doc::DoneStatus::Interrupted;
  if (status == "error") return doc::DoneStatus::Errored;
  if (status == "cancelled") return doc::DoneStatus::Interrupted;
  return doc::DoneStatus::Completed;
}

}  // namespace

FrameMap::FrameMap(std::string cwd, std::string configured_model)
    : cwd_(std::move(cwd)), configured_model_(std::move(configured_model)), assistant_message_id_(new_uuid_string()) {}

MappedFrame FrameMap::map(const json::Value& frame, StopState stop) {
  MappedFrame out;
  const std::string ev = json::string_member_or_empty(frame, "ev");
  if (ev == "steered") {
    // The event names both the message that ends here and the one that follows, so text after the
    // steer belongs to a new assistant message.
    auto [previous, next] = rotate_uuid(assistant_message_id_);
    out.kind = FrameKind::Steered;
    out.events.emplace_back(ev::Steered{std::move(previous), std::move(next)});
    return out;
  }
  if (ev == "ready") {
    // Kept for the session's later Done events and log lines; until this frame arrives they carry
    // no agent id.
    agent_id_ = json::string_member_or_empty(frame, "agentId");
    out.kind = FrameKind::Ready;
    // The model the shim reports wins over the configured one, which fills in when the frame names
    // none.
    const auto* model = json::string_member(frame, "model");
    out.events.emplace_back(
        ev::SessionStarted{doc::HarnessKind::Cursor, model ? *model : configured_model_, {}, cwd_, *agent_id_,
                           assistant_message_id_});
    return out;
  }
  const auto* status = json::string_member(frame, "status");
  if (ev == "fatal" || (status && *status == "error")) {
    const auto* error = json::string_member(frame, "error");
    if (!error) error = json::string_member(frame, "message");
    LOG_WARN(log_target, "Cursor SDK run failed", {"session_id", agent_id_.value_or("")},
             {"error", error ? *error : std::string()});
  }
  // Present when the output comes from a subagent; thinking and text deltas are then wrapped with
  // it.
  const auto parent = json::string_member_copy(frame, "parent");
  if (ev == "thinking") {
    out.kind = FrameKind::Output;
    out.events.push_back(wrap_subagent(parent, ev::ReasoningDelta{json::string_member_or_empty(frame, "text")}));
  } else if (ev == "text") {
    out.kind = FrameKind::Output;
    out.events.push_back(wrap_subagent(parent, ev::TextDelta{json::string_member_or_empty(frame, "text")}));
  } else if (ev == "usage") {
    out.kind = FrameKind::Output;
    out.events.emplace_back(ev::Usage{json::uint_member(frame, "input").value_or(0), json::uint_member(frame, "output").value_or(0)});
  } else if (ev == "tool") {
    out.kind = FrameKind::Output;
    out.events = tool_frame_events(frame);
  } else if (ev == "turn") {
    out.kind = FrameKind::TurnEnd;
    // The session task reads the status from the first event of a TurnEnd or Fatal frame, so these
    // two kinds must always carry a Done at the front.
    out.events.emplace_back(ev::Done{turn_status(status ? *status : std::string(), stop), std::nullopt,
                                     json::string_member_copy(frame, "error"), agent_id_});
  } else if (ev == "fatal") {
    out.kind = FrameKind::Fatal;
    const auto* message = json::string_member(frame, "message");
    out.events.emplace_back(ev::Done{stop.stop_requested ? doc::DoneStatus::Interrupted : doc::DoneStatus::Errored,
                                     std::nullopt, message ? *message : std::string("cursor shim failed"),
                                     agent_id_});
  } else {
    // The kind stays Unknown and the event list empty, so a newer shim can add frames without
    // ending the session.
    LOG_DEBUG(log_target, "unknown shim frame (skipped): \"" + ev + "\"");
  }
  return out;
}

std::optional<json::Value> parse_frame_line(std::string_view line) {
  line = text::trim_ascii(line);
  if (line.empty()) return std::nullopt;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) {
    // An array or a number is as unusable as a broken line.
    if (!parsed) LOG_DEBUG(log_target, "unparseable shim frame (skipped)");
    else LOG_DEBUG(log_target, "unknown shim frame (skipped): \"\"");
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace tessarin::harness::cursor
