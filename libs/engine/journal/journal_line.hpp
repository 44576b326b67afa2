// `JournalLine`: one line of a chat's run journal, the seq the appender gave
// it and the agent event, written as the compact object {"seq":..,"event":..}
// and a line feed. The event is the `doc::AgentEvent` record in its own JSON
// form (doc/records/agent_event.hpp), with one difference: the record keeps a
// subagent's inner event as whatever JSON value it was given, while a journal
// line reads and writes inner events by the event rules at every depth
// (unknown members dropped, defaults filled in, repeated members refused),
// as if the record nested itself. The two functions below do that; nothing
// else of the form is declared again.
//
// Pure functions on plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::engine::journal {

struct JournalLine {
  std::uint64_t seq = 0;  // from 1 in a journal; 0 only for an event that was not journalled
  doc::AgentEvent event;
  friend bool operator==(const JournalLine&, const JournalLine&) = default;
};
TESSARIN_JSON_RECORD(JournalLine, "JournalLine", (seq, "seq", required), (event, "event", required));

// The line as the appender writes it: compact JSON, "seq" first, then a line
// feed. JSON escaping keeps line feeds out of the text, so the final one is
// the only one. An inner event that does not read as an event (built by hand,
// never by make_subagent) is written as given, and its line reads as
// malformed.
std::string journal_line_text(const JournalLine& line);

// Reads one line's text (without its line feed): white space may surround the
// object, unknown members are ignored, a repeated member, a missing one or
// trailing text is an error, as is any error of the event, inner events of
// subagent events included.
Result<JournalLine> read_journal_line(std::string_view text);

}  // namespace tessarin::engine::journal
