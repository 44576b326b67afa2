// A finished sign-in saved and, when that takes nothing away, made live:
// the adopt rule per agent against the agents' live files.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "support/agent_credentials.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

// The accounts are opened without an executor, HTTP client or endpoints, so storing a login has to
// manage with local files alone. The members build on each other in order: the home, then the
// locations in it, then the accounts.
struct AdoptLoginTest : ::testing::Test {
  test::TempDir home;
  LiveLocations at = live_locations(home / "data", env::Environment::from({{"HOME", home.path().string()}}));
  std::shared_ptr<AgentAccounts> accounts = AgentAccounts::open({.locations = at, .env = env::Environment::from({}), .clock = rt::system_clock()});

  // Creates the parent directories first, since an ofstream would fail silently without them, and
  // replaces what the file held.
  void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Leaving out credentials stands for a sign-in that yielded nothing to store. The store_key
  // names the provider entry a login belongs to, which the Pi and Hermes tests use. Text given as
  // credentials must be valid JSON, because the parsed value is taken without a check.
  Result<void> store(HarnessKind harness, std::string key, std::optional<std::string> credentials,
                     std::optional<std::string> store_key = std::nullopt) {
    CapturedLogin login{.account_key = std::move(key),
                        .profile = {.email = "e@x.io"},
                        .store_key = std::move(store_key),
                        .credentials = credentials ? std::optional(*json::parse(*credentials)) : std::nullopt};
    // The runtime lasts for one call, and block_on waits for the task, so the files can be checked
    // once store returns.
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    return rt::block_on(runtime, accounts->store_finished_login(harness, std::move(login)));
  }
  // Looks on disk under the id derived from the key, so it tells a saved login from one that is
  // merely live.
  bool saved(HarnessKind harness, std::string_view key) {
    return read_slot(at.data_dir, harness, slot_id(harness, key)).has_value();
  }
};

TEST_F(AdoptLoginTest, CodexBecomesLiveOnlyWithoutAnotherAccountLive) {
  const auto auth = at.codex_home / "auth.json";
  const std::string key_a = R"({"OPENAI_API_KEY":"sk-a"})", key_b = R"({"OPENAI_API_KEY":"sk-b"})";
  ASSERT_TRUE(store(HarnessKind::Codex, "api-key:" + short_hash("sk-a"), key_a));
  // No login was live, so the first one stored goes live as well.
  EXPECT_EQ(live_account_key(at, HarnessKind::Codex), "api-key:" + short_hash("sk-a"));
  // A second account: saved, the live login left alone.
  ASSERT_TRUE(store(HarnessKind::Codex, "api-key:" + short_hash("sk-b"), key_b));
  EXPECT_TRUE(saved(HarnessKind::Codex, "api-key:" + short_hash("sk-b")));
  EXPECT_EQ(live_account_key(at, HarnessKind::Codex), "api-key:" + short_hash("sk-a"));
  // Signing in again to the live account rewrites the live file.
  put(auth, R"({"OPENAI_API_KEY":"sk-a","extra":1})");
  ASSERT_TRUE(store(HarnessKind::Codex, "api-key:" + short_hash("sk-a"), key_a));
  // The exact text shows that the file is replaced and not merged: extra is gone, and the JSON is
  // indented by two spaces.
  EXPECT_EQ(test::read_file(auth), "{\n  \"OPENAI_API_KEY\": \"sk-a\"\n}");
}

TEST_F(AdoptLoginTest, ClaudeCodeSwitchesOnlyOverNoOrTheSameAccount) {
  ASSERT_TRUE(store(HarnessKind::ClaudeCode, "uuid-a", R"({"claudeAiOauth":{"accessToken":"a"}})"));
  // The credentials carry no account id, so this uuid can only have come from the login's
  // account_key.
  EXPECT_EQ(live_account_key(at, HarnessKind::ClaudeCode), "uuid-a");
  ASSERT_TRUE(store(HarnessKind::ClaudeCode, "uuid-b", R"({"claudeAiOauth":{"accessToken":"b"}})"));
  EXPECT_EQ(live_account_key(at, HarnessKind::ClaudeCode), "uuid-a");
  // The tokens are checked besides the account, as a switch that changed just one of them would
  // leave uuid-a's name on uuid-b's login.
  EXPECT_EQ(test::read_file(at.claude_config_dir / ".credentials.json"), R"({"claudeAiOauth":{"accessToken":"a"}})");
  EXPECT_FALSE(std::filesystem::exists(home / ".claude.lock"));
}

TEST_F(AdoptLoginTest, AnExpiredCursorKeyIsReplacedByAnyLogin) {
  // An expiry of 5 ms after the epoch is long past on the system clock, so this key does not hold
  // its place although it belongs to another address.
  put(at.cursor_auth_file, R"({"apiKey":"old","email":"other@x.io","apiKeyExpiresAtMs":5})");
  ASSERT_TRUE(store(HarnessKind::Cursor, "new@x.io", R"({"apiKey":"new","email":"new@x.io"})"));
  EXPECT_EQ(live_account_key(at, HarnessKind::Cursor), "new@x.io");
  // The login now live has no expiry field and counts as still valid, so a third account is stored
  // without replacing it.
  ASSERT_TRUE(store(HarnessKind::Cursor, "third@x.io", R"({"apiKey":"3","email":"third@x.io"})"));
  EXPECT_EQ(live_account_key(at, HarnessKind::Cursor), "new@x.io");
}

TEST_F(AdoptLoginTest, PiInstallsOnlyWhereItsProviderHasNoOAuthEntry) {
  const auto file = at.pi_agent_dir / "auth.json";
  // Pi keeps one entry per provider in a single file, so whether a login may go live is decided
  // for its provider and not for the whole file.
  put(file, R"({"anthropic":{"type":"oauth","access":"theirs"}})");
  ASSERT_TRUE(store(HarnessKind::Pi, "anthropic:1", R"({"type":"oauth","access":"mine"})", "anthropic"));
  ASSERT_TRUE(store(HarnessKind::Pi, "openai-codex:2", R"({"type":"oauth","access":"codex"})", "openai-codex"));
  // Without a store_key there is no provider entry to write, so this login can only be saved.
  ASSERT_TRUE(store(HarnessKind::Pi, "nokey:3", R"({"type":"oauth","access":"x"})"));
  EXPECT_EQ(read_provider_oauth_entry(at, HarnessKind::Pi, "anthropic"), *json::parse(R"({"type":"oauth","access":"theirs"})"));
  // The new entry is added beside the anthropic one, which the check above found unchanged.
  EXPECT_EQ(read_provider_oauth_entry(at, HarnessKind::Pi, "openai-codex"), *json::parse(R"({"type":"oauth","access":"codex"})"));
  EXPECT_TRUE(saved(HarnessKind::Pi, "anthropic:1"));
  EXPECT_TRUE(saved(HarnessKind::Pi, "nokey:3"));
}

TEST_F(AdoptLoginTest, HermesIsSavedNeverInstalledAndBareLoginsAreNotSaved) {
  ASSERT_TRUE(store(HarnessKind::Hermes, "nous:1", R"({"id":"1"})", "nous"));
  EXPECT_TRUE(saved(HarnessKind::Hermes, "nous:1"));
  // Not even the directory may appear, which rules out an install that was begun and given up.
  EXPECT_FALSE(std::filesystem::exists(at.hermes_home));
  // Having no credentials is not an error: the call succeeds, but writes neither a slot nor a live
  // file.
  ASSERT_TRUE(store(HarnessKind::Codex, "nothing", std::nullopt));
  EXPECT_FALSE(saved(HarnessKind::Codex, "nothing"));
  EXPECT_FALSE(std::filesystem::exists(at.codex_home / "auth.json"));
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
