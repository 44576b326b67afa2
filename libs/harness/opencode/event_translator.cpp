/*
 * Rewrites one event of the newer route set into zero or more events of the older vocabulary, each
 * an object with a type and properties. dispatch_event reads the type, data and session id, picks
 * a branch by type, and the helpers above it build the output. Two tables owned by the caller
 * carry what later events are not read for: the tool name from a call's input start to its end,
 * and a session's model from step start to step end. Events must therefore be fed in stream order
 * with the same tables.
 */
#include "harness/opencode/event_translator.hpp"

#include <functional>
#include <optional>

#include "base/json/members.hpp"
#include "harness/opencode/questions.hpp"

namespace tessarin::harness::opencode {

namespace {

const json::Value null_value;

// A copy of data.key whatever its type (a present null stays null); only an
// absent member gives the fallback.
json::Value member_or(const json::Value& data, std::string_view key, json::Value fallback) {
  if (const auto* found = data.find(key)) return *found;
  return fallback;
}

// The value at "/a/b" of nested objects, or null when any step is missing.
const json::Value& at_path(const json::Value& value, std::string_view first, std::string_view second) {
  // The result refers into the value passed in, or to null_value, so the caller must keep that
  // value alive while using it.
  const auto* outer = value.find(first);
  if (!outer) return null_value;
  const auto* inner = outer->find(second);
  return inner ? *inner : null_value;
}

json::Value event(std::string type, json::Object properties) {
  json::Object out;
  out.set("type", std::move(type));
  out.set("properties", std::move(properties));
  return out;
}

json::Value session_only(std::string type, const std::string& sid) {
  json::Object properties;
  properties.set("sessionID", sid);
  return event(std::move(type), std::move(properties));
}

// A call is identified by session, message and call id together, so equal call ids in two messages
// stay apart. A missing member becomes an empty string and the key is still built.
ToolPartKey tool_key(const json::Value& data) {
  return {json::string_member_or_empty(data, "sessionID"), json::string_member_or_empty(data, "assistantMessageID"), json::string_member_or_empty(data, "id")};
}

// Ids s1, m1 and c1 give "s1:m1:c1". Every state of a call yields the same id, so its updates land
// on one part.
std::string tool_part_id(const ToolPartKey& key) { return key.session_id + ":" + key.message_id + ":" + key.id; }

// Takes the kinds "text" and "reasoning". The id letter must match the one the delta branch of
// dispatch_event uses, or deltas would name a part that was never announced.
json::Value text_part_event(const json::Value& data, std::string_view kind, json::Value text) {
  json::Object part;
  part.set("sessionID", member_or(data, "sessionID", nullptr));
  part.set("id", text_part_id(data, kind == "text" ? 't' : 'r'));
  part.set("messageID", member_or(data, "assistantMessageID", nullptr));
  part.set("type", std::string(kind));
  part.set("text", std::move(text));
  json::Object properties;
  properties.set("part", std::move(part));
  return event("message.part.updated", std::move(properties));
}

json::Value tool_part_event(const json::Value& data, const ToolPartKey& key, std::string tool, json::Object state) {
  const auto id = tool_part_id(key);
  json::Object part;
  part.set("sessionID", member_or(data, "sessionID", nullptr));
  part.set("messageID", member_or(data, "assistantMessageID", nullptr));
  part.set("id", id);
  part.set("callID", id);
  part.set("type", "tool");
  part.set("tool", std::move(tool));
  part.set("state", std::move(state));
  json::Object properties;
  properties.set("part", std::move(part));
  return event("message.part.updated", std::move(properties));
}

// An error with a type but no message uses the type for both: {"type": "overloaded"} gives the
// name and the message "overloaded". If error is absent or not an object, both are empty and the
// event is still built.
json::Value session_error_event(const json::Value& data, std::string type = "session.error") {
  std::string name;
  std::string message;
  if (const auto* error = data.find("error"); error && error->is_object()) {
    name = json::string_member_or_empty(*error, "type");
    message = json::string_member_or_empty(*error, "message");
    if (message.empty()) message = name;
  }
  json::Object detail;
  detail.set("message", std::move(message));
  json::Object error;
  error.set("name", std::move(name));
  error.set("data", std::move(detail));
  json::Object properties;
  properties.set("sessionID", member_or(data, "sessionID", nullptr));
  properties.set("error", std::move(error));
  return event(std::move(type), std::move(properties));
}

std::string content_text(const json::Value& data) {
  std::string out;
  const auto* content = data.find("content");
  if (!content || !content->is_array()) return out;
  bool first = true;
  for (const auto& item : content->as_array()) {
    const auto* text = item.find("text");
    if (!text || !text->is_string()) continue;
    // The flag, not an empty out, decides on the separator, so an empty first text still counts as
    // a line: "" and "b" give "\nb". Items without a string text add no line.
    if (!first) out += "\n";
    out += text->as_string();
    first = false;
  }
  return out;
}

// Accepts the error as a plain string or as an object with a message; anything else gives an empty
// text.
std::string tool_error_text(const json::Value& data) {
  const auto* error = data.find("error");
  if (!error) return {};
  if (error->is_string()) return error->as_string();
  return json::string_member_or_empty(*error, "message");
}

// Prefers a non-empty error message, then the error's type, then a fixed text, so a retry without
// error details still has a message.
std::string retry_message(const json::Value& data) {
  const auto& message = at_path(data, "error", "message");
  if (message.is_string() && !message.as_string().empty()) return message.as_string();
  const auto& type = at_path(data, "error", "type");
  if (type.is_string()) return type.as_string();
  return "provider retry";
}

// Provider and model id count only as a pair; with either one empty there is no model, and the
// caller keeps the one it had.
std::optional<std::pair<std::string, std::string>> step_model(const json::Value& data) {
  const auto* model = data.find("model");
  if (!model || !model->is_object()) return std::nullopt;
  auto provider = json::string_member_or_empty(*model, "providerID");
  auto id = json::string_member_or_empty(*model, "id");
  if (provider.empty() || id.empty()) return std::nullopt;
  return std::pair{std::move(provider), std::move(id)};
}

// For the events that end a call: hands over the name and removes the entry, which keeps the table
// down to calls in flight. An unknown call gives an empty name.
std::string take_tool_name(ToolNameTable& tools, const ToolPartKey& key) {
  auto found = tools.find(key);
  if (found == tools.end()) return {};
  auto name = std::move(found->second);
  tools.erase(found);
  return name;
}

// For the events in the middle of a call: the entry stays, because the closing event needs the
// name too.
std::string tool_name(const ToolNameTable& tools, const ToolPartKey& key) {
  auto found = tools.find(key);
  return found == tools.end() ? std::string() : found->second;
}

json::Object state_of(std::string_view status) {
  json::Object state;
  state.set("status", std::string(status));
  return state;
}

}  // namespace

// Folds the three ids in one after another, each step mixing in the seed so far, so the same ids
// in another order normally hash differently.
std::size_t ToolPartKeyHash::operator()(const ToolPartKey& key) const noexcept {
  const std::hash<std::string> h;
  std::size_t seed = h(key.session_id);
  seed ^= h(key.message_id) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  seed ^= h(key.id) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  return seed;
}

// Message m1 with ordinal 2 gives "m1:t2" for text and "m1:r2" for reasoning, so the two kinds
// never share an id. An ordinal that is absent or not an unsigned integer counts as 0.
std::string text_part_id(const json::Value& data, char letter) {
  std::uint64_t ordinal = 0;
  if (const auto* found = data.find("ordinal"); found && found->kind() == json::Kind::UInt) ordinal = found->as_uint();
  return json::string_member_or_empty(data, "assistantMessageID") + ":" + letter + std::to_string(ordinal);
}

// Returns the translated events in the order they must be sent. An unknown type, or data without a
// session id, gives an empty list.
std::vector<json::Value> dispatch_event(json::Value input, ToolNameTable& tools, SessionModelTable& models) {
  std::vector<json::Value> out;
  const auto* type_member = input.find("type");
  const std::string type = type_member && type_member->is_string() ? type_member->as_string() : std::string();
  json::Value data = member_or(input, "data", nullptr);

  // Handled before the session check because the form may sit one level down, where data itself
  // need not carry a session id. Without an inner form, data is taken as the form.
  if (type == "form.created") {
    const json::Value* form = &data;
    if (data.is_object())
      if (const auto* inner = data.find("form")) form = inner;
    return form_question_event(*form);
  }
  if (!data.is_object()) return out;
  const std::string sid = json::string_member_or_empty(data, "sessionID");
  if (sid.empty()) return out;

  // Calls that never got a closing event would otherwise stay in the table for good and count
  // towards the reader's limit. Only this session's entries go; the model entry stays for the next
  // run.
  if (type == "session.execution.succeeded" || type == "session.execution.failed" ||
      type == "session.execution.interrupted")
    std::erase_if(tools, [&](const auto& entry) { return entry.first.session_id == sid; });

  if (type == "session.execution.started") {
    json::Object status;
    status.set("type", "busy");
    json::Object properties;
    properties.set("sessionID", sid);
    properties.set("status", std::move(status));
    out.push_back(event("session.status", std::move(properties)));
  } else if (type == "session.execution.succeeded") {
    out.push_back(session_only("session.idle", sid));
  } else if (type == "session.execution.failed") {
    // The error goes out ahead of the idle event, so the failure is known before the session is
    // reported idle.
    out.push_back(session_error_event(data));
    out.push_back(session_only("session.idle", sid));
  } else if (type == "session.execution.interrupted") {
    out.push_back(session_only("session.interrupted", sid));
  } else if (type == "session.status") {
    out.push_back(event("session.status", data.as_object()));
  } else if (type == "session.retry.scheduled") {
    json::Object status;
    status.set("type", "retry");
    status.set("attempt", member_or(data, "attempt", nullptr));
    status.set("next", member_or(data, "at", nullptr));
    status.set("message", retry_message(data));
    json::Object properties;
    properties.set("sessionID", sid);
    properties.set("status", std::move(status));
    out.push_back(event("session.status", std::move(properties)));
  } else if (type == "session.text.started" || type == "session.text.ended") {
    // Start and end share one shape: a start without text opens the part empty, and the end
    // carries the text given with it.
    out.push_back(text_part_event(data, "text", member_or(data, "text", "")));
  } else if (type == "session.reasoning.started" || type == "session.reasoning.ended") {
    out.push_back(text_part_event(data, "reasoning", member_or(data, "text", "")));
  } else if (type == "session.text.delta" || type == "session.reasoning.delta") {
    json::Object properties;
    properties.set("sessionID", sid);
    properties.set("messageID", member_or(data, "assistantMessageID", nullptr));
    properties.set("partID", text_part_id(data, type == "session.text.delta" ? 't' : 'r'));
    properties.set("field", "text");
    properties.set("delta", member_or(data, "delta", ""));
    out.push_back(event("message.part.delta", std::move(properties)));
  } else if (type == "session.tool.input.started") {
    const auto key = tool_key(data);
    auto name = json::string_member_or_empty(data, "name");
    // A repeated start for the same call replaces the name instead of adding an entry. The name is
    // copied here because the next line moves it away.
    tools.insert_or_assign(key, name);
    out.push_back(tool_part_event(data, key, std::move(name), state_of("pending")));
  } else if (type == "session.tool.called") {
    const auto key = tool_key(data);
    auto state = state_of("running");
    state.set("input", member_or(data, "input", json::Object{}));
    // The name comes from the table, so a call whose input start was not seen is reported with an
    // empty tool name.
    out.push_back(tool_part_event(data, key, tool_name(tools, key), std::move(state)));
  } else if (type == "session.tool.progress") {
    const auto key = tool_key(data);
    auto state = state_of("running");
    state.set("metadata", member_or(data, "metadata", nullptr));
    out.push_back(tool_part_event(data, key, tool_name(tools, key), std::move(state)));
  } else if (type == "session.tool.success") {
    const auto key = tool_key(data);
    auto state = state_of("completed");
    state.set("output", content_text(data));
    out.push_back(tool_part_event(data, key, take_tool_name(tools, key), std::move(state)));
  } else if (type == "session.tool.failed" || type == "session.tool.error") {
    const auto key = tool_key(data);
    auto state = state_of("error");
    state.set("error", tool_error_text(data));
    out.push_back(tool_part_event(data, key, take_tool_name(tools, key), std::move(state)));
  } else if (type == "session.step.started") {
    // A step that names no usable model leaves the session's earlier one in force.
    if (auto model = step_model(data)) models.insert_or_assign(sid, std::move(*model));
    json::Object info;
    info.set("sessionID", sid);
    info.set("id", member_or(data, "assistantMessageID", nullptr));
    info.set("role", "assistant");
    json::Object properties;
    properties.set("info", std::move(info));
    out.push_back(event("message.updated", std::move(properties)));
  } else if (type == "session.step.ended") {
    const auto* tokens = data.find("tokens");
    if (tokens && tokens->is_object()) {
      json::Object info;
      info.set("sessionID", sid);
      // Usage goes out under this fixed id, not the id of the assistant message. A step end
      // without a tokens object sends nothing.
      info.set("id", "usage");
      info.set("role", "assistant");
      info.set("tokens", *tokens);
      if (auto found = models.find(sid); found != models.end()) {
        info.set("providerID", found->second.first);
        info.set("modelID", found->second.second);
      }
      json::Object properties;
      properties.set("info", std::move(info));
      out.push_back(event("message.updated", std::move(properties)));
    }
  } else if (type == "session.step.failed") {
    // An aborted step is dropped. Any other failed step becomes a warning with no idle event,
    // since the end of the run is reported by the execution events.
    const auto& error_type = at_path(data, "error", "type");
    if (!(error_type.is_string() && error_type.as_string() == "aborted"))
      out.push_back(session_error_event(data, "session.warning"));
  } else if (type == "session.created") {
    json::Object info;
    info.set("id", sid);
    info.set("parentID", member_or(data, "parentID", nullptr));
    // The slug stands in only when title is absent; a title that is present but null stays null.
    info.set("title", data.find("title") ? *data.find("title") : member_or(data, "slug", nullptr));
    json::Object properties;
    properties.set("info", std::move(info));
    out.push_back(event("session.created", std::move(properties)));
  } else if (type == "permission.asked") {
    // A request without a string id is dropped, as an answer would have nothing to refer to.
    if (const auto* id = data.find("id"); id && id->is_string())
      out.push_back(event("permission.asked", data.as_object()));
  }
  return out;
}

}  // namespace tessarin::harness::opencode
