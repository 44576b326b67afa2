#include "engine/journal/journal_line.hpp"

#include <algorithm>

#include "base/json/codec.hpp"

namespace tessarin::engine::journal {

namespace {

// Arrays and objects a line may nest, its own object the first level.
constexpr std::size_t max_line_depth = 127;

std::size_t depth_of(const json::Value& value) {
  std::size_t deepest = 0;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  if (value.is_object()) {
    for (const auto& member : value.as_object().entries) deepest = std::max(deepest, depth_of(member.value));
    return deepest + 1;
  }
  return 0;
}

// The record keeps a subagent's inner event as the JSON value it was given.
// The journal's form reads and writes inner events by the event rules, as
// if the record nested itself: each level is read (with the text's checks
// when `parsed`) and put back in its written form, innermost first, so
// unknown members are gone and defaults are filled in at every depth.
Result<doc::AgentEvent> settle_inner(doc::AgentEvent event, bool parsed) {
  auto* sub = std::get_if<doc::event::Subagent>(&event);
  if (!sub) return event;
  auto inner = parsed ? json::read_parsed<doc::AgentEvent>(std::move(sub->event))
                      : json::read<doc::AgentEvent>(std::move(sub->event));
  if (!inner) return fail(std::move(inner.error()));
  auto settled = settle_inner(std::move(*inner), parsed);
  if (!settled) return settled;
  sub->event = json::to_value(*settled);
  return event;
}

}  // namespace

std::string journal_line_text(const JournalLine& line) {
  std::string text;
  if (std::holds_alternative<doc::event::Subagent>(line.event)) {
    // An inner event built from anything but an event is written as given;
    // the reader then skips the line.
    if (auto settled = settle_inner(line.event, false)) text = json::write(JournalLine{line.seq, std::move(*settled)});
  }
  if (text.empty()) text = json::write(line);
  text += '\n';
  return text;
}

Result<JournalLine> read_journal_line(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  if (depth_of(*value) > max_line_depth) return fail("recursion limit exceeded");
  auto line = json::read_parsed<JournalLine>(std::move(*value));
  if (!line) return line;
  auto event = settle_inner(std::move(line->event), true);
  if (!event) return fail(std::move(event.error()));
  line->event = std::move(*event);
  return line;
}

}  // namespace tessarin::engine::journal
