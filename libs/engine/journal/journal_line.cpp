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

}  // namespace

std::string journal_line_text(const JournalLine& line) {
  auto text = json::write(line);
  text += '\n';
  return text;
}

Result<JournalLine> read_journal_line(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  if (depth_of(*value) > max_line_depth) return fail("recursion limit exceeded");
  auto line = json::read_parsed<JournalLine>(std::move(*value));
  if (!line) return line;
  // The inner events of subagent events are kept as parsed values: read each
  // level with the text's own checks, so a line reads as one record would.
  const doc::AgentEvent* level = &line->event;
  doc::AgentEvent inner;
  while (const auto* sub = std::get_if<doc::event::Subagent>(level)) {
    auto next = json::read_parsed<doc::AgentEvent>(sub->event);
    if (!next) return fail(std::move(next.error()));
    inner = std::move(*next);
    level = &inner;
  }
  return line;
}

}  // namespace tessarin::engine::journal
