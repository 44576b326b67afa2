#include "harness/cursor/frames.hpp"

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/cursor/tool_calls.hpp"

namespace tessarin::harness::cursor {

namespace {

namespace ev = doc::event;
constexpr std::string_view log_target = "tessarin_harness::cursor";

const std::string* text_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string text_or_empty(const json::Value& v, std::string_view key) {
  const auto* t = text_at(v, key);
  return t ? *t : std::string();
}

std::optional<std::string> optional_text(const json::Value& v, std::string_view key) {
  const auto* t = text_at(v, key);
  return t ? std::optional(*t) : std::nullopt;
}

// A non-negative integer member, else 0.
std::uint64_t count_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (!m) return 0;
  if (m->kind() == json::Kind::UInt) return m->as_uint();
  if (m->kind() == json::Kind::Int && m->as_int() >= 0) return static_cast<std::uint64_t>(m->as_int());
  return 0;
}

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
  const std::string ev = text_or_empty(frame, "ev");
  if (ev == "steered") {
    auto [previous, next] = rotate_uuid(assistant_message_id_);
    out.kind = FrameKind::Steered;
    out.events.emplace_back(ev::Steered{std::move(previous), std::move(next)});
    return out;
  }
  if (ev == "ready") {
    agent_id_ = text_or_empty(frame, "agentId");
    out.kind = FrameKind::Ready;
    const auto* model = text_at(frame, "model");
    out.events.emplace_back(
        ev::SessionStarted{doc::HarnessKind::Cursor, model ? *model : configured_model_, {}, cwd_, *agent_id_,
                           assistant_message_id_});
    return out;
  }
  const auto* status = text_at(frame, "status");
  if (ev == "fatal" || (status && *status == "error")) {
    const auto* error = text_at(frame, "error");
    if (!error) error = text_at(frame, "message");
    LOG_WARN(log_target, "Cursor SDK run failed", {"session_id", agent_id_.value_or("")},
             {"error", error ? *error : std::string()});
  }
  const auto parent = optional_text(frame, "parent");
  if (ev == "thinking") {
    out.kind = FrameKind::Output;
    out.events.push_back(wrap_subagent(parent, ev::ReasoningDelta{text_or_empty(frame, "text")}));
  } else if (ev == "text") {
    out.kind = FrameKind::Output;
    out.events.push_back(wrap_subagent(parent, ev::TextDelta{text_or_empty(frame, "text")}));
  } else if (ev == "usage") {
    out.kind = FrameKind::Output;
    out.events.emplace_back(ev::Usage{count_at(frame, "input"), count_at(frame, "output")});
  } else if (ev == "tool") {
    out.kind = FrameKind::Output;
    out.events = tool_frame_events(frame);
  } else if (ev == "turn") {
    out.kind = FrameKind::TurnEnd;
    out.events.emplace_back(ev::Done{turn_status(status ? *status : std::string(), stop), std::nullopt,
                                     optional_text(frame, "error"), agent_id_});
  } else if (ev == "fatal") {
    out.kind = FrameKind::Fatal;
    const auto* message = text_at(frame, "message");
    out.events.emplace_back(ev::Done{stop.stop_requested ? doc::DoneStatus::Interrupted : doc::DoneStatus::Errored,
                                     std::nullopt, message ? *message : std::string("cursor shim failed"),
                                     agent_id_});
  } else {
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
