// What the session runtime hands an agent about the engine: the entry of the
// engine's own MCP server (this program in "mcp" mode, told the RPC port, the
// path of its session's credential file, the chat and this device) and the
// environment the agent program gets on top of the engine's.
//
// The engine's secrets never reach an agent: each agent session gets a
// credential of its own (dispatch/agent_credentials.hpp), bound to its chat
// and sandbox and revoked when the session ends, never the window's token.
// It is handed over as the path of a file only the user can read (an entry's
// environment may end up in the agent's command line), and no
// TESSARIN_*TOKEN* variable is given to the agent (the process layer also
// drops the inherited ones).
//
// Plain functions; `check_token_file`, `SessionCredential::issue`, its
// destructor and `clear_credential_files` touch the file system (blocking).
// `BridgeEnv` is shared and safe for concurrent use (one lock of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "doc/records/run_request.hpp"
#include "engine/dispatch/agent_credentials.hpp"

namespace tessarin::engine::sessions {

struct McpEndpoint {
  std::string program;  // this program's path
  std::uint16_t port = 0;
  // Where the sessions' credential files lie: a folder only the user may
  // enter, emptied as the engine opens (what an earlier engine minted died
  // with it).
  std::filesystem::path credentials_dir;
};

inline constexpr std::string_view mcp_server_name = "tessarin";
// The folder of the credential files in the data folder.
inline constexpr std::string_view credentials_dir_name = "agent-credentials";

// The entry of an agent session's MCP server; `credential_file` holds its
// session's credential.
doc::McpServer mcp_server_for(const McpEndpoint& endpoint, const std::filesystem::path& credential_file,
                              std::string_view chat_id, std::string_view device_id);

// One agent session's credential as its MCP server is given it: minted for
// the chat and its sandbox and written, owner-only, to a file of its own in
// the endpoint's folder. Revoked, and its file removed, when it is dropped.
// Move-only.
class SessionCredential {
public:
  static Result<SessionCredential> issue(dispatch::AgentCredentials& credentials, const std::filesystem::path& dir,
                                         dispatch::AgentCaller caller);
  SessionCredential(SessionCredential&& other) noexcept;
  SessionCredential& operator=(SessionCredential&& other) noexcept;
  SessionCredential(const SessionCredential&) = delete;
  SessionCredential& operator=(const SessionCredential&) = delete;
  ~SessionCredential();

  const std::filesystem::path& file() const noexcept { return file_; }
  void set_sandbox(doc::SandboxMode sandbox) { grant_.set_sandbox(sandbox); }
  // Stops the credential working at once; the file goes with the object.
  void revoke() { grant_.revoke(); }

private:
  SessionCredential(dispatch::AgentGrant grant, std::filesystem::path file)
      : grant_(std::move(grant)), file_(std::move(file)) {}
  void remove_file() noexcept;

  dispatch::AgentGrant grant_;
  std::filesystem::path file_;
};

// Makes the credentials' folder (0700) and removes what it holds.
Result<void> clear_credential_files(const std::filesystem::path& dir);

// Variables that other services add, per chat, to the environment of the
// engine's MCP server entry (an automation run's key), kept in this process
// only: never in a chat document or a run command.
class BridgeEnv {
public:
  void set(std::string_view chat_id, std::string name, std::string value);
  void clear(std::string_view chat_id);
  std::map<std::string, std::string> of(std::string_view chat_id) const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> by_chat_;
};

// The agent's extra environment without the engine's secrets.
std::map<std::string, std::string> without_engine_secrets(std::map<std::string, std::string> env);

// The token file exists and only its owner may read or write it; a file
// with wider permissions is narrowed to 0600.
Result<void> check_token_file(const std::filesystem::path& path);

}  // namespace tessarin::engine::sessions
