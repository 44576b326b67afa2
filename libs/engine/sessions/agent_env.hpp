// What the session runtime hands an agent about the engine: the entry of the
// engine's own MCP server (this program in "mcp" mode, told the RPC port, the
// path of the token file, the chat and this device) and the environment the
// agent program gets on top of the engine's.
//
// The engine's secrets never reach an agent: the token is handed over as the
// path of a file only the user can read, and no TESSARIN_*TOKEN* variable is
// given to the agent (the process layer also drops the inherited ones).
//
// Plain functions; `check_token_file` touches the file system (blocking).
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

namespace tessarin::engine::sessions {

struct McpEndpoint {
  std::string program;  // this program's path
  std::uint16_t port = 0;
  std::filesystem::path token_file;
};

inline constexpr std::string_view mcp_server_name = "tessarin";

doc::McpServer mcp_server_for(const McpEndpoint& endpoint, std::string_view chat_id, std::string_view device_id);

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
