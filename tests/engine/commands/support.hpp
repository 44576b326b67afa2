// The command tests' bench: the session runtime's bench (a host, the mock
// agents, simulated time) with commands appended to a chat's document, so
// that the chat's change loop drains them as it does in the engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/commands/chat_commands.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/sessions/turn_registry.hpp"
#include "engine/sessions/support.hpp"

namespace tessarin::engine::commands::testing {

using namespace std::chrono_literals;
using sessions::testing::SessionsTest;

// The registry rows a run reads and writes, in memory, and the conversation
// sources it stamps.
struct RecordingRegistry final : sessions::TurnRegistry {
  std::map<std::string, doc::ChatConfig, std::less<>> configs;
  std::map<std::string, std::string, std::less<>> cwds;
  std::vector<std::pair<std::string, sessions::ChatCheckout>> stamps;
  std::optional<std::string> chat_cwd(std::string_view chat_id) const override {
    auto it = cwds.find(chat_id);
    return it == cwds.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<doc::ChatConfig> chat_config(std::string_view chat_id) const override {
    auto it = configs.find(chat_id);
    return it == configs.end() ? std::nullopt : std::optional(it->second);
  }
  Result<bool> set_chat_config(std::string_view chat_id, const doc::ChatConfig& config) override {
    configs.insert_or_assign(std::string(chat_id), config);
    return true;
  }
  Result<void> ensure_chat_space(std::string_view, std::string_view) override { return {}; }
  // The error the worktree stamp is refused with; none: it is stored.
  std::optional<std::string> refuse_worktree;
  rt::Awaitable<Result<void>> set_chat_worktree(std::string chat_id, std::string folder, std::string) override {
    if (refuse_worktree) co_return fail(*refuse_worktree);
    cwds.insert_or_assign(std::move(chat_id), std::move(folder));
    co_return Result<void>{};
  }
  void stamp_conversation_source(std::string_view chat_id, const sessions::ChatCheckout& checkout) override {
    stamps.emplace_back(std::string(chat_id), checkout);
  }
  std::optional<std::string> refuse_remote_start(std::string_view) const override { return std::nullopt; }
};

struct CommandsTest : SessionsTest {
  std::shared_ptr<dochost::OpenChat> open(std::string_view chat) {
    auto opened = host->open_chat(chat);
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
  }

  doc::SessionCommandEntry command(std::string id, doc::SessionCommandPayload payload,
                                   std::optional<std::int64_t> issued_at = std::nullopt) {
    doc::SessionCommandEntry entry;
    entry.id = std::move(id);
    entry.payload = std::move(payload);
    entry.issued_by = "dev-B";
    entry.issued_at = issued_at.value_or(clock.wall_ms());
    return entry;
  }
  doc::SessionCommandEntry run(std::string id, std::string prompt, std::string message_id,
                               doc::HarnessKind kind = doc::HarnessKind::Mock) {
    doc::RunRequest request;
    request.prompt = std::move(prompt);
    request.cwd = work.string();
    request.harness = kind;
    return command(std::move(id), doc::command::Run{std::move(request), std::move(message_id)});
  }
  doc::SessionCommandEntry steer(std::string id, std::string prompt, std::optional<std::string> message_id) {
    return command(std::move(id), doc::command::Steer{std::move(prompt), std::move(message_id)});
  }
  doc::SessionCommandEntry stop(std::string id) { return command(std::move(id), doc::command::Interrupt{}); }

  // Appends the commands (each its own change) and lets the chat's loops
  // take them.
  void append(std::string_view chat, std::vector<doc::SessionCommandEntry> entries) {
    auto handle = open(chat);
    for (const auto& entry : entries) ASSERT_TRUE(handle->doc->append_command(entry));
    settle();
  }

  // "status" or "status: resolution" of the chat's command.
  std::string outcome_of(std::string_view chat, std::string_view id) {
    auto commands = open(chat)->doc->read_commands();
    EXPECT_TRUE(commands);
    for (const auto& c : *commands) {
      if (c.id != id) continue;
      std::string out(doc::command_status_name(c.status));
      if (c.resolution) out += ": " + *c.resolution;
      return out;
    }
    return "missing";
  }

  // The command's outcome once the run, real child processes (git)
  // included, is done.
  std::string outcome_when_done(std::string_view chat, std::string_view command) {
    for (int i = 0; i < 500 && outcome_of(chat, command) == "pending"; ++i) {
      (void)rt::block_on(runtime, rt::sleep(rt::system_clock(), std::chrono::milliseconds(10)));
      settle();
    }
    return outcome_of(chat, command);
  }
};

}  // namespace tessarin::engine::commands::testing
