// The delegation tools' fixture: the read tools' fixture with a small world
// scripted on the fake engine (this device and one more, a top-level chat, a
// chat delegated from it, a target chat, one connected harness) and helpers
// to read the params the tools sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "mcp/transcript/render.hpp"
#include "read_tools_fixture.hpp"

namespace tessarin::mcp::test_support {

inline std::string chat_json(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","deviceId":"dev-local","archived":false,"createdAt":"2025-06-01T00:00:00Z"{}}})",
                     id, extra);
}

// A session row of `chat` on this device, updated `age_s` seconds before now.
inline std::string session_json(std::string_view chat, std::string_view status, int age_s = 1,
                                std::string_view extra = "") {
  const std::string updated = created_at_iso(now_ms - age_s * 1000);
  return fmt::format(R"({{"chatId":"{}","deviceId":"dev-local","status":"{}","updatedAt":"{}","runningSubagents":0,)"
                     R"("lastCompletedTurn":null{}}})",
                     chat, status, updated, extra);
}

inline std::string message_json(std::string_view id, std::string_view role, std::string_view text,
                                std::string_view status = "complete") {
  return fmt::format(R"({{"id":"{}","role":"{}","parts":[{{"kind":"text","id":"{}-t","text":"{}"}}],)"
                     R"("createdAt":1500,"deviceId":"dev-local","status":"{}"}})",
                     id, role, id, text, status);
}

inline constexpr std::string_view top_id = "c-top-0001-aaaa";
inline constexpr std::string_view child_id = "c-child-0002-bbbb";
inline constexpr std::string_view target_id = "c-target-0003-cccc";

struct Delegation : ReadTools {
  void SetUp() override {
    reply("LocalDevice", R"({"deviceId":"dev-local"})");
    snapshot("WatchDevices", R"([
      {"id":"dev-local","name":"Here","platform":"linux","lastSeenAt":null,"createdAt":null,
       "capabilities":["projectless-scratch-v1"]},
      {"id":"dev-far","name":"Far","platform":"macos","lastSeenAt":"2025-12-31T23:59:50Z","createdAt":null}])");
    chats();
    snapshot("WatchSpaces", "[]");
    snapshot("WatchSessions", "[]");
    reply("ListHarnesses", R"([{"id":"claude-code","name":"Claude Code"},{"id":"mock","name":"Mock"},
                              {"id":"codex","name":"Codex","installed":false}])");
    reply("ListAgentAccounts", R"({"accounts":[{"harness":"claude-code","active":true}],"warnings":[]})");
    reply("ListModels", R"([])");
    reply("GetMeshSettings", R"({"agents":true,"refusing":[]})");
    reply("Mutate", "{}");
    reply("QueueCommand", R"({"commandId":"cmd-1"})");
    reply("QueueMessage", R"({"id":"queued-1"})");
    transcript("");
  }
  // The chats: top (sandbox `top_sandbox`), child under top, target.
  void chats(std::string_view top_sandbox = "workspace-write") {
    snapshot("WatchChats",
             "[" + chat_json(top_id, fmt::format(R"(,"title":"Top","config":{{"harness":"claude-code","sandbox":"{}"}})",
                                                 top_sandbox)) +
                 "," + chat_json(child_id, fmt::format(R"(,"title":"Child","parentChatId":"{}")", top_id)) + "," +
                 chat_json(target_id, R"(,"title":"Target","config":{"harness":"claude-code","sandbox":"read-only"})") +
                 "]");
  }
  void transcript(std::string entries) { snapshot("WatchDocMessages", R"({"reset":[)" + entries + "]}"); }

  // The params of every call of `method`, in order.
  std::vector<json::Value> sent(std::string_view method) {
    std::vector<json::Value> out;
    for (auto& c : engine.calls())
      if (c.method == method) out.push_back(c.params);
    return out;
  }
};

}  // namespace tessarin::mcp::test_support
