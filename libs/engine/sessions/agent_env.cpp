#include "engine/sessions/agent_env.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "harness/process/command.hpp"

namespace tessarin::engine::sessions {

doc::McpServer mcp_server_for(const McpEndpoint& endpoint, std::string_view chat_id, std::string_view device_id) {
  doc::McpServer server;
  server.name = std::string(mcp_server_name);
  server.command = endpoint.program;
  server.args = {"mcp"};
  server.env["TESSARIN_IPC_PORT"] = std::to_string(endpoint.port);
  server.env["TESSARIN_IPC_TOKEN_FILE"] = endpoint.token_file.string();
  server.env["TESSARIN_CHAT_ID"] = std::string(chat_id);
  server.env["TESSARIN_DEVICE_ID"] = std::string(device_id);
  return server;
}

void BridgeEnv::set(std::string_view chat_id, std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  by_chat_[std::string(chat_id)][std::move(name)] = std::move(value);
}

void BridgeEnv::clear(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  if (auto it = by_chat_.find(chat_id); it != by_chat_.end()) by_chat_.erase(it);
}

std::map<std::string, std::string> BridgeEnv::of(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = by_chat_.find(chat_id);
  return it == by_chat_.end() ? std::map<std::string, std::string>{} : it->second;
}

std::map<std::string, std::string> without_engine_secrets(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& item) { return harness::process::is_engine_secret(item.first); });
  return env;
}

Result<void> check_token_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os().context("the engine's token file is unreadable"));
  if (!S_ISREG(st.st_mode)) return fail("the engine's token file is not a file");
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0600) != 0)
    return fail(Error::last_os().context("the engine's token file could not be made private"));
  return {};
}

}  // namespace tessarin::engine::sessions
