// Saving captured logins (the Claude Code older-than-its-slot rule, the
// profile rule) and the short cache of Claude Code's live credentials.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/save_login.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using namespace std::chrono_literals;

CapturedLogin claude_login(std::string refresh, std::int64_t expires, std::string email = "a@x.io") {
  return CapturedLogin{.account_key = "uuid-a",
                       .profile = {.email = std::move(email)},
                       .credentials = *json::parse(R"({"claudeAiOauth":{"refreshToken":")" + refresh +
                                                   R"(","expiresAt":)" + std::to_string(expires) + "}}")};
}

TEST(SaveCapturedLoginTest, AnOlderLiveClaudeLoginLeavesTheSlot) {
  test::TempDir data;
  auto& log = test::LogCapture::instance();
  const auto id = slot_id(HarnessKind::ClaudeCode, "uuid-a");
  ASSERT_TRUE(save_captured_login(data.path(), HarnessKind::ClaudeCode, claude_login("new", 2000), 10));
  struct Case {
    std::string refresh;
    std::int64_t expires;
    bool overwritten;
  };
  // Older and another refresh token: kept. Equal token, or not older: saved.
  const Case cases[] = {{"old", 1000, false}, {"new", 1000, true}, {"other", 3000, true}};
  for (const auto& c : cases) {
    log.clear();
    ASSERT_TRUE(save_captured_login(data.path(), HarnessKind::ClaudeCode, claude_login(c.refresh, c.expires), 20));
    auto slot = read_slot(data.path(), HarnessKind::ClaudeCode, id);
    ASSERT_TRUE(slot);
    EXPECT_EQ(claude_refresh_identity(slot->credentials)->second == c.expires, c.overwritten) << c.refresh;
    EXPECT_EQ(log.lines_with("live Claude login is older than its slot; slot kept").empty(), c.overwritten) << c.refresh;
  }
}

TEST(SaveCapturedLoginTest, ProfileRuleAndLoginsWithoutCredentials) {
  test::TempDir data;
  auto login = claude_login("r", 5, "first@x.io");
  login.profile.plan = "Max";
  ASSERT_TRUE(save_captured_login(data.path(), HarnessKind::Codex, login, 1));
  auto second = claude_login("r", 5, "placeholder");
  second.replace_profile = false;
  ASSERT_TRUE(save_captured_login(data.path(), HarnessKind::Codex, second, 2));
  auto slot = read_slot(data.path(), HarnessKind::Codex, slot_id(HarnessKind::Codex, "uuid-a"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->profile.email, "first@x.io");
  EXPECT_EQ(slot->saved_at, 2);

  CapturedLogin bare{.account_key = "nothing", .profile = {.email = "e"}};
  ASSERT_TRUE(save_captured_login(data.path(), HarnessKind::Codex, bare, 3));
  EXPECT_FALSE(read_slot(data.path(), HarnessKind::Codex, slot_id(HarnessKind::Codex, "nothing")));
}

TEST(ClaudeCredentialsCacheTest, ReadsTheFileOncePerTenSecondsAndKey) {
  test::TempDir home;
  rt::SimClock clock;
  auto locations = live_locations(home / "data", env::Environment::from({{"HOME", home.path().string()}}));
  AgentAccounts accounts({.locations = locations, .env = env::Environment::from({}), .clock = clock});
  const auto file = locations.claude_config_dir / ".credentials.json";
  auto write = [&](std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  auto read = [&](std::optional<std::string> key) {
    auto doc = accounts.cached_claude_credentials(key);
    return doc ? json::write(*doc) : std::string("none");
  };
  // A missing file is cached like any other read.
  EXPECT_EQ(read("a"), "none");
  write(R"({"v":1})");
  EXPECT_EQ(read("a"), "none");
  EXPECT_EQ(read("b"), R"({"v":1})");
  write(R"({"v":2})");
  clock.advance(9s);
  EXPECT_EQ(read("b"), R"({"v":1})");
  clock.advance(1s);
  EXPECT_EQ(read("b"), R"({"v":2})");
  write(R"({"v":3})");
  accounts.clear_claude_cache();
  EXPECT_EQ(read("b"), R"({"v":3})");
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
