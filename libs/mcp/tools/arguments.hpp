// The argument records of the tools that take arguments, read from a tool
// call's `arguments` value with the record codec before the handler runs.
// Members are found by exact name, unknown ones are skipped, optional ones
// may be absent or null; nothing is trimmed, defaulted beyond the record's
// own initializers or range-checked here (that is each handler's).
//
// Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"

namespace tessarin::mcp {

enum class ChatKind { Chat, Side };
TESSARIN_JSON_ENUM(ChatKind, (Chat, "chat"), (Side, "side"));

struct DeviceArgs {
  std::optional<std::string> device;
};
TESSARIN_JSON_RECORD(DeviceArgs, "DeviceArgs", (device, "device", optional));

struct ListModelsArgs {
  std::string harness;
  std::optional<std::string> device;
};
TESSARIN_JSON_RECORD(ListModelsArgs, "ListModelsArgs", (harness, "harness", required), (device, "device", optional));

struct ListChatsArgs {
  std::optional<std::string> project;
  std::optional<std::string> device;
  bool include_archived = false;
  std::optional<std::string> parent;
  std::optional<std::uint64_t> limit;
};
TESSARIN_JSON_RECORD(ListChatsArgs, "ListChatsArgs",
  (project, "project", optional),
  (device, "device", optional),
  (include_archived, "include_archived", defaulted),
  (parent, "parent", optional),
  (limit, "limit", optional, usize));

struct ChatArgs {
  std::string chat;
};
TESSARIN_JSON_RECORD(ChatArgs, "ChatArgs", (chat, "chat", required));

struct ReadChatArgs {
  std::string chat;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
  bool include_reasoning = false;
  std::optional<bool> include_tools;
};
TESSARIN_JSON_RECORD(ReadChatArgs, "ReadChatArgs",
  (chat, "chat", required),
  (limit, "limit", optional, usize),
  (offset, "offset", defaulted, usize),
  (include_reasoning, "include_reasoning", defaulted),
  (include_tools, "include_tools", optional));

struct CreateChatArgs {
  std::optional<ChatKind> kind;
  std::optional<std::string> project;
  std::optional<std::string> device;
  std::optional<std::string> parent;
  std::optional<std::string> harness;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> sandbox;
  std::optional<std::string> title;
  std::optional<std::string> branch;
  std::optional<std::string> cwd;
  bool cloud = false;
  std::optional<std::string> prompt;
  bool wait = false;
  std::optional<std::uint64_t> timeout_secs;
};
TESSARIN_JSON_RECORD(CreateChatArgs, "CreateChatArgs",
  (kind, "kind", optional),
  (project, "project", optional),
  (device, "device", optional),
  (parent, "parent", optional),
  (harness, "harness", optional),
  (model, "model", optional),
  (reasoning, "reasoning", optional),
  (sandbox, "sandbox", optional),
  (title, "title", optional),
  (branch, "branch", optional),
  (cwd, "cwd", optional),
  (cloud, "cloud", defaulted),
  (prompt, "prompt", optional),
  (wait, "wait", defaulted),
  (timeout_secs, "timeout_secs", optional));

// The elements are read later, one by one, as CreateChatArgs or SendArgs.
struct BatchArgs {
  std::vector<json::Value> requests;
};
TESSARIN_JSON_RECORD(BatchArgs, "BatchArgs", (requests, "requests", required));

struct SendArgs {
  std::string chat;
  std::string text;
  std::optional<std::string> mode;  // checked by the handler
  bool wait = false;
  std::optional<std::uint64_t> timeout_secs;
};
TESSARIN_JSON_RECORD(SendArgs, "SendArgs",
  (chat, "chat", required),
  (text, "text", required),
  (mode, "mode", optional),
  (wait, "wait", defaulted),
  (timeout_secs, "timeout_secs", optional));

struct WaitArgs {
  std::string chat;
  std::optional<std::uint64_t> timeout_secs;
};
TESSARIN_JSON_RECORD(WaitArgs, "WaitArgs", (chat, "chat", required), (timeout_secs, "timeout_secs", optional));

struct AnswerArg {
  std::string question_id;
  std::vector<std::string> labels;
};
TESSARIN_JSON_RECORD(AnswerArg, "AnswerArg", (question_id, "question_id", required), (labels, "labels", required));

struct RespondArgs {
  std::string chat;
  std::optional<std::string> request_id;
  std::vector<AnswerArg> answers;
};
TESSARIN_JSON_RECORD(RespondArgs, "RespondArgs",
  (chat, "chat", required),
  (request_id, "request_id", optional),
  (answers, "answers", defaulted));

struct ArchiveArgs {
  std::string chat;
  std::optional<bool> archived;
};
TESSARIN_JSON_RECORD(ArchiveArgs, "ArchiveArgs", (chat, "chat", required), (archived, "archived", optional));

struct ShowVisualArgs {
  std::string script;
  std::string title;
  std::map<std::string, std::string> assets;  // asset name to file path, sorted by name
};
TESSARIN_JSON_RECORD(ShowVisualArgs, "ShowVisualArgs",
  (script, "script", required),
  (title, "title", required),
  (assets, "assets", defaulted));

// A tool's arguments read into its record; "invalid arguments: <reason>".
template <class T>
Result<T> parse_args(const json::Value& arguments) {
  auto record = json::read<T>(arguments);
  if (!record) return fail("invalid arguments: " + record.error().message());
  return record;
}

}  // namespace tessarin::mcp
