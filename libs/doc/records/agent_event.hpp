// `AgentEvent`: the one event record every agent adapter produces, twenty
// kinds tagged by "type". The run journal writes them as JSON lines; the chat
// document folds them into message parts (turn_message.hpp).
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "doc/records/message_part.hpp"
#include "doc/records/questions.hpp"
#include "doc/records/run_request.hpp"
#include "doc/records/tool_call.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::doc {

// Times in records are the shared vocabulary's RFC 3339 text.
using proto::UtcTime;

// The defaulted == is needed here and on the event records: AgentEvent compares as a variant,
// which requires == on each alternative, and AvailableCommands compares a vector of these.
struct SlashCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};
TESSARIN_JSON_RECORD(SlashCommand, "SlashCommand",
  (name, "name", required), (description, "description", defaulted), (input_hint, "inputHint", default_absent));

enum class DoneStatus : std::uint8_t { Completed, Interrupted, Errored };
// The quoted texts are the JSON form, so an enumerator can be renamed freely while changing a text
// would stop stored events from reading back.
TESSARIN_JSON_ENUM(DoneStatus, (Completed, "completed"), (Interrupted, "interrupted"), (Errored, "errored"));

namespace event {

struct SessionStarted {
  // The initial value only covers a record built in memory; in JSON the key is marked required, so
  // it does not stand in for a missing harness.
  HarnessKind harness = HarnessKind::ClaudeCode;
  std::string model;
  std::vector<std::string> tools;
  std::string cwd;
  std::string session_id;
  std::string assistant_message_id;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
TESSARIN_JSON_RECORD(SessionStarted, "SessionStarted",
  (harness, "harness", required), (model, "model", required), (tools, "tools", defaulted), (cwd, "cwd", required),
  (session_id, "sessionId", required), (assistant_message_id, "assistantMessageId", required));

struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
TESSARIN_JSON_RECORD(TextDelta, "TextDelta", (text, "text", required));

// Carries the path of the image and not its bytes.
struct GeneratedImage {
  std::string id;
  std::string path;
  std::string name;
  std::string mime_type;
  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
};
TESSARIN_JSON_RECORD(GeneratedImage, "GeneratedImage",
  (id, "id", required), (path, "path", required), (name, "name", required), (mime_type, "mimeType", required));

// A published visual or HTML page carries what its message part stores.
using Visual = part::Visual;
using HtmlPage = part::HtmlPage;

// Has the same shape as TextDelta but must stay a type of its own: std::get_if by type works only
// while each alternative occurs once in the variant, and the JSON tag is chosen by type.
struct ReasoningDelta {
  std::string text;
  friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
TESSARIN_JSON_RECORD(ReasoningDelta, "ReasoningDelta", (text, "text", required));

struct AssistantMessageCompleted {
  std::string assistant_message_id;
  friend bool operator==(const AssistantMessageCompleted&, const AssistantMessageCompleted&) = default;
};
TESSARIN_JSON_RECORD(AssistantMessageCompleted, "AssistantMessageCompleted",
  (assistant_message_id, "assistantMessageId", required));

struct ToolCall {
  std::string id;
  // The doc:: is needed, because inside this struct plain ToolCall names the struct itself.
  doc::ToolCall call;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
TESSARIN_JSON_RECORD(ToolCall, "ToolCall", (id, "id", required), (call, "call", required));

// `id` is the id of the tool part the result belongs to; keep_tool_payloads uses it to find the
// parts that take over `output` and `diff`. Both are optional, and an empty output is not the same
// as none.
struct ToolResult {
  std::string id;
  bool is_error = false;
  std::optional<std::string> output;
  std::optional<ToolDiff> diff;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
TESSARIN_JSON_RECORD(ToolResult, "ToolResult",
  (id, "id", required), (is_error, "isError", required), (output, "output", default_absent),
  (diff, "diff", default_absent));

// An unknown count is an empty optional, which does not compare equal to 0. Both keys are marked
// write_null besides default_absent, unlike the optional keys of ToolResult, so the two records
// differ in how an absent value is written.
struct ContextUsage {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> window;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};
TESSARIN_JSON_RECORD(ContextUsage, "ContextUsage",
  (tokens, "tokens", default_absent, write_null), (window, "window", default_absent, write_null));

// Unlike ContextUsage, these counts have no unknown state: both keys are required, and 0 is simply
// a count.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
TESSARIN_JSON_RECORD(Usage, "Usage", (input_tokens, "inputTokens", required), (output_tokens, "outputTokens", required));

// The list is marked required, so an event without commands still has to carry an empty one.
struct AvailableCommands {
  std::vector<SlashCommand> commands;
  friend bool operator==(const AvailableCommands&, const AvailableCommands&) = default;
};
TESSARIN_JSON_RECORD(AvailableCommands, "AvailableCommands", (commands, "commands", required));

// Within namespace event, Error names this record and not the error type that Result functions
// return, so code placed here has to qualify the other one.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
TESSARIN_JSON_RECORD(Error, "Error", (message, "message", required));

// An empty `resets_at` means that the event gives no reset time.
struct LimitReached {
  std::optional<UtcTime> resets_at;
  friend bool operator==(const LimitReached&, const LimitReached&) = default;
};
TESSARIN_JSON_RECORD(LimitReached, "LimitReached", (resets_at, "resetsAt", default_absent));

struct InputRequested {
  std::string request_id;
  std::vector<UserInputQuestion> questions;
  friend bool operator==(const InputRequested&, const InputRequested&) = default;
};
TESSARIN_JSON_RECORD(InputRequested, "InputRequested",
  (request_id, "requestId", required), (questions, "questions", required));

// Holds only the request id, so the questions have to come from the InputRequested event with the
// same id.
struct InputResolved {
  std::string request_id;
  friend bool operator==(const InputResolved&, const InputResolved&) = default;
};
TESSARIN_JSON_RECORD(InputResolved, "InputResolved", (request_id, "requestId", required));

// Either id may be absent on its own, so code that reads this event must check both.
struct Steered {
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> next_assistant_message_id;
  friend bool operator==(const Steered&, const Steered&) = default;
};
TESSARIN_JSON_RECORD(Steered, "Steered",
  (assistant_message_id, "assistantMessageId", default_absent, write_null),
  (next_assistant_message_id, "nextAssistantMessageId", default_absent, write_null));

// The type does not tie `error` to Errored or `result` to Completed; the optionals are
// independent, and `status` alone tells how the run ended.
struct Done {
  DoneStatus status = DoneStatus::Completed;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  friend bool operator==(const Done&, const Done&) = default;
};
TESSARIN_JSON_RECORD(Done, "Done",
  (status, "status", required), (result, "result", default_absent, write_null),
  (error, "error", default_absent, write_null), (session_id, "sessionId", default_absent, write_null));

struct UserMessage {
  std::string text;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
TESSARIN_JSON_RECORD(UserMessage, "UserMessage", (text, "text", required));

// The inner event is held in its JSON form: records cannot nest their own
// union by value. Build with `make_subagent` and read it with `inner()`;
// `read_agent_event` checks inner events all the way down, so a read event
// always has a readable inner one.
struct Subagent {
  std::string parent_tool_use_id;
  // Reading this record alone does not look inside the value, which is why read_agent_event walks
  // the levels itself.
  json::Value event;
  friend bool operator==(const Subagent&, const Subagent&) = default;
};
TESSARIN_JSON_RECORD(Subagent, "Subagent", (parent_tool_use_id, "parentToolUseId", required), (event, "event", required));

}  // namespace event

// A struct over the variant, not an alias, so that the union has a name of its own and its own ==.
// The inherited constructors let a record convert directly, as in make_subagent. A
// default-constructed event holds SessionStarted, the first alternative, so that one must stay
// default constructible.
struct AgentEvent
    : std::variant<event::SessionStarted, event::TextDelta, event::GeneratedImage, event::Visual, event::HtmlPage,
                   event::ReasoningDelta, event::AssistantMessageCompleted, event::ToolCall, event::ToolResult,
                   event::ContextUsage, event::Usage, event::AvailableCommands, event::Error, event::LimitReached,
                   event::InputRequested, event::InputResolved, event::Steered, event::Done, event::UserMessage,
                   event::Subagent> {
  using variant::variant;
  friend bool operator==(const AgentEvent& a, const AgentEvent& b) {
    // The casts select the comparison of std::variant; comparing a and b directly would call this
    // operator again without end.
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
// Pairs each alternative with its "type" text. A new kind has to be added both here and in the
// variant's list above, and a changed text would no longer match events already written to the
// journal.
TESSARIN_JSON_UNION(AgentEvent, "AgentEvent", "type",
  (event::SessionStarted, "sessionStarted"), (event::TextDelta, "textDelta"),
  (event::GeneratedImage, "generatedImage"), (event::Visual, "visual"), (event::HtmlPage, "htmlPage"),
  (event::ReasoningDelta, "reasoningDelta"), (event::AssistantMessageCompleted, "assistantMessageCompleted"),
  (event::ToolCall, "toolCall"), (event::ToolResult, "toolResult"), (event::ContextUsage, "contextUsage"),
  (event::Usage, "usage"), (event::AvailableCommands, "availableCommands"), (event::Error, "error"),
  (event::LimitReached, "limitReached"), (event::InputRequested, "inputRequested"),
  (event::InputResolved, "inputResolved"), (event::Steered, "steered"), (event::Done, "done"),
  (event::UserMessage, "userMessage"), (event::Subagent, "subagent"));

// Reads an event, inner events of subagent events included.
Result<AgentEvent> read_agent_event(const json::Value& value);

// The subagent event wrapping `inner`.
AgentEvent make_subagent(std::string parent_tool_use_id, const AgentEvent& inner);

// The inner event of a subagent event.
Result<AgentEvent> subagent_inner(const event::Subagent& subagent);

}  // namespace tessarin::doc
