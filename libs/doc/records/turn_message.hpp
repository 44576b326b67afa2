// The assistant message a running turn is building (`TurnMessage`): the
// ordered parts that agent events are folded into as they stream. Text and
// reasoning grow the last part, a tool call and its result meet in one tool
// part found by the call's id, questions become input parts, and subagent
// progress is noted on the tool part that launched the subagent.
//
// Owned by the task that runs the turn; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>

#include "doc/records/agent_event.hpp"
#include "doc/records/message_part.hpp"

namespace tessarin::doc {

struct TurnMessage {
  std::vector<MessagePart> parts;
  // Which write of the part writer holds these parts in the document (0:
  // none known), while only text and reasoning deltas have been folded in
  // since: then the next write needs to look only at the last written part's
  // new end, not compare every part's whole text again. Any other event
  // clears it, and so must any edit of `parts` made other than through
  // apply_event, but for adding parts at the end.
  std::uint64_t written_serial = 0;

  // Folds one event into the parts; never fails.
  void apply_event(const AgentEvent& event);
};

}  // namespace tessarin::doc
