// The parts of a chat message (`MessagePart`: text, image, visual, page,
// reasoning, tool, input, error, fork, switch) in their two forms: the JSON
// form tagged by "kind", and the flat document form (`DocPartJson`) that a
// part map of the chat document holds. Also the enumerations of a message
// header, `MessageRole` and `MessageStatus`.
//
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "doc/records/questions.hpp"
#include "doc/records/tool_call.hpp"

namespace tessarin::doc {

enum class MessageRole : std::uint8_t { User, Assistant, System };
TESSARIN_JSON_ENUM(MessageRole, (User, "user"), (Assistant, "assistant"), (System, "system"));

enum class MessageStatus : std::uint8_t { Streaming, Complete, Aborted };
TESSARIN_JSON_ENUM(MessageStatus, (Streaming, "streaming"), (Complete, "complete"), (Aborted, "aborted"));

enum class SubagentStatus : std::uint8_t { Running, Done, Failed };
TESSARIN_JSON_ENUM(SubagentStatus, (Running, "running"), (Done, "done"), (Failed, "failed"));

std::string_view message_role_name(MessageRole role);
std::string_view message_status_name(MessageStatus status);
std::string_view subagent_status_name(SubagentStatus status);

namespace part {

struct Text {
  std::string id;
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
TESSARIN_JSON_RECORD(Text, "Text", (id, "id", required), (text, "text", required));

struct Image {
  std::string id;
  std::string path;
  std::string name;
  std::string mime_type;
  friend bool operator==(const Image&, const Image&) = default;
};
TESSARIN_JSON_RECORD(Image, "Image",
  (id, "id", required), (path, "path", required), (name, "name", required), (mime_type, "mimeType", required));

struct Visual {
  std::string id;
  std::string path;
  std::string title;
  friend bool operator==(const Visual&, const Visual&) = default;
};
TESSARIN_JSON_RECORD(Visual, "Visual", (id, "id", required), (path, "path", required), (title, "title", required));

struct HtmlPage {
  std::string id;
  std::string path;
  std::string title;
  friend bool operator==(const HtmlPage&, const HtmlPage&) = default;
};
TESSARIN_JSON_RECORD(HtmlPage, "HtmlPage", (id, "id", required), (path, "path", required), (title, "title", required));

struct Reasoning {
  std::string id;
  std::string text;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
TESSARIN_JSON_RECORD(Reasoning, "Reasoning", (id, "id", required), (text, "text", required));

struct Tool {
  std::string id;
  ToolCall call;
  bool is_error = false;
  bool resolved = false;
  std::optional<std::string> output;
  std::optional<ToolDiff> diff;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> diff_ref;
  std::optional<std::vector<ToolDiffStat>> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<SubagentStatus> subagent_status;
  std::optional<std::string> subagent_tail;
  friend bool operator==(const Tool&, const Tool&) = default;
};
TESSARIN_JSON_RECORD(Tool, "Tool",
  (id, "id", required),
  (call, "call", required),
  (is_error, "isError", defaulted),
  (resolved, "resolved", defaulted),
  (output, "output", default_absent),
  (diff, "diff", default_absent),
  (output_ref, "outputRef", default_absent),
  (output_bytes, "outputBytes", default_absent),
  (diff_ref, "diffRef", default_absent),
  (diff_stats, "diffStats", default_absent),
  (subagent_ref, "subagentRef", default_absent),
  (subagent_status, "subagentStatus", default_absent),
  (subagent_tail, "subagentTail", default_absent));

struct Input {
  std::string id;
  std::string request_id;
  std::vector<UserInputQuestion> questions;
  bool resolved = false;
  friend bool operator==(const Input&, const Input&) = default;
};
TESSARIN_JSON_RECORD(Input, "Input",
  (id, "id", required),
  (request_id, "requestId", required),
  (questions, "questions", defaulted),
  (resolved, "resolved", defaulted));

struct Error {
  std::string id;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
TESSARIN_JSON_RECORD(Error, "Error", (id, "id", required), (message, "message", required));

struct Fork {
  std::string id;
  std::string source_chat_id;
  std::string source_title;
  friend bool operator==(const Fork&, const Fork&) = default;
};
TESSARIN_JSON_RECORD(Fork, "Fork",
  (id, "id", required), (source_chat_id, "sourceChatId", required), (source_title, "sourceTitle", required));

struct Switch {
  std::string id;
  std::string from;
  std::string to;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
  friend bool operator==(const Switch&, const Switch&) = default;
};
TESSARIN_JSON_RECORD(Switch, "Switch",
  (id, "id", required),
  (from, "from", required),
  (to, "to", required),
  (from_harness, "fromHarness", default_absent),
  (to_harness, "toHarness", default_absent));

}  // namespace part

struct MessagePart : std::variant<part::Text, part::Image, part::Visual, part::HtmlPage, part::Reasoning, part::Tool,
                                  part::Input, part::Error, part::Fork, part::Switch> {
  using variant::variant;
  friend bool operator==(const MessagePart& a, const MessagePart& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
TESSARIN_JSON_UNION(MessagePart, "MessagePart", "kind",
  (part::Text, "text"), (part::Image, "image"), (part::Visual, "visual"), (part::HtmlPage, "htmlPage"),
  (part::Reasoning, "reasoning"), (part::Tool, "tool"), (part::Input, "input"), (part::Error, "error"),
  (part::Fork, "fork"), (part::Switch, "switch"));

// The part's id, whatever its kind.
const std::string& part_id(const MessagePart& part);

// The document form of one part: the keys a part map may hold, flat for all
// kinds. JSON-valued keys ("call", "questions", "diff", "diffStats") hold any
// JSON value; null means unset.
struct DocPartJson {
  std::string id;
  std::string kind;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::optional<json::Value> call;
  std::optional<bool> is_error;
  std::optional<json::Value> questions;
  std::optional<bool> resolved;
  std::optional<std::string> message;
  std::optional<std::string> source_chat_id;
  std::optional<std::string> source_title;
  std::optional<std::string> from_provider;
  std::optional<std::string> to_provider;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
  std::optional<std::string> output;
  std::optional<json::Value> diff;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> diff_ref;
  std::optional<json::Value> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<std::string> subagent_status;
  std::optional<std::string> subagent_tail;
  friend bool operator==(const DocPartJson&, const DocPartJson&) = default;
};
TESSARIN_JSON_RECORD(DocPartJson, "DocPartJson",
  (id, "id", required),
  (kind, "kind", required),
  (path, "path", default_absent),
  (name, "name", default_absent),
  (mime_type, "mimeType", default_absent),
  (text, "text", default_absent),
  (reasoning, "reasoning", default_absent),
  (call, "call", default_absent),
  (is_error, "isError", default_absent),
  (questions, "questions", default_absent),
  (resolved, "resolved", default_absent),
  (message, "message", default_absent),
  (source_chat_id, "sourceChatId", default_absent),
  (source_title, "sourceTitle", default_absent),
  (from_provider, "fromProvider", default_absent),
  (to_provider, "toProvider", default_absent),
  (from_harness, "fromHarness", default_absent),
  (to_harness, "toHarness", default_absent),
  (output, "output", default_absent),
  (diff, "diff", default_absent),
  (output_ref, "outputRef", default_absent),
  (output_bytes, "outputBytes", default_absent),
  (diff_ref, "diffRef", default_absent),
  (diff_stats, "diffStats", default_absent),
  (subagent_ref, "subagentRef", default_absent),
  (subagent_status, "subagentStatus", default_absent),
  (subagent_tail, "subagentTail", default_absent));

// A stored part as a `MessagePart`; never fails: content that does not fit
// its kind becomes a text or error part.
MessagePart from_doc_part(DocPartJson part);

// The document form of a part.
DocPartJson to_doc_part(const MessagePart& part);

// An image part when path, name and media type are usable, else the error
// part "Generated image unavailable".
MessagePart image_or_error(std::string id, const std::optional<std::string>& path,
                           const std::optional<std::string>& name, const std::optional<std::string>& mime_type);

// The JSON array of a question list and of a list of change counts, as the
// document stores them.
json::Value questions_to_value(const std::vector<UserInputQuestion>& questions);
json::Value diff_stats_to_value(const std::vector<ToolDiffStat>& stats);

}  // namespace tessarin::doc
