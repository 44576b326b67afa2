/*
 * Reads, wraps and unwraps agent events, following nested subagent events through their JSON so
 * that one unreadable level fails the whole read.
 */
#include "doc/records/agent_event.hpp"

#include "base/json/codec.hpp"

namespace tessarin::doc {

Result<AgentEvent> read_agent_event(const json::Value& value) {
  auto event = json::read<AgentEvent>(value);
  if (!event) return event;
  // Subagent events nest: every level must read, as if the whole were one record.
  const AgentEvent* level = &*event;
  AgentEvent inner;
  while (const auto* sub = std::get_if<event::Subagent>(level)) {
    // From the second level on, `sub` points into `inner`, so the next event is read before
    // `inner` is overwritten.
    auto next = json::read<AgentEvent>(sub->event);
    if (!next) return fail(std::move(next.error()));
    inner = std::move(*next);
    level = &inner;
  }
  return event;
}

AgentEvent make_subagent(std::string parent_tool_use_id, const AgentEvent& inner) {
  return event::Subagent{std::move(parent_tool_use_id), json::to_value(inner)};
}

Result<AgentEvent> subagent_inner(const event::Subagent& subagent) { return read_agent_event(subagent.event); }

}  // namespace tessarin::doc
