/*
 * Turns stored transcript entries into the flatter messages that the tools return. render_messages
 * renders each entry with render_one, which shortens tool calls to one line through tool_summary,
 * and folds an entry that continues an earlier one into it. latest_pending_input then searches
 * that list, and to_value writes a message as JSON. The functions work on their arguments alone
 * and share no state. Entries must come in transcript order, because a continuation is matched
 * only against messages already produced.
 */
#include "mcp/transcript/render.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"

namespace tessarin::mcp {

namespace {

// Limits in characters, not bytes; the ellipsis that truncate_chars adds comes on top.
constexpr std::size_t command_chars = 160;
constexpr std::size_t output_chars = 200;
// Milliseconds of 0000-01-01T00:00:00Z and of the first instant after 9999.
constexpr std::int64_t first_ms = -62'167'219'200'000;
constexpr std::int64_t past_last_ms = 253'402'300'800'000;

// Puts a blank line between pieces and ignores empty ones, so no separator is left at either end:
// "a", "" and "b" give "a", a blank line, "b".
void join_into(std::string& into, std::string_view piece) {
  if (piece.empty()) return;
  if (!into.empty()) into += "\n\n";
  into += piece;
}

// Visitor with one overload for each kind of call and no catch-all, so a kind added to the variant
// must get its own overload here before tool_summary compiles.
struct CallSummary {
  std::string operator()(const doc::tool::Exec& call) const {
    return "exec: " + truncate_chars(call.command, command_chars);
  }
  std::string operator()(const doc::tool::ReadFile& call) const { return "read: " + call.path; }
  std::string operator()(const doc::tool::WriteFile& call) const { return "write: " + call.path; }
  std::string operator()(const doc::tool::EditFile& call) const { return "edit: " + call.path; }
  std::string operator()(const doc::tool::ApplyPatch& call) const {
    return call.path ? "patch: " + *call.path : "patch";
  }
  std::string operator()(const doc::tool::Search& call) const {
    return call.path ? fmt::format("search: {} in {}", call.pattern, *call.path) : "search: " + call.pattern;
  }
  std::string operator()(const doc::tool::Glob& call) const { return "glob: " + call.pattern; }
  std::string operator()(const doc::tool::WebFetch& call) const { return "fetch: " + call.url; }
  std::string operator()(const doc::tool::WebSearch& call) const { return "web search: " + call.query; }
  std::string operator()(const doc::tool::Todo& call) const {
    std::size_t done = 0;
    for (const auto& item : call.items) done += item.done ? 1 : 0;
    return fmt::format("todo: {}/{} done", done, call.items.size());
  }
  std::string operator()(const doc::tool::Mcp& call) const { return fmt::format("mcp: {}/{}", call.server, call.tool); }
  std::string operator()(const doc::tool::Unknown& call) const { return call.name; }
};

json::Value pending_input(const doc::part::Input& input) {
  json::Object pending;
  pending.set("requestId", input.request_id);
  pending.set("questions", json::to_value(input.questions));
  return pending;
}

// `include_tools` hides only tool calls: images, visuals and pages are still listed among the
// tools. Errors and unresolved questions are kept whatever the flags.
TranscriptMessage render_one(const doc::SessionMessageEntry& message, bool include_reasoning, bool include_tools) {
  TranscriptMessage out;
  out.id = message.id;
  out.role = message.role;
  out.created_at = message.created_at;
  out.created_at_iso = created_at_iso(message.created_at);
  out.device_id = message.device_id;
  out.status = message.status;
  std::string reasoning;
  bool has_reasoning = false;
  for (const auto& part : message.parts) {
    if (auto* p = std::get_if<doc::part::Text>(&part)) {
      // Trimming only decides whether the part is blank; the text is joined with its own
      // whitespace intact.
      if (!text::trim(p->text).empty()) join_into(out.text, p->text);
    } else if (auto* p = std::get_if<doc::part::Reasoning>(&part)) {
      if (include_reasoning && !text::trim(p->text).empty()) {
        join_into(reasoning, p->text);
        has_reasoning = true;
      }
    } else if (auto* p = std::get_if<doc::part::Image>(&part)) {
      out.tools.push_back("image: " + p->name);
    } else if (auto* p = std::get_if<doc::part::Visual>(&part)) {
      out.tools.push_back("visual: " + p->title);
    } else if (auto* p = std::get_if<doc::part::HtmlPage>(&part)) {
      out.tools.push_back("page: " + p->title);
    } else if (auto* p = std::get_if<doc::part::Tool>(&part)) {
      if (include_tools) out.tools.push_back(tool_summary(*p));
    } else if (auto* p = std::get_if<doc::part::Input>(&part)) {
      // A later unresolved question in the same entry replaces an earlier one.
      if (!p->resolved) out.pending_input = pending_input(*p);
    } else if (auto* p = std::get_if<doc::part::Error>(&part)) {
      out.errors.push_back(p->message);
    }
  }
  // Left unset when nothing was collected, so that to_value omits the key instead of writing an
  // empty string.
  if (has_reasoning) out.reasoning = std::move(reasoning);
  return out;
}

// The target keeps its id, role, creation time and device. Text and reasoning are joined, tools
// and errors appended in order, while a pending question or status from the continuation replaces
// the target's; if the continuation has none, the earlier value stays.
void fold_into(TranscriptMessage& target, TranscriptMessage&& more) {
  join_into(target.text, more.text);
  if (more.reasoning) {
    if (target.reasoning) join_into(*target.reasoning, *more.reasoning);
    else target.reasoning = std::move(more.reasoning);
  }
  for (auto& tool : more.tools) target.tools.push_back(std::move(tool));
  for (auto& error : more.errors) target.errors.push_back(std::move(error));
  if (more.pending_input) target.pending_input = std::move(more.pending_input);
  if (more.status) target.status = more.status;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t count) {
  std::string_view head = text::first_chars(text, count);
  // Equal sizes mean nothing was cut, so no ellipsis is added: "hello" with a count of 5 stays
  // whole, with 3 it becomes "hel" and the ellipsis.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\xE2\x80\xA6";
}

std::string created_at_iso(std::int64_t ms) {
  // Times outside the years 0000 to 9999 give an empty string. This test also keeps the negation
  // below from overflowing on the smallest integer.
  if (ms < first_ms || ms >= past_last_ms) return "";
  // Rounds down to the whole second on both sides of zero, where plain division would round
  // negative values up: 1999 becomes 1000, -1 becomes -1000, and -1000 stays.
  const std::int64_t floored = ms >= 0 ? ms / 1000 * 1000 : -((-ms + 999) / 1000) * 1000;
  return format_rfc3339_ms(floored);
}

std::string tool_summary(const doc::part::Tool& tool) {
  std::string summary = std::visit(CallSummary{}, static_cast<const doc::ToolCall::variant&>(tool.call));
  if (tool.output) {
    const std::string_view output = text::trim(*tool.output);
    // Shows the first line only. Trimming beforehand keeps leading blank lines from yielding an
    // empty one, and when there is no newline, find returns npos and substr takes everything.
    if (!output.empty()) summary += " \xE2\x86\x92 " + truncate_chars(output.substr(0, output.find('\n')), output_chars);
  }
  // An error takes precedence, so a failed call that isn't resolved shows "(error)" and not
  // "(running)".
  if (tool.is_error) summary += " (error)";
  else if (!tool.resolved) summary += " (running)";
  return summary;
}

std::vector<TranscriptMessage> render_messages(const std::vector<doc::SessionMessageEntry>& messages,
                                               bool include_reasoning, bool include_tools) {
  std::vector<TranscriptMessage> out;
  for (const auto& message : messages) {
    TranscriptMessage rendered = render_one(message, include_reasoning, include_tools);
    // Points into `out` and is used before the next push_back, which could move the elements. An
    // entry whose target isn't in `out` stays a message of its own.
    TranscriptMessage* target = nullptr;
    if (message.continuation_of)
      for (auto& earlier : out)
        if (earlier.id == *message.continuation_of) {
          target = &earlier;
          break;
        }
    if (target) fold_into(*target, std::move(rendered));
    else out.push_back(std::move(rendered));
  }
  return out;
}

std::optional<json::Value> latest_pending_input(const std::vector<TranscriptMessage>& messages) {
  // Walks from the end, so the newest message with an open question wins.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->pending_input) return it->pending_input;
  return std::nullopt;
}

// Optional fields that are unset and empty lists are left out, but `text` is written even when
// empty, as in a message with only tool calls.
json::Value TranscriptMessage::to_value() const {
  json::Object out;
  out.set("id", id);
  out.set("role", json::to_value(role));
  out.set("createdAt", created_at);
  out.set("createdAtIso", created_at_iso);
  out.set("deviceId", device_id);
  if (status) out.set("status", json::to_value(*status));
  out.set("text", text);
  if (reasoning) out.set("reasoning", *reasoning);
  if (!tools.empty()) out.set("tools", json::to_value(tools));
  if (pending_input) out.set("pendingInput", *pending_input);
  if (!errors.empty()) out.set("errors", json::to_value(errors));
  return out;
}

}  // namespace tessarin::mcp
