// What the scripted Codex program (fake_codex_app_server.py, its threads
// logged to FAKE_THREAD_LOG) tells of the sessions an engine started: the
// credential the engine gave a chat's session, read from the file its MCP
// server was told of.
//
// Header-only, stateless; it polls the log on the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json/parse.hpp"
#include "rpc/ipc_auth.hpp"
#include "support/engine_process.hpp"

namespace tessarin::test {

// The credential of `chat`'s session once the log names it; none when it
// did not within `limit`.
inline std::optional<std::string> chat_credential(const std::filesystem::path& thread_log, std::string_view chat,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = engine_file_text(thread_log);
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) break;
      auto params = json::parse(text.substr(at, end - at));
      at = end + 1;
      const auto* config = params ? params->find("config") : nullptr;
      const auto* env = config ? config->find("mcp_servers.tessarin.env") : nullptr;
      const auto* id = env ? env->find("TESSARIN_CHAT_ID") : nullptr;
      if (!id || id->as_string() != chat) continue;
      if (auto token = rpc::ipc_auth::read_token_file(env->find("TESSARIN_IPC_TOKEN_FILE")->as_string())) return *token;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tessarin::test
