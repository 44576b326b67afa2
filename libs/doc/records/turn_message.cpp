/*
 * Turns each agent event into a change to the list of parts, with one std::visit picking the
 * branch by the event's type. Events that carry an id find their part by scanning the list, while
 * text, reasoning and error parts get ids made from the list's length. These branches append,
 * change in place or clear the whole list, so ids made between two clears differ from one another.
 */
#include "doc/records/turn_message.hpp"

#include <string>

namespace tessarin::doc {

namespace {

// The number is the part's index: with two parts held, a new text part becomes "t2".
std::string numbered(char prefix, std::size_t n) { return prefix + std::to_string(n); }

// Null when the list is empty or ends in another kind of part, so text that follows a tool call
// opens a new part and keeps the order of the stream.
template <class P>
P* last_as(std::vector<MessagePart>& parts) {
  return parts.empty() ? nullptr : std::get_if<P>(&parts.back());
}

void place_by_id(std::vector<MessagePart>& parts, MessagePart made) {
  // May refer into `made`, so it must not be read once `made` has been moved from; both paths end
  // right after the move.
  const std::string& id = part_id(made);
  for (auto& p : parts)
    if (part_id(p) == id) {
      p = std::move(made);
      return;
    }
  parts.push_back(std::move(made));
}

// The status a subagent's own event gives it, if any.
std::optional<SubagentStatus> status_from(const AgentEvent& inner) {
  // New input sets a subagent running again, even one already marked Done or Failed.
  if (std::holds_alternative<event::Steered>(inner) || std::holds_alternative<event::UserMessage>(inner))
    return SubagentStatus::Running;
  // Every status other than Errored counts as Done.
  if (const auto* done = std::get_if<event::Done>(&inner))
    return done->status == DoneStatus::Errored ? SubagentStatus::Failed : SubagentStatus::Done;
  return std::nullopt;
}

}  // namespace

void TurnMessage::apply_event(const AgentEvent& ev) {
  // A delta only grows the last part or adds one.
  if (!std::holds_alternative<event::TextDelta>(ev) && !std::holds_alternative<event::ReasoningDelta>(ev))
    written_serial = 0;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::SessionStarted> || std::is_same_v<E, event::Steered>) {
          parts.clear();
        } else if constexpr (std::is_same_v<E, event::TextDelta>) {
          if (auto* text = last_as<part::Text>(parts)) text->text += e.text;
          else parts.push_back(part::Text{numbered('t', parts.size()), e.text});
        } else if constexpr (std::is_same_v<E, event::ReasoningDelta>) {
          // Otherwise an empty delta after another kind of part would open an empty reasoning
          // part.
          if (e.text.empty()) return;
          if (auto* r = last_as<part::Reasoning>(parts)) r->text += e.text;
          else parts.push_back(part::Reasoning{numbered('r', parts.size()), e.text});
        } else if constexpr (std::is_same_v<E, event::GeneratedImage>) {
          place_by_id(parts, part::Image{e.id, e.path, e.name, e.mime_type});
        } else if constexpr (std::is_same_v<E, event::Visual>) {
          place_by_id(parts, part::Visual{e.id, e.path, e.title});
        } else if constexpr (std::is_same_v<E, event::HtmlPage>) {
          place_by_id(parts, part::HtmlPage{e.id, e.path, e.title});
        } else if constexpr (std::is_same_v<E, event::ToolCall>) {
          for (auto& p : parts)
            if (auto* tool = std::get_if<part::Tool>(&p); tool && tool->id == e.id) {
              // A repeated call replaces only the call; any result or subagent status already on
              // the part stays.
              tool->call = e.call;
              return;
            }
          part::Tool tool;
          tool.id = e.id;
          tool.call = e.call;
          parts.push_back(std::move(tool));
        } else if constexpr (std::is_same_v<E, event::ToolResult>) {
          // A result whose id matches no tool part changes nothing.
          for (auto& p : parts)
            if (auto* tool = std::get_if<part::Tool>(&p); tool && tool->id == e.id) {
              tool->is_error = e.is_error;
              tool->resolved = true;
              // Output and diff held from before are dropped, and of the new diff only its stat is
              // kept. Without a diff the stats go too, so a second result leaves none from the
              // first.
              tool->output.reset();
              tool->output_bytes.reset();
              tool->diff.reset();
              if (e.diff) tool->diff_stats = std::vector<ToolDiffStat>{diff_stat_from_diff(*e.diff)};
              else tool->diff_stats.reset();
            }
        } else if constexpr (std::is_same_v<E, event::Error>) {
          parts.push_back(part::Error{numbered('e', parts.size()), e.message});
        } else if constexpr (std::is_same_v<E, event::Done>) {
          if (e.error) parts.push_back(part::Error{numbered('e', parts.size()), *e.error});
        } else if constexpr (std::is_same_v<E, event::InputRequested>) {
          // A repeated request finds this id and leaves the existing part alone, with its resolved
          // flag.
          std::string id = "in-" + e.request_id;
          for (const auto& p : parts)
            if (part_id(p) == id) return;
          parts.push_back(part::Input{std::move(id), e.request_id, e.questions, false});
        } else if constexpr (std::is_same_v<E, event::InputResolved>) {
          for (auto& p : parts)
            if (auto* input = std::get_if<part::Input>(&p); input && input->request_id == e.request_id)
              input->resolved = true;
        } else if constexpr (std::is_same_v<E, event::Subagent>) {
          std::optional<SubagentStatus> given;
          if (auto inner = subagent_inner(e)) given = status_from(*inner);
          for (auto& p : parts) {
            auto* tool = std::get_if<part::Tool>(&p);
            if (!tool || tool->id != e.parent_tool_use_id || !is_subagent(tool->call)) continue;
            // An event that gives no status marks the tool Running only if it had no status or was
            // Running, so late progress cannot reopen a Done or Failed subagent.
            if (given) tool->subagent_status = given;
            else if (!tool->subagent_status || *tool->subagent_status == SubagentStatus::Running)
              tool->subagent_status = SubagentStatus::Running;
          }
        }
        // Completed messages, usage, commands, limits and user messages leave the parts alone.
      },
      ev);
}

}  // namespace tessarin::doc
