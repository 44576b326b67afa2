/*
 * Converts message parts between the typed variant and the flat document record, whose optional
 * keys serve all kinds. from_doc_part dispatches on the kind string and moves strings out of its
 * argument; content it cannot use degrades to a text or error part or an unset field, while the id
 * is kept. to_doc_part goes the other way and fills the keys its kind uses. The two must agree on
 * kind names and keys, since an unknown kind silently reads as text.
 */
#include "doc/records/message_part.hpp"

#include "base/json/codec.hpp"

namespace tessarin::doc {

// There is no default label, so compilers can warn about an enumerator without a case; the return
// after the switch covers values outside the enumeration.
std::string_view message_role_name(MessageRole role) {
  switch (role) {
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::System: return "system";
  }
  return "assistant";
}

std::string_view message_status_name(MessageStatus status) {
  switch (status) {
    case MessageStatus::Streaming: return "streaming";
    case MessageStatus::Complete: return "complete";
    case MessageStatus::Aborted: return "aborted";
  }
  return "complete";
}

// subagent_status_of reads these spellings back from the document, so the two must change
// together.
std::string_view subagent_status_name(SubagentStatus status) {
  switch (status) {
    case SubagentStatus::Running: return "running";
    case SubagentStatus::Done: return "done";
    case SubagentStatus::Failed: return "failed";
  }
  return "running";
}

// Without the explicit return type the lambda would return a copy and the result would dangle. The
// reference is valid only as long as the part.
const std::string& part_id(const MessagePart& part) {
  return std::visit([](const auto& p) -> const std::string& { return p.id; }, part);
}

namespace {

// Moves the string out but leaves the optional engaged, so a field should be taken only once.
std::string or_empty(std::optional<std::string>& s) { return s ? std::move(*s) : std::string(); }

std::optional<SubagentStatus> subagent_status_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  if (*s == "running") return SubagentStatus::Running;
  if (*s == "done") return SubagentStatus::Done;
  if (*s == "failed") return SubagentStatus::Failed;
  return std::nullopt;
}

// Without a readable call the result is an empty text part under the same id, so the part keeps
// its place in the message.
MessagePart tool_from_doc(DocPartJson& p) {
  if (!p.call) return part::Text{std::move(p.id), {}};
  auto call = json::read<ToolCall>(std::move(*p.call));
  if (!call) return part::Text{std::move(p.id), {}};
  part::Tool tool;
  tool.id = std::move(p.id);
  tool.call = std::move(*call);
  tool.is_error = p.is_error.value_or(false);
  // A stored tool part carries its resolved state only by having "isError".
  tool.resolved = p.is_error.has_value();
  tool.output = std::move(p.output);
  tool.output_ref = std::move(p.output_ref);
  tool.output_bytes = p.output_bytes;
  tool.diff_ref = std::move(p.diff_ref);
  tool.subagent_ref = std::move(p.subagent_ref);
  tool.subagent_tail = std::move(p.subagent_tail);
  // An unreadable diff or stats value is left unset; the tool part itself survives.
  if (p.diff)
    if (auto diff = json::read<ToolDiff>(std::move(*p.diff))) tool.diff = std::move(*diff);
  if (p.diff_stats)
    if (auto stats = json::read<std::vector<ToolDiffStat>>(std::move(*p.diff_stats))) tool.diff_stats = std::move(*stats);
  tool.subagent_status = subagent_status_of(p.subagent_status);
  return tool;
}

}  // namespace

MessagePart image_or_error(std::string id, const std::optional<std::string>& path,
                           const std::optional<std::string>& name, const std::optional<std::string>& mime_type) {
  // The media type match is exact, so "image/JPEG" is refused. Whether the path leads to a file is
  // not checked.
  bool usable = path && name && mime_type && !path->empty() && !name->empty() &&
                (*mime_type == "image/png" || *mime_type == "image/jpeg" || *mime_type == "image/gif" ||
                 *mime_type == "image/webp");
  if (!usable) return part::Error{std::move(id), "Generated image unavailable"};
  return part::Image{std::move(id), *path, *name, *mime_type};
}

MessagePart from_doc_part(DocPartJson p) {
  // This reference stays valid through the moves below because p.kind itself is never moved from.
  const std::string& kind = p.kind;
  if (kind == "reasoning") return part::Reasoning{std::move(p.id), or_empty(p.reasoning)};
  if (kind == "image") return image_or_error(std::move(p.id), p.path, p.name, p.mime_type);
  // Visuals and pages keep their title under "name". A missing title becomes empty, but a missing
  // or empty path makes an error part.
  if (kind == "visual") {
    if (!p.path || p.path->empty()) return part::Error{std::move(p.id), "Visual unavailable"};
    return part::Visual{std::move(p.id), std::move(*p.path), or_empty(p.name)};
  }
  if (kind == "html") {
    if (!p.path || p.path->empty()) return part::Error{std::move(p.id), "Page unavailable"};
    return part::HtmlPage{std::move(p.id), std::move(*p.path), or_empty(p.name)};
  }
  if (kind == "tool") return tool_from_doc(p);
  if (kind == "input") {
    part::Input input;
    // Copied before the next line moves p.id away; both ids come from the one stored key.
    input.request_id = p.id;
    input.id = std::move(p.id);
    input.resolved = p.resolved.value_or(false);
    if (p.questions)
      if (auto questions = json::read<std::vector<UserInputQuestion>>(std::move(*p.questions)))
        input.questions = std::move(*questions);
    return input;
  }
  if (kind == "error") return part::Error{std::move(p.id), or_empty(p.message)};
  if (kind == "fork") return part::Fork{std::move(p.id), or_empty(p.source_chat_id), or_empty(p.source_title)};
  if (kind == "switch")
    return part::Switch{std::move(p.id), or_empty(p.from_provider), or_empty(p.to_provider), std::move(p.from_harness),
                        std::move(p.to_harness)};
  // "text" and every kind this engine does not know.
  return part::Text{std::move(p.id), or_empty(p.text)};
}

json::Value questions_to_value(const std::vector<UserInputQuestion>& questions) { return json::to_value(questions); }
json::Value diff_stats_to_value(const std::vector<ToolDiffStat>& stats) { return json::to_value(stats); }

DocPartJson to_doc_part(const MessagePart& part) {
  DocPartJson d;
  d.id = part_id(part);
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, part::Text>) {
          d.kind = "text";
          d.text = p.text;
        } else if constexpr (std::is_same_v<P, part::Reasoning>) {
          d.kind = "reasoning";
          d.reasoning = p.text;
        } else if constexpr (std::is_same_v<P, part::Image>) {
          d.kind = "image";
          d.path = p.path;
          d.name = p.name;
          d.mime_type = p.mime_type;
        } else if constexpr (std::is_same_v<P, part::Visual> || std::is_same_v<P, part::HtmlPage>) {
          // The document tag for a page is "html", unlike the "htmlPage" of the tagged JSON form.
          d.kind = std::is_same_v<P, part::Visual> ? "visual" : "html";
          d.path = p.path;
          d.name = p.title;
        } else if constexpr (std::is_same_v<P, part::Tool>) {
          d.kind = "tool";
          d.call = json::to_value(p.call);
          // On reading, the presence of "isError" marks a call as resolved, so an unresolved part
          // leaves it out. An unresolved part with is_error true therefore comes back with it
          // false.
          if (p.resolved) d.is_error = p.is_error;
          d.output = p.output;
          if (p.diff) d.diff = json::to_value(*p.diff);
          d.output_ref = p.output_ref;
          d.output_bytes = p.output_bytes;
          d.diff_ref = p.diff_ref;
          if (p.diff_stats) d.diff_stats = diff_stats_to_value(*p.diff_stats);
          d.subagent_ref = p.subagent_ref;
          if (p.subagent_status) d.subagent_status = std::string(subagent_status_name(*p.subagent_status));
          d.subagent_tail = p.subagent_tail;
        } else if constexpr (std::is_same_v<P, part::Input>) {
          d.kind = "input";
          // The stored part is known by its request id alone.
          d.id = p.request_id;
          d.questions = questions_to_value(p.questions);
          d.resolved = p.resolved;
        } else if constexpr (std::is_same_v<P, part::Error>) {
          d.kind = "error";
          d.message = p.message;
        } else if constexpr (std::is_same_v<P, part::Fork>) {
          d.kind = "fork";
          d.source_chat_id = p.source_chat_id;
          d.source_title = p.source_title;
        } else if constexpr (std::is_same_v<P, part::Switch>) {
          d.kind = "switch";
          // Provider names are written even when empty; harness names stay absent when unset.
          d.from_provider = p.from;
          d.to_provider = p.to;
          d.from_harness = p.from_harness;
          d.to_harness = p.to_harness;
        }
      },
      part);
  return d;
}

}  // namespace tessarin::doc
