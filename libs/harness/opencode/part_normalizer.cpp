/*
 * Turns the JSON parts of OpenCode's messages into the engine's agent events. A text part arrives
 * as snapshots of its whole text and as deltas; both advance one byte count per part id in
 * `PartDecoder`, so that text is not sent twice. Text whose message role is still unknown waits in
 * `pending_parts`, so the role has to be in `message_roles` before `flush_pending_parts` is called
 * for that message. Tool parts need no role. Subagent launches of the root session are paired with
 * child sessions through `SubagentRegistry`, whichever side shows up first.
 */
#include "harness/opencode/part_normalizer.hpp"

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/cursor/tool_input.hpp"

namespace tessarin::harness::opencode {

namespace ev = doc::event;
namespace tool = doc::tool;

namespace {

const std::string empty_text;

// UTF-8 bytes after the first of a character have the form 10xxxxxx: "é" is C3 A9, and A9 & C0 is
// 80.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::vector<doc::TodoItem> todo_items(const json::Value& todos) {
  std::vector<doc::TodoItem> items;
  for (const auto& element : todos.as_array()) {
    std::uint8_t code = 0;
    const auto& status = json::string_member_or_empty(element, "status");
    if (status == "in_progress") code = 1;
    else if (status == "completed") code = 2;
    items.push_back(new_todo_item(json::string_member_or_empty(element, "content"), code));
  }
  return items;
}

doc::AgentEvent text_event(const std::string& kind, std::string text) {
  if (kind == "reasoning") return ev::ReasoningDelta{std::move(text)};
  return ev::TextDelta{std::move(text)};
}

// The first copy held for an id stays and later ones are dropped, so that a flush replays a part
// once.
void hold_back(PartDecoder& decoder, const json::Value& part, const std::string& id) {
  for (const auto& held : decoder.pending_parts)
    if (json::string_member_or_empty(held, "id") == id) return;
  decoder.pending_parts.push_back(part);
}

// Sends only what lies past the bytes already emitted: with 5 emitted, "Hello world" yields "
// world" and the count becomes 11. The kind stored when the part was first seen wins over `type`.
std::vector<doc::AgentEvent> text_delta(PartDecoder& decoder, const json::Value& part, const std::string& id,
                                        const std::string& type) {
  auto& record = decoder.parts.try_emplace(id, PartRecord{type}).first->second;
  const auto& text = json::string_member_or_empty(part, "text");
  const std::size_t e = record.emitted;
  if (text.size() == e) return {};
  // A text shorter than the count, or one where the count falls inside a character, does not
  // continue what was sent, so nothing goes out and the count stays. Equal sizes have returned
  // already and the length test runs first, so text[e] is in range.
  if (e != 0 && (e > text.size() || is_continuation(static_cast<unsigned char>(text[e])))) return {};
  record.emitted = text.size();
  std::vector<doc::AgentEvent> out;
  out.push_back(text_event(record.kind, text.substr(e)));
  return out;
}

// Gives at most one call and one result for each part id, however many snapshots arrive. A part
// first seen as completed gives both at once, the call first.
std::vector<doc::AgentEvent> tool_part(PartDecoder& decoder, const json::Value& part, const std::string& id,
                                       bool root, SubagentRegistry* registry) {
  const auto& tool_name = json::string_member_or_empty(part, "tool");
  const auto& state = json::member_or_null(part, "state");
  const auto* status_value = state.find("status");
  const std::string status = status_value && status_value->is_string() ? status_value->as_string() : "";
  const json::Value input = json::member_or_null(state, "input");
  const bool subagent = tool_name == "task" || tool_name == "subagent";
  std::string event_id = id;
  // A subagent launched from the root session keeps the part's id, which is also the id its child
  // session is linked under. Other tools use the call id when there is one.
  if (!(root && subagent)) {
    const auto& call_id = json::string_member_or_empty(part, "callID");
    if (!call_id.empty()) event_id = call_id;
  }
  auto& record = decoder.parts.try_emplace(id, PartRecord{"tool"}).first->second;
  std::vector<doc::AgentEvent> out;
  if (!record.announced) {
    // The call is sent once and cannot be amended, so a part that has not started waits until its
    // input is filled in; from "running" on it goes out even without input.
    const bool has_input = input.is_object() && !input.as_object().empty();
    if (has_input || status == "running" || status == "completed" || status == "error") {
      record.announced = true;
      out.push_back(ev::ToolCall{event_id, tool_call_for(tool_name, input, subagent)});
      if (root && subagent && registry) register_subagent_launch(*registry, part, event_id, input);
    }
  }
  if (record.announced && !record.finished && (status == "completed" || status == "error")) {
    record.finished = true;
    auto output = tool_output(state);
    if (output) output = clip_output(std::move(*output));
    out.push_back(ev::ToolResult{event_id, status == "error", std::move(output), std::nullopt});
  }
  return out;
}

}  // namespace

// The first key present decides, even if its value is unusable: {"filePath":"","path":"a"} gives
// nothing, not "a".
std::optional<std::string> first_string(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (auto key : keys) {
    const auto* v = object.find(key);
    if (!v) continue;
    if (v->is_string() && !v->as_string().empty()) return v->as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

// "error" is read only when "output" is absent. Unlike in `first_string`, an empty string is a
// result here.
std::optional<std::string> tool_output(const json::Value& state) {
  if (!state.is_object()) return std::nullopt;
  const auto* v = state.find("output");
  if (!v) v = state.find("error");
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The cut moves back to a character boundary so the text stays valid UTF-8. The mark is added
// after the cut, so the result can exceed the limit by its three bytes.
std::string clip_output(std::string text) {
  if (text.size() <= tool_output_limit) return text;
  text.resize(text::previous_char_boundary(text, tool_output_limit));
  text += "…";
  return text;
}

// Known names are matched before `subagent` is looked at. A missing argument becomes an empty
// string or no value, so a call is still reported when its input is incomplete.
doc::ToolCall tool_call_for(std::string_view name, const json::Value& input, bool subagent) {
  auto path = [&] { return first_string(input, {"filePath", "file_path", "path"}); };
  if (name == "bash") return tool::Exec{first_string(input, {"command"}).value_or("")};
  if (name == "read") return tool::ReadFile{path().value_or("")};
  if (name == "edit")
    return tool::EditFile{path().value_or(""), first_string(input, {"oldString", "old_string"}),
                          first_string(input, {"newString", "new_string"})};
  if (name == "write") return tool::WriteFile{path().value_or(""), first_string(input, {"content"})};
  if (name == "patch") return tool::ApplyPatch{path()};
  if (name == "grep") return tool::Search{first_string(input, {"pattern"}).value_or(""), first_string(input, {"path", "include"})};
  if (name == "glob") return tool::Glob{first_string(input, {"pattern"}).value_or("")};
  if (name == "webfetch") return tool::WebFetch{first_string(input, {"url"}).value_or(""), std::nullopt};
  if (name == "websearch") return tool::WebSearch{first_string(input, {"query"}).value_or("")};
  if (name == "todowrite") {
    const auto* todos = input.find("todos");
    return tool::Todo{todos && todos->is_array() ? todo_items(*todos) : std::vector<doc::TodoItem>{}};
  }
  if (subagent) {
    auto description = first_string(input, {"description"});
    return tool::Unknown{description ? "Agent: " + *description : "Agent",
                         cursor::optional_tool_input(!input.is_null(), input)};
  }
  return tool::Unknown{std::string(name), cursor::optional_tool_input(!input.is_null(), input)};
}

std::vector<doc::AgentEvent> normalize_part(PartDecoder& decoder, const json::Value& part, bool root,
                                            SubagentRegistry* registry) {
  // All decoder state is keyed by part id, so a part without one cannot be followed and is
  // dropped.
  const auto* id_value = part.find("id");
  if (!id_value || !id_value->is_string()) return {};
  const std::string& id = id_value->as_string();
  const std::string& message_id = json::string_member_or_empty(part, "messageID");
  const std::string& type = json::string_member_or_empty(part, "type");
  if (type == "tool") return tool_part(decoder, part, id, root, registry);
  if (type != "text" && type != "reasoning") return {};
  auto role = decoder.message_roles.find(message_id);
  if (role != decoder.message_roles.end() && role->second) return text_delta(decoder, part, id, type);
  if (role == decoder.message_roles.end() || type == "reasoning") {
    hold_back(decoder, part, id);
    return {};
  }
  // A user message's text: reported once, only for a child session.
  if (root) return {};
  const auto& text = json::string_member_or_empty(part, "text");
  if (text::trim(text).empty()) return {};
  // The count serves here as a mark that the message was reported; text added later is not sent.
  // Blank text returned before a record was made, so a later snapshot with content still gets
  // through.
  auto& record = decoder.parts.try_emplace(id, PartRecord{"text"}).first->second;
  if (record.emitted != 0) return {};
  record.emitted = text.size();
  std::vector<doc::AgentEvent> out;
  out.push_back(ev::UserMessage{text});
  return out;
}

// Counting the delta's bytes keeps the next snapshot from repeating them: after "Hel" and "lo" the
// count is 5, and a snapshot "Hello" yields nothing. Deltas are dropped while the role is unknown.
std::vector<doc::AgentEvent> apply_part_delta(PartDecoder& decoder, const json::Value& properties,
                                              const std::string& part_id, std::string_view delta) {
  if (delta.empty()) return {};
  auto role = decoder.message_roles.find(json::string_member_or_empty(properties, "messageID"));
  if (role == decoder.message_roles.end() || !role->second) return {};
  // A part not seen before is taken as plain text; a reasoning part is recognised only if a
  // snapshot has recorded its kind.
  auto& record = decoder.parts.try_emplace(part_id, PartRecord{"text"}).first->second;
  if (record.kind == "tool") return {};
  record.emitted += delta.size();
  std::vector<doc::AgentEvent> out;
  out.push_back(text_event(record.kind, std::string(delta)));
  return out;
}

std::vector<doc::AgentEvent> flush_pending_parts(PartDecoder& decoder, const std::string& message_id, bool root,
                                                 OpenCodeTurnState* turn) {
  // The list is moved out before the replay because `normalize_part` may hold a part again, and
  // appending to the vector being walked would invalidate the loop.
  auto held = std::move(decoder.pending_parts);
  decoder.pending_parts.clear();
  std::vector<doc::AgentEvent> out;
  for (const auto& part : held) {
    if (json::string_member_or_empty(part, "messageID") != message_id) continue;
    auto events = normalize_part(decoder, part, root);
    for (auto& e : events) out.push_back(std::move(e));
  }
  if (root && turn) note_turn_events(*turn, out);
  return out;
}

namespace {

std::string metadata_session(const json::Value& part) {
  const auto& metadata = json::member_or_null(json::member_or_null(part, "state"), "metadata");
  const auto* id = metadata.find("sessionId");
  if (!id) id = metadata.find("sessionID");
  return id && id->is_string() ? id->as_string() : "";
}

void link(SubagentRegistry& registry, const std::string& session, const std::string& tool_id) {
  registry.children.insert_or_assign(session, ChildSession{tool_id, {}, false});
}

}  // namespace

// The pair holds the child session's id, empty when the metadata names none, and whether the
// subagent failed. A part that is still running gives no value.
std::optional<std::pair<std::string, bool>> finished_subagent(const json::Value& part) {
  if (json::string_member_or_empty(part, "type") != "tool") return std::nullopt;
  const auto& tool_name = json::string_member_or_empty(part, "tool");
  if (tool_name != "task" && tool_name != "subagent") return std::nullopt;
  const auto& status = json::string_member_or_empty(json::member_or_null(part, "state"), "status");
  if (status != "completed" && status != "error") return std::nullopt;
  return std::pair{metadata_session(part), status == "error"};
}

// Tries the surest match first: the session the metadata names, then an unmatched session whose
// title starts with the description, then the only unmatched session. Failing these, the launch
// waits for `link_child_session`. A tool id already waiting or linked is ignored, so a repeated
// launch cannot claim a second child.
void register_subagent_launch(SubagentRegistry& registry, const json::Value& part, const std::string& tool_id,
                              const json::Value& input) {
  for (const auto& launch : registry.pending_launches)
    if (launch.tool_id == tool_id) return;
  for (const auto& [id, child] : registry.children)
    if (child.parent_tool_id == tool_id) return;
  const auto session = metadata_session(part);
  if (!session.empty() && !registry.children.contains(session)) {
    registry.unmatched.erase(session);
    link(registry, session, tool_id);
    return;
  }
  const auto& description = json::string_member_or_empty(input, "description");
  // Every title starts with the empty string, so an empty description would match whichever
  // session came first.
  if (!description.empty())
    for (auto it = registry.unmatched.begin(); it != registry.unmatched.end(); ++it)
      if (it->second.starts_with(description)) {
        auto id = it->first;
        registry.unmatched.erase(it);
        link(registry, id, tool_id);
        return;
      }
  // With a single candidate the title need not match; with two or more the choice would be
  // arbitrary, so the launch waits.
  if (registry.unmatched.size() == 1) {
    auto id = registry.unmatched.begin()->first;
    registry.unmatched.clear();
    link(registry, id, tool_id);
    return;
  }
  registry.pending_launches.push_back({tool_id, description});
}

// The other direction: a child session looks for a launch already waiting. The earliest match
// wins, so two launches with the same description get their children in launch order. On false the
// registry is unchanged.
bool link_child_session(SubagentRegistry& registry, const std::string& id, const std::string& title) {
  for (auto it = registry.pending_launches.begin(); it != registry.pending_launches.end(); ++it)
    if (!it->description.empty() && title.starts_with(it->description)) {
      auto tool_id = it->tool_id;
      registry.pending_launches.erase(it);
      link(registry, id, tool_id);
      return true;
    }
  return false;
}

// Events are applied in order, so a call and its result in one batch leave nothing open. A result
// alone does not count as output, and `output_seen` is set only while the turn runs and is not
// cleared here.
void note_turn_events(OpenCodeTurnState& turn, const std::vector<doc::AgentEvent>& events) {
  bool output = false;
  for (const auto& e : events) {
    if (const auto* call = std::get_if<ev::ToolCall>(&e)) {
      turn.open_tool_calls.insert(call->id);
      output = true;
    } else if (const auto* result = std::get_if<ev::ToolResult>(&e)) {
      turn.open_tool_calls.erase(result->id);
    } else if (std::holds_alternative<ev::TextDelta>(e) || std::holds_alternative<ev::ReasoningDelta>(e)) {
      output = true;
    }
  }
  if (turn.running && output) turn.output_seen = true;
}

}  // namespace tessarin::harness::opencode
