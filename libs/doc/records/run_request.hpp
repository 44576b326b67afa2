// What a run of a chat's agent needs (`RunRequest`, the "request" of a run
// command and what adapters receive), the chat's agent configuration
// (`ChatConfig`) and the small records and enumerations they share.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::doc {

using proto::HarnessKind;

enum class ReasoningLevel : std::uint8_t { Minimal, Low, Medium, High, Xhigh, Max, Ultra, Ultracode, Ultrathink };
TESSARIN_JSON_ENUM(ReasoningLevel, (Minimal, "minimal"), (Low, "low"), (Medium, "medium"), (High, "high"),
                   (Xhigh, "xhigh"), (Max, "max"), (Ultra, "ultra"), (Ultracode, "ultracode"),
                   (Ultrathink, "ultrathink"));

enum class SandboxMode : std::uint8_t { ReadOnly, WorkspaceWrite, DangerFullAccess };
TESSARIN_JSON_ENUM(SandboxMode, (ReadOnly, "read-only"), (WorkspaceWrite, "workspace-write"),
                   (DangerFullAccess, "danger-full-access"));

// Model options keep the order in which they were read or inserted.
using ModelOptions = json::OrderedMap<json::Value>;

struct WorktreeSpec {
  std::string repo_path;
  std::string base;
  std::optional<std::string> space_id;
  friend bool operator==(const WorktreeSpec&, const WorktreeSpec&) = default;
};
TESSARIN_JSON_RECORD(WorktreeSpec, "WorktreeSpec",
  (repo_path, "repoPath", required),
  (base, "base", required),
  (space_id, "spaceId", default_absent));

struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // written in ascending byte order
  friend bool operator==(const McpServer&, const McpServer&) = default;
};
TESSARIN_JSON_RECORD(McpServer, "McpServer",
  (name, "name", required),
  (command, "command", required),
  (args, "args", defaulted),
  (env, "env", defaulted));

// Extra instructions the session runtime passes for the agent.
struct SessionInstructions {
  std::string name;
  std::string text;
  std::optional<std::string> extra;
  friend bool operator==(const SessionInstructions&, const SessionInstructions&) = default;
};

// Who attached a run's files: the person at the window (or a paired
// device), or an agent whose attachments were judged at the door.
enum class AttachedBy : std::uint8_t { Person, Agent };

// Where the engine may read a run's attachments for the agent program,
// filled as the engine starts the run from what it already holds (nothing
// here is looked up on disk). The person's files are read wherever they
// lie, except in the engine's data folder; an agent's only beneath the
// upload store's folders and the run's own folder.
struct AttachmentReach {
  // Unknown counts as an agent's: a run carried on after a restart or a
  // usage limit no longer knows who attached its files, so they are read
  // only within an agent's reach (the narrower one).
  AttachedBy by = AttachedBy::Agent;
  // The upload store's folders (its own and the further ones still read).
  std::vector<std::filesystem::path> store;
  // The run's own folder; it holds nothing of an agent's when it is "/",
  // the home folder or above it.
  std::filesystem::path run_folder;
  std::filesystem::path home;
  // The engine's data folder: nothing in it is read but the store's files.
  std::filesystem::path data_folder;
  friend bool operator==(const AttachmentReach&, const AttachmentReach&) = default;
};

struct RunRequest {
  std::string prompt;
  std::optional<HarnessKind> harness;
  std::optional<std::string> model;
  std::optional<ReasoningLevel> reasoning;
  ModelOptions model_options;
  std::string cwd;
  SandboxMode sandbox = SandboxMode::WorkspaceWrite;
  bool auto_approve = false;
  std::optional<std::string> resume;
  std::vector<std::string> attachments;
  std::optional<WorktreeSpec> worktree;
  std::optional<McpServer> mcp_server;
  // Extra environment for the agent program and the runtime's instructions,
  // filled while a turn is prepared; not part of the JSON form.
  std::map<std::string, std::string> env;
  std::optional<SessionInstructions> instructions;
  // Whether the agent program may read the project-level settings of its
  // folder that name commands (hooks, MCP servers, plugins): only where the
  // user turned them on for the project, filled as the engine starts the
  // run; a caller's JSON never sets it.
  bool project_settings = false;
  // Where the attachments' bytes are read for the agent program, and who
  // attached them; filled as the engine starts the run, a caller's JSON
  // never sets it. An attachment that cannot be read there is handed on
  // by its path alone.
  AttachmentReach attachment_reach;
  friend bool operator==(const RunRequest&, const RunRequest&) = default;
};
TESSARIN_JSON_RECORD(RunRequest, "RunRequest",
  (prompt, "prompt", required),
  (harness, "harness", default_absent),
  (model, "model", default_absent, write_null),
  (reasoning, "reasoning", default_absent, write_null),
  (model_options, "modelOptions", defaulted),
  (cwd, "cwd", required),
  (sandbox, "sandbox", required),
  (auto_approve, "autoApprove", defaulted),
  (resume, "resume", default_absent, write_null),
  (attachments, "attachments", defaulted, skip_default),
  (worktree, "worktree", default_absent),
  (mcp_server, "mcp", default_absent));

struct ChatConfig {
  HarnessKind harness = HarnessKind::ClaudeCode;
  std::optional<std::string> model;
  std::optional<ReasoningLevel> reasoning;
  ModelOptions model_options;
  SandboxMode sandbox = SandboxMode::WorkspaceWrite;
  friend bool operator==(const ChatConfig&, const ChatConfig&) = default;
};
TESSARIN_JSON_RECORD(ChatConfig, "ChatConfig",
  (harness, "harness", required),
  (model, "model", optional, write_null),
  (reasoning, "reasoning", optional, write_null),
  (model_options, "modelOptions", defaulted),
  (sandbox, "sandbox", required));

}  // namespace tessarin::doc
