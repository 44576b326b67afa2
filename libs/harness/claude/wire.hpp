// Claude Code's stream-JSON lines: the records the CLI prints (one
// `ClaudeFrame` per line, chosen by its "type"), the reading pipeline for
// one output line (a lone-surrogate repair, a second attempt without nulls,
// and a raw fallback that never lets a result line vanish), and the lines
// the engine writes to the CLI.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::harness::claude {

// One flat record serves all system lines, and `subtype` tells which members to expect. The
// optional members let a reader tell "not sent" from empty or zero; for the plain strings and
// `tools` that difference is lost.
struct SystemFrame {
  std::string subtype;
  std::string model;
  std::vector<std::string> tools;
  std::string cwd;
  std::string session_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> status;
  std::optional<std::string> task_id;
  std::optional<std::string> subagent_type;
  // The elements stay raw JSON, so the shape of a single task cannot make the whole frame
  // unreadable.
  std::optional<std::vector<json::Value>> tasks;
  std::optional<std::uint64_t> attempt;
  std::optional<std::uint64_t> max_retries;
  std::optional<double> retry_delay_ms;
  std::optional<std::uint64_t> error_status;
  // Raw JSON takes a string as well as an object here, unlike the error of `MessageFrame`, which
  // is text.
  std::optional<json::Value> error;
  std::optional<json::Value> compact_metadata;
};
// Two members have a second accepted spelling, `toolUseId` and `taskId`; the others are known by
// one name.
TESSARIN_JSON_RECORD(SystemFrame, "SystemFrame",
  (subtype, "subtype", defaulted), (model, "model", defaulted), (tools, "tools", defaulted),
  (cwd, "cwd", defaulted), (session_id, "session_id", defaulted),
  (tool_use_id, "tool_use_id", default_absent, alias("toolUseId")), (status, "status", default_absent),
  (task_id, "task_id", default_absent, alias("taskId")), (subagent_type, "subagent_type", default_absent),
  (tasks, "tasks", default_absent), (attempt, "attempt", default_absent),
  (max_retries, "max_retries", default_absent), (retry_delay_ms, "retry_delay_ms", default_absent),
  (error_status, "error_status", default_absent), (error, "error", default_absent),
  (compact_metadata, "compact_metadata", default_absent));

struct MessageBody {
  std::optional<std::string> model;
  std::optional<json::Value> usage;
  // Kept raw because message content can be a bare string or an array of blocks; check which it is
  // before reading blocks from it.
  json::Value content;
};
TESSARIN_JSON_RECORD(MessageBody, "MessageBody",
  (model, "model", default_absent), (usage, "usage", default_absent), (content, "content", defaulted));

// Every member is optional, so a line that carries little more than its type is still a frame.
// Test `message` before using its content.
struct MessageFrame {
  std::optional<std::string> uuid;
  std::optional<std::string> parent_tool_use_id;
  std::optional<MessageBody> message;
  std::optional<std::string> error;
};
TESSARIN_JSON_RECORD(MessageFrame, "MessageFrame",
  (uuid, "uuid", default_absent), (parent_tool_use_id, "parent_tool_use_id", default_absent),
  (message, "message", default_absent), (error, "error", default_absent));

// One record for several kinds of block, with `type` telling which members carry meaning. No frame
// holds it directly: blocks arrive as raw JSON in `MessageBody::content` and have to be read from
// there in a step of their own.
struct ContentBlock {
  std::string type;
  std::string text;
  // A tool call carries its own id here; the block with that call's result refers back to it
  // through `tool_use_id`.
  std::string id;
  std::string name;
  json::Value input;
  std::string tool_use_id;
  // Optional, so a block that says nothing about errors differs from one that says false.
  std::optional<bool> is_error;
  json::Value content;
};
TESSARIN_JSON_RECORD(ContentBlock, "ContentBlock",
  (type, "type", defaulted), (text, "text", defaulted), (id, "id", defaulted), (name, "name", defaulted),
  (input, "input", defaulted), (tool_use_id, "tool_use_id", defaulted), (is_error, "is_error", default_absent),
  (content, "content", defaulted));

// A text delta fills `text` and a thinking delta fills `thinking`. For other kinds both stay
// empty, so an empty string alone does not tell what arrived.
struct Delta {
  std::string type;
  std::string text;
  std::string thinking;
};
TESSARIN_JSON_RECORD(Delta, "Delta", (type, "type", defaulted), (text, "text", defaulted),
                     (thinking, "thinking", defaulted));

// The delta is a plain member, so an event without one yields an empty `Delta`; go by `type` to
// know whether it means anything.
struct StreamEventBody {
  std::string type;
  Delta delta;
};
TESSARIN_JSON_RECORD(StreamEventBody, "StreamEventBody", (type, "type", defaulted), (delta, "delta", defaulted));

struct StreamEventFrame {
  std::optional<std::string> parent_tool_use_id;
  StreamEventBody event;
};
TESSARIN_JSON_RECORD(StreamEventFrame, "StreamEventFrame",
  (parent_tool_use_id, "parent_tool_use_id", default_absent), (event, "event", defaulted));

// The keys inside this object are camelCase on the wire, while the key that holds it,
// `rate_limit_info`, is not.
struct RateLimitInfo {
  std::string status;
  std::optional<std::string> rate_limit_type;
  // Left raw, so a number and a string are both accepted and the consumer has to handle either.
  std::optional<json::Value> resets_at;
  std::optional<std::string> overage_status;
  // Both flags start false, so a flag that was not sent looks the same as one sent as false.
  bool is_using_overage = false;
  bool overage_in_use = false;
};
TESSARIN_JSON_RECORD(RateLimitInfo, "RateLimitInfo",
  (status, "status", defaulted), (rate_limit_type, "rateLimitType", default_absent),
  (resets_at, "resetsAt", default_absent), (overage_status, "overageStatus", default_absent),
  (is_using_overage, "isUsingOverage", defaulted), (overage_in_use, "overageInUse", defaulted));

struct RateLimitEventFrame {
  RateLimitInfo rate_limit_info;
};
TESSARIN_JSON_RECORD(RateLimitEventFrame, "RateLimitEventFrame", (rate_limit_info, "rate_limit_info", defaulted));

// Counts start at zero, and a zero may therefore also mean that no count was sent.
struct UsageBody {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
TESSARIN_JSON_RECORD(UsageBody, "UsageBody",
  (input_tokens, "input_tokens", defaulted), (output_tokens, "output_tokens", defaulted));

// On a frame made by the raw fallback, only `is_error` and `unreadable` are filled in. The zero
// usage, empty subtype and absent session id then mean "unknown", so check `unreadable` before
// relying on them.
struct ResultFrame {
  std::map<std::string, json::Value> model_usage;
  std::string subtype;
  // Absent and empty are different here: an empty string is a result text that was sent.
  std::optional<std::string> result;
  std::vector<json::Value> errors;
  UsageBody usage;
  std::optional<std::string> session_id;
  bool is_error = false;
  std::optional<std::string> terminal_reason;
  std::optional<std::uint64_t> api_error_status;
  // Never on the wire: set only on the frame the raw fallback makes of a
  // result line that could not be read.
  bool unreadable = false;
};
// `unreadable` is missing from this list on purpose of the rule above: a member not listed can be
// neither set by a line nor written to one.
TESSARIN_JSON_RECORD(ResultFrame, "ResultFrame",
  (model_usage, "modelUsage", defaulted), (subtype, "subtype", defaulted), (result, "result", default_absent),
  (errors, "errors", defaulted), (usage, "usage", defaulted), (session_id, "session_id", default_absent),
  (is_error, "is_error", defaulted), (terminal_reason, "terminal_reason", default_absent),
  (api_error_status, "api_error_status", default_absent));

// `tool_name` and `input` matter only for requests about a tool, so look at `subtype` first. The
// input is raw because each tool has its own shape.
struct ControlRequestBody {
  std::string subtype;
  std::string tool_name;
  json::Value input;
};
TESSARIN_JSON_RECORD(ControlRequestBody, "ControlRequestBody",
  (subtype, "subtype", defaulted), (tool_name, "tool_name", defaulted), (input, "input", defaulted));

// Keep `request_id`: `control_success_line` and `control_error_line` need it to name the request
// they answer.
struct ControlRequestFrame {
  std::string request_id;
  ControlRequestBody request;
};
TESSARIN_JSON_RECORD(ControlRequestFrame, "ControlRequestFrame",
  (request_id, "request_id", defaulted), (request, "request", defaulted));

// The id sits in this inner body, not beside the type as in `ControlRequestFrame`. The error is
// raw JSON, so it need not be text.
struct ControlResponseBody {
  std::string request_id;
  std::string subtype;
  std::optional<json::Value> error;
};
TESSARIN_JSON_RECORD(ControlResponseBody, "ControlResponseBody",
  (request_id, "request_id", defaulted), (subtype, "subtype", defaulted), (error, "error", default_absent));

struct ControlResponseFrame {
  ControlResponseBody response;
};
TESSARIN_JSON_RECORD(ControlResponseFrame, "ControlResponseFrame", (response, "response", defaulted));

// The state is plain text and not an enum, so a state unknown to the engine still reads.
struct CommandLifecycleFrame {
  std::string command_uuid;
  std::string state;
};
TESSARIN_JSON_RECORD(CommandLifecycleFrame, "CommandLifecycleFrame",
  (command_uuid, "command_uuid", defaulted), (state, "state", defaulted));

// "assistant" and "user" lines share one record; these tell them apart.
struct AssistantFrame {
  // `read_message` builds the wrapper as `Wrapper{record}`, so the message has to stay the first
  // member, here and in `UserFrame`.
  MessageFrame frame;
};
struct UserFrame {
  MessageFrame frame;
};
// Any other line: nothing to act on.
struct OtherFrame {};

using ClaudeFrame = std::variant<SystemFrame, StreamEventFrame, AssistantFrame, UserFrame, RateLimitEventFrame,
                                 ResultFrame, ControlRequestFrame, ControlResponseFrame, CommandLifecycleFrame,
                                 OtherFrame>;

// One output line as a frame; nothing (after a debug log) when it cannot be
// read and is no result line.
std::optional<ClaudeFrame> read_frame(std::string_view line);
// One line as JSON, repairing escaped lone surrogates into U+FFFD when the
// plain parse fails.
Result<json::Value> parse_line(std::string_view line);
// The variant chosen by "type"; `OtherFrame` for an unknown or missing type
// or a value that is no object.
Result<ClaudeFrame> frame_from_value(json::Value value);
// Removes every object member whose value is null, at every depth.
void strip_nulls(json::Value& value);
// The code of the "\uXXXX" escape at `at`, when there is one.
std::optional<std::uint16_t> parse_unicode_escape(std::string_view line, std::size_t at);
// The raw scan of a line that could not be read: whether its top-level
// "type" is "result".
bool looks_like_result_line(std::string_view line);

// ---- Lines the engine writes ----

struct UserLineMessage {
  // The default supplies the role; `user_line` sets only the content.
  std::string role = "user";
  json::Value content;
};
TESSARIN_JSON_RECORD(UserLineMessage, "UserLineMessage", (role, "role", required), (content, "content", required));

struct UserLine {
  std::string type = "user";
  std::string uuid;
  std::optional<std::string> priority;
  UserLineMessage message;
  std::optional<std::string> parent_tool_use_id;
};
// The two optional members are written differently when empty: `priority` disappears, while
// `write_null` keeps `parent_tool_use_id` in the line as null.
TESSARIN_JSON_RECORD(UserLine, "UserLine",
  (type, "type", required), (uuid, "uuid", required), (priority, "priority", default_absent),
  (message, "message", required), (parent_tool_use_id, "parent_tool_use_id", default_absent, write_null));

// `control_request_line` fills this by position, type first, then id, then request. Swapping
// members here would change what it writes.
struct ControlRequestLine {
  std::string type = "control_request";
  std::string request_id;
  json::Value request;
};
TESSARIN_JSON_RECORD(ControlRequestLine, "ControlRequestLine",
  (type, "type", required), (request_id, "request_id", required), (request, "request", required));

// With no value the affordance key is left out, which is not the same as sending false.
struct InitializeRequest {
  std::string subtype = "initialize";
  std::optional<bool> per_task_stop_affordance;
};
TESSARIN_JSON_RECORD(InitializeRequest, "InitializeRequest",
  (subtype, "subtype", required), (per_task_stop_affordance, "perTaskStopAffordance", default_absent));

// As with the initialize request, an empty `cancel_queued` leaves the key out of the request.
struct InterruptRequest {
  std::string subtype = "interrupt";
  std::optional<bool> cancel_queued;
};
TESSARIN_JSON_RECORD(InterruptRequest, "InterruptRequest",
  (subtype, "subtype", required), (cancel_queued, "cancel_queued", default_absent));

// An empty model is sent as `"model":null` and not dropped, so the request always says something
// about the model.
struct SetModelRequest {
  std::string subtype = "set_model";
  std::optional<std::string> model;
};
TESSARIN_JSON_RECORD(SetModelRequest, "SetModelRequest",
  (subtype, "subtype", required), (model, "model", default_absent, write_null));

struct ApplyFlagSettingsRequest {
  std::string subtype = "apply_flag_settings";
  json::Value settings;
};
TESSARIN_JSON_RECORD(ApplyFlagSettingsRequest, "ApplyFlagSettingsRequest",
  (subtype, "subtype", required), (settings, "settings", required));

// `response` is required, so a success without data still needs a JSON value there.
struct ControlSuccessBody {
  std::string subtype = "success";
  std::string request_id;
  json::Value response;
};
TESSARIN_JSON_RECORD(ControlSuccessBody, "ControlSuccessBody",
  (subtype, "subtype", required), (request_id, "request_id", required), (response, "response", required));

// Differs from the success body in its last member: a text under `error` in place of a value under
// `response`.
struct ControlErrorBody {
  std::string subtype = "error";
  std::string request_id;
  std::string error;
};
TESSARIN_JSON_RECORD(ControlErrorBody, "ControlErrorBody",
  (subtype, "subtype", required), (request_id, "request_id", required), (error, "error", required));

// Success and error lines have the same outer type; only the `subtype` inside `response` tells
// them apart.
struct ControlSuccessLine {
  std::string type = "control_response";
  ControlSuccessBody response;
};
TESSARIN_JSON_RECORD(ControlSuccessLine, "ControlSuccessLine", (type, "type", required), (response, "response", required));

struct ControlErrorLine {
  std::string type = "control_response";
  ControlErrorBody response;
};
TESSARIN_JSON_RECORD(ControlErrorLine, "ControlErrorLine", (type, "type", required), (response, "response", required));

// The input is part of the answer even when nothing was changed, and its wire name is
// `updatedInput`. `allow_payload` fills the members by position.
struct PermissionAllow {
  std::string behavior = "allow";
  json::Value updated_input;
};
TESSARIN_JSON_RECORD(PermissionAllow, "PermissionAllow",
  (behavior, "behavior", required), (updated_input, "updatedInput", required));

// The message is required as well, so a denial without a reason still carries a string.
struct PermissionDeny {
  std::string behavior = "deny";
  std::string message;
};
TESSARIN_JSON_RECORD(PermissionDeny, "PermissionDeny", (behavior, "behavior", required), (message, "message", required));

// {"type":"user","uuid":…,["priority":…,]"message":{"role":"user","content":…},"parent_tool_use_id":null}
std::string user_line(std::string uuid, std::optional<std::string> priority, json::Value content);
// {"type":"control_request","request_id":…,"request":…}
std::string control_request_line(std::string request_id, json::Value request);
// {"behavior":"allow","updatedInput":…}
json::Value allow_payload(json::Value updated_input);
// {"behavior":"deny","message":…}
json::Value deny_payload(std::string message);
// {"type":"control_response","response":{"subtype":"success","request_id":…,"response":…}}
std::string control_success_line(std::string request_id, json::Value payload);
// {"type":"control_response","response":{"subtype":"error","request_id":…,"error":…}}
std::string control_error_line(std::string request_id, std::string error);

}  // namespace tessarin::harness::claude
