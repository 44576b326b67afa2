// Making a saved Claude Code login live while another is: tokens that outlive
// the next five minutes on the accounts' clock go live as they are; tokens
// closer to their end are refreshed at the provider first, a refused refresh
// stops the switch with the "has expired" text and leaves the live files as
// they were, and a refresh that fails otherwise switches the saved tokens.
// The login already live is switched as it is. Then the pinned programs
// read what a switch wrote: Claude Code its account, `codex login status`
// its login. Those two skip when the pinned programs are not installed.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/http/client.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "support/agent_credentials.hpp"
#include "support/captured_run.hpp"
#include "support/fake_http_server.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using test::FakeHttpServer;
using H = HarnessKind;

// Saved expiries are written as this value plus a case's left_ms, in milliseconds: 300'000 left
// gives an expiresAt of 1'800'000'300'000. The live login's own expiry lies far beyond it.
constexpr std::int64_t wall_now = 1'800'000'000'000;
// In Claude Code's own form: it counts a login without its scopes as none.
const std::string live_credentials =
    R"({"claudeAiOauth":{"accessToken":"tok-a","refreshToken":"rt-a","expiresAt":4102444800000,)"
    R"("scopes":["user:inference","user:profile"],"subscriptionType":"max"},"mcpOAuth":{"m":1}})";

// A file that cannot be opened reads as an empty string, so its absence shows up in the caller's
// comparison and not here.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The members depend on their order of declaration. The provider's handler uses the mutex and the
// list above it, env needs both the home path and the provider's address, and the client and
// accounts need the runtime and clock. Destruction runs the other way, so the runtime outlives the
// client and accounts that work on its executor.
struct ActivateClaude : ::testing::Test {
  // Guards refreshes, which the provider's handler appends to and the test body clears and copies.
  std::mutex mutex;
  std::vector<std::string> refreshes;  // the refresh tokens the provider was sent
  // The refresh token alone picks the answer: rt-good gets new tokens, rt-broken gets a 503, and
  // anything else is refused as an invalid grant. A new case therefore steers the provider through
  // the token it saves.
  FakeHttpServer provider{[this](const FakeHttpServer::Seen& seen) -> FakeHttpServer::Reply {
    if (seen.target != "/v1/oauth/token") return {404, {}, ""};
    auto body = json::parse(seen.body);
    // A body that is not JSON, or has no string refresh_token, counts as an empty token. It is
    // still recorded and then refused, so a malformed request shows up in asked() instead of
    // vanishing.
    const auto* token = body ? body->find("refresh_token") : nullptr;
    const std::string given = token && token->is_string() ? token->as_string() : "";
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer is chosen, so refused and failed refreshes are seen by the
      // tests as well as granted ones.
      refreshes.push_back(given);
    }
    if (given == "rt-good") return {200, {}, R"({"access_token":"tok-refreshed","refresh_token":"rt-next","expires_in":3600})"};
    if (given == "rt-broken") return {503, {}, ""};
    return {400, {}, R"({"error":"invalid_grant"})"};
  }};
  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // The accounts' clock: its wall time is what the tokens' expiry is read
  // against; it never moves by itself.
  rt::SimClock clock{{}, wall_now};
  // Both live_locations and provider_endpoints_from take this environment, so the files switched
  // and the address asked come from the fixture and not from the process's own variables.
  env::Environment env = env::Environment::from({{"HOME", home.string()}, {"TESSARIN_AGENT_PROVIDER_BASE", provider.base()}});
  // Unlike the accounts, the client runs on the system clock: a time limit measured on a clock
  // that stands still would never run out. Plain HTTP to loopback has to be allowed for the fake
  // provider.
  std::shared_ptr<http::Client> client =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  std::shared_ptr<AgentAccounts> accounts;

  // The directory comes first because an ofstream does not create one and would fail silently.
  // Both live files are in place before the accounts are opened, so uuid-a is the live login from
  // the start.
  ActivateClaude() {
    std::filesystem::create_directories(home / ".claude");
    live("uuid-a", "a@x.io");
    std::ofstream(home / ".claude" / ".credentials.json") << live_credentials;
    accounts = AgentAccounts::open({.locations = live_locations(data, env),
                                    .env = env,
                                    .clock = clock,
                                    .executor = runtime.executor(),
                                    .http = client,
                                    .endpoints = provider_endpoints_from(env)});
  }
  // Runs before any member is destroyed, so the client shuts down while the runtime under it still
  // exists.
  ~ActivateClaude() override { client->shutdown(); }

  // Replaces only the file that names the account. The tokens live in .credentials.json, so a test
  // that changes the live login has to write that file too, or the two will describe different
  // accounts.
  void live(const std::string& uuid, const std::string& email) {
    std::ofstream(home / ".claude.json") << R"({"theme":"dark","oauthAccount":{"accountUuid":")" + uuid +
                                                R"(","emailAddress":")" + email + R"("}})";
  }
  // A saved login of account `uuid` whose token ends `left_ms` after now.
  std::string save(const std::string& uuid, const std::string& email, std::int64_t left_ms,
                   const std::string& refresh_token) {
    // The access token is built from the uuid, so uuid-b is saved with tok-uuid-b. That tells a
    // login switched as saved from one the provider renewed, which carries tok-refreshed. A
    // negative left_ms gives a token that has already ended.
    Slot slot{.id = slot_id(H::ClaudeCode, uuid),
              .harness = H::ClaudeCode,
              .account_key = uuid,
              .profile = {.email = email, .display_name = {}, .organization = {}, .plan = {}, .auth_kind = AuthKind::OAuth},
              .credentials = json::parse(R"({"claudeAiOauth":{"accessToken":"tok-)" + uuid + R"(","refreshToken":")" +
                                         refresh_token + R"(","expiresAt":)" + std::to_string(wall_now + left_ms) +
                                         R"(,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}})")
                                 .value(),
              .claude_config = json::parse(R"({"oauthAccount":{"accountUuid":")" + uuid + R"(","emailAddress":")" +
                                           email + R"("}})")
                                   .value(),
              .saved_at = 1};
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(save_slot(data, slot));
    return slot.id;
  }
  // Waits for the switch to finish, so the live files and the provider's record can be checked as
  // soon as it returns. A failure comes back as a value, which lets a test compare its message.
  Result<api::AgentAccountsSnapshot> activate(H harness, const std::string& id) {
    auto done = rt::block_on(runtime, accounts->activate(harness, id));
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*done);
  }
  // Gives a word in place of a token when there is none: "unreadable" if the file does not parse,
  // "none" if the field is missing or not a string. A failed comparison then tells which it was.
  std::string live_token() {
    auto credentials = json::parse(read_text(home / ".claude" / ".credentials.json"));
    if (!credentials) return "unreadable";
    const auto* token = credentials->find("claudeAiOauth");
    token = token ? token->find("accessToken") : nullptr;
    return token && token->is_string() ? token->as_string() : "none";
  }
  // Here an unparsable file and a missing account both give "none".
  std::string live_uuid() {
    auto account = json::parse(read_text(home / ".claude.json"));
    const auto* uuid = account ? account->find("oauthAccount") : nullptr;
    uuid = uuid ? uuid->find("accountUuid") : nullptr;
    return uuid && uuid->is_string() ? uuid->as_string() : "none";
  }
  // Returns a copy made under the lock, so the caller compares a list that can no longer change.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    return refreshes;
  }
};

TEST_F(ActivateClaude, TokensNearTheirEndAreRefreshedFirstAndARefusalStopsTheSwitch) {
  struct Case {
    const char* name;
    std::int64_t left_ms;
    const char* refresh_token;
    std::vector<std::string> refreshed;  // what the provider was asked
    std::string token;                   // the live token after the call
    // Set only where the switch must fail; it also decides which group of checks the case runs.
    std::optional<std::string> error;
  };
  const std::string expired = "The saved Claude login for b@x.io has expired. Sign in to it again with Add account, then switch.";
  // The margin of 300'000 ms is inclusive: exactly that much left is refreshed, one millisecond
  // more is not. The expected token shows the path taken: tok-uuid-b was switched as saved,
  // tok-refreshed came from the provider, and tok-a means the switch never happened.
  const Case cases[] = {
      {"ten minutes left: as it is", 600'000, "rt-good", {}, "tok-uuid-b", std::nullopt},
      {"a millisecond past the margin: as it is", 300'001, "rt-good", {}, "tok-uuid-b", std::nullopt},
      {"exactly the margin: refreshed", 300'000, "rt-good", {"rt-good"}, "tok-refreshed", std::nullopt},
      {"two minutes left: refreshed", 120'000, "rt-good", {"rt-good"}, "tok-refreshed", std::nullopt},
      {"already expired: refreshed", -60'000, "rt-good", {"rt-good"}, "tok-refreshed", std::nullopt},
      {"refused: the switch stops", 120'000, "rt-gone", {"rt-gone"}, "tok-a", expired},
      {"the provider is down: switched as saved", 120'000, "rt-broken", {"rt-broken"}, "tok-uuid-b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left uuid-b live, and a login that is already live is switched
    // without a refresh. Without putting both files back, the cases near the margin would no
    // longer test it.
    live("uuid-a", "a@x.io");
    std::ofstream(home / ".claude" / ".credentials.json") << live_credentials;
    {
      std::lock_guard lock(mutex);
      // The fixture is shared by the whole loop, so requests of earlier cases would otherwise
      // count against this one.
      refreshes.clear();
    }
    const auto b = save("uuid-b", "b@x.io", c.left_ms, c.refresh_token);
    auto switched = activate(H::ClaudeCode, b);
    EXPECT_EQ(asked(), c.refreshed);
    EXPECT_EQ(live_token(), c.token);
    if (c.error) {
      // Has to end the test on an unexpected success, since reading error() from a result that
      // holds a value is undefined.
      ASSERT_FALSE(switched);
      EXPECT_EQ(switched.error().message(), *c.error);
      EXPECT_EQ(live_uuid(), "uuid-a") << "no live file changed";
      // Compared as text, so even rewriting the same JSON in another layout would fail, as would
      // losing the mcpOAuth entry beside the login.
      EXPECT_EQ(read_text(home / ".claude" / ".credentials.json"), live_credentials);
    } else {
      ASSERT_TRUE(switched) << switched.error().message();
      EXPECT_EQ(live_uuid(), "uuid-b");
    }
    // The refresh lock is given back on every path.
    EXPECT_FALSE(std::filesystem::exists(home / ".claude" / ".oauth_refresh.lock"));
    // This lock sits beside the .claude directory, not in it. The next case uses the same home and
    // would run into a lock left behind.
    EXPECT_FALSE(std::filesystem::exists(home / ".claude.lock"));
    // Drops the saved login, with whatever tokens this case left in it, before the next case saves
    // its own under the same id.
    std::filesystem::remove(data / "agent-accounts" / "claude-code" / (b + ".json"));
  }
}

TEST_F(ActivateClaude, TheLiveLoginIsSwitchedAsItIsHoweverCloseItsEnd) {
  // Claude Code's own login, its tokens about to end: Claude Code renews
  // them itself, so no refresh is asked for.
  live("uuid-b", "b@x.io");
  std::ofstream(home / ".claude" / ".credentials.json")
      << R"({"claudeAiOauth":{"accessToken":"tok-b","refreshToken":"rt-good","expiresAt":)" +
             std::to_string(wall_now + 60'000) + "}}";
  // With 60'000 ms left and rt-good as its token, a saved login would be refreshed and go live as
  // tok-refreshed. An empty request list together with tok-b shows that being live is what exempts
  // it. The test saves no slot for uuid-b; it only works out the id.
  auto switched = activate(H::ClaudeCode, slot_id(H::ClaudeCode, "uuid-b"));
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(live_uuid(), "uuid-b");
  EXPECT_EQ(live_token(), "tok-b");
}

TEST_F(ActivateClaude, TheRealClaudeCodeReadsTheAccountASwitchWrote) {
  const auto program = std::filesystem::path(TESSARIN_CLAUDE_CODE_DIR) / "node_modules/.bin/claude";
  NEED_INSTALLED(test::missing_file(program, "the pinned Claude Code"));
  // An hour left is well past the margin, so the switch needs no refresh.
  const auto b = save("uuid-b", "b@x.io", 3'600'000, "rt-good");
  // Nothing here saves uuid-a, only its id is computed. Switching back to it works only if the
  // accounts kept that login when uuid-b took its place.
  const auto a = slot_id(H::ClaudeCode, "uuid-a");
  // HOME points the program at the test's own files, so it reports the login the switch wrote and
  // not that of whoever runs the test.
  const std::map<std::string, std::string> vars{{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  // uuid-a is live at the start, so uuid-b goes first; in this order both rounds really change the
  // live account.
  for (const auto& [id, email] : {std::pair{b, "b@x.io"}, std::pair{a, "a@x.io"}}) {
    SCOPED_TRACE(email);
    auto switched = activate(H::ClaudeCode, id);
    ASSERT_TRUE(switched) << switched.error().message();
    auto status = test::run_captured({program.string(), "auth", "status"}, vars);
    ASSERT_EQ(status.exit_code, 0) << status.out;
    auto told = json::parse(status.out);
    ASSERT_TRUE(told) << status.out;
    EXPECT_EQ(json::write(*told->find("loggedIn")), "true") << status.out;
    // json::write gives a string with its quotes, so the expected address is wrapped in quotes as
    // well.
    EXPECT_EQ(json::write(*told->find("email")), "\"" + std::string(email) + "\"") << status.out;
  }
}

TEST_F(ActivateClaude, TheRealCodexReadsTheLoginASwitchWrote) {
  const auto program = std::filesystem::path(TESSARIN_CODEX_AGENT_DIR) / "node_modules/.bin/codex";
  NEED_INSTALLED(test::missing_file(program, "the pinned Codex"));
  const std::string api_key = R"({"OPENAI_API_KEY":"sk-live-9876"})";
  const std::string chatgpt =
      R"({"tokens":{"id_token":")" +
      test::unsigned_jwt(R"({"email":"c@x.io","https://api.openai.com/auth":{"chatgpt_account_id":"acc","chatgpt_user_id":"usr","chatgpt_plan_type":"pro"}})") +
      R"(","access_token":"at-secret","refresh_token":"rt-secret","account_id":"acc"},"last_refresh":"2030-01-01T00:00:00Z"})";
  std::filesystem::create_directories(home / ".codex");
  // Each login is saved by being listed while live.
  for (const auto& auth : {api_key, chatgpt}) {
    // The second round overwrites the first, so afterwards the ChatGPT login is live and the API
    // key exists only as a saved login.
    std::ofstream(home / ".codex" / "auth.json") << auth;
    ASSERT_TRUE(rt::block_on(runtime, accounts->list(false)));
  }
  const std::map<std::string, std::string> vars{{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  struct Case {
    std::string id;
    std::string says;
  };
  // An API key login is identified by a hash of its key, a ChatGPT login by user id and account id
  // joined with "::", here usr and acc. The API key comes first because the ChatGPT login is live
  // by now, so both rounds change the live file.
  const Case cases[] = {{slot_id(H::Codex, "api-key:" + short_hash("sk-live-9876")), "API key"},
                        {slot_id(H::Codex, "usr::acc"), "Logged in using ChatGPT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto switched = activate(H::Codex, c.id);
    ASSERT_TRUE(switched) << switched.error().message();
    // It tells on its error stream.
    auto status = test::run_captured({"/bin/sh", "-c", "exec \"$0\" login status 2>&1", program.string()}, vars);
    EXPECT_EQ(status.exit_code, 0) << status.out;
    EXPECT_NE(status.out.find(c.says), std::string::npos) << status.out;
  }
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
