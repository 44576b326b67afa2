// The credentials service over a scripted vault, real git in a home of its
// own and a loopback fake of GitHub's REST API: the grant cache on an
// injected clock (hits, lapses, the vault's expiry, refusals never kept),
// the 401 that drops the GitHub grant and the refetch after it, the clone's
// credential step (a grant written and read back by git, a device without
// GitHub losing the store, an unreachable vault as the note), the GitHub
// user as git's identity, the agents' logins; and in every test, no token in
// any log line.
#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "engine/credentials/credentials.hpp"
#include "support/agent_credentials.hpp"
#include "support/fake_edge.hpp"
#include "support/fake_http_server.hpp"
#include "support/git_repo.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::credentials {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

const std::string github_token = "ghs_cache_secret_1";
const std::string second_token = "ghs_cache_secret_2";

// The vault: the answers the test queues (a grant's JSON, or an error
// text), the last one repeated; how often it was asked.
struct ScriptedVault {
  std::mutex mutex;
  std::deque<Result<std::string>> answers;
  int asked = 0;

  void grant(std::string json) {
    std::lock_guard lock(mutex);
    answers.emplace_back(std::move(json));
  }
  void unreachable(std::string text) {
    std::lock_guard lock(mutex);
    answers.emplace_back(fail(std::move(text)));
  }
  int count() {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::shared_ptr<dispatch::VaultAccess> access() {
    return std::make_shared<dispatch::VaultAccess>(
        dispatch::VaultAccess{.fetch = [this]() -> rt::Awaitable<Result<dispatch::VaultGrant>> {
          Result<std::string> answer = fail("nothing scripted");
          {
            std::lock_guard lock(mutex);
            ++asked;
            if (!answers.empty()) {
              answer = answers.front();
              if (answers.size() > 1) answers.pop_front();
            }
          }
          if (!answer) co_return std::unexpected(answer.error());
          co_return json::read<dispatch::VaultGrant>(std::string_view(*answer));
        }});
  }
};

std::string github_grant(const std::string& token, std::optional<int> expires_in = std::nullopt) {
  return R"({"github":{"token":")" + token + R"(")" +
         (expires_in ? R"(,"expiresIn":)" + std::to_string(*expires_in) : std::string()) + "}}";
}

// GitHub's REST API: the installation's one repository and the signed-in
// user, each for the one token it accepts now (401 for any other).
struct GithubFake {
  std::mutex mutex;
  std::string accepted = github_token;
  std::string user = R"({"login":"octocat","id":583231,"name":"The Octocat","email":null})";
  FakeHttpServer server{[this](const FakeHttpServer::Seen& seen) { return answer(seen); }};

  void accept(std::string token) {
    std::lock_guard lock(mutex);
    accepted = std::move(token);
  }
  FakeHttpServer::Reply answer(const FakeHttpServer::Seen& seen) {
    std::lock_guard lock(mutex);
    if (seen.header("Authorization") != "Bearer " + accepted) return {401, {}, R"({"message":"Bad credentials"})"};
    const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};
    if (seen.target == "/user") return {200, json_type, user};
    if (seen.target.starts_with("/installation/repositories"))
      return {200, json_type,
              R"({"repositories":[{"full_name":"acme/widgets","clone_url":"https://github.com/acme/widgets.git"}]})"};
    return {404, {}, "{}"};
  }
};

struct CredentialsTest : ::testing::Test {
  test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  // Moved only by the test: the cache's lapses without a wait.
  rt::SimClock clock;
  std::shared_ptr<http::Client> http = std::make_shared<http::Client>(
      runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  ScriptedVault vault;
  GithubFake github;
  std::filesystem::path home = dir / "home";

  std::size_t first_line = test::LogCapture::instance().lines().size();

  CredentialsTest() { std::filesystem::create_directories(home); }
  ~CredentialsTest() override { http->shutdown(); }

  // No token of any grant reaches a log line.
  void TearDown() override {
    const std::string secrets[] = {github_token, second_token, "ghs_s3cr", "sk-ant-o", "rt-granted", "eyJhbGci"};
    for (const auto& line : lines())
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // The lines logged since the test began.
  std::vector<std::string> lines() {
    auto all = test::LogCapture::instance().lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first_line, all.size())), all.end()};
  }
  std::size_t logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  agent_accounts::LiveLocations logins() {
    agent_accounts::LiveLocations at;
    at.data_dir = dir / "data";
    at.claude_config_dir = home / ".claude";
    at.claude_account_file = home / ".claude.json";
    at.codex_home = home / ".codex";
    return at;
  }
  CredentialsOptions options() {
    return CredentialsOptions{
        .vault = vault.access(),
        .http = http,
        .clock = clock,
        .git = GitHome{.home = home, .env = env::Environment::from_process(), .clock = rt::system_clock()},
        .logins = logins(),
        .github_api_base = github.server.base() + "/",
        .executor = runtime.executor()};
  }
  std::shared_ptr<Credentials> service(std::optional<CredentialsOptions> with = std::nullopt) {
    return std::make_shared<Credentials>(with ? std::move(*with) : options());
  }

  template <class T>
  T run(rt::Awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
      EXPECT_TRUE(rt::block_on(runtime, std::move(work)));
    } else {
      std::optional<T> out;
      auto done = rt::block_on(runtime, [&]() -> rt::Awaitable<void> { out.emplace(co_await std::move(work)); }());
      EXPECT_TRUE(done);
      return std::move(*out);
    }
  }
  std::string token_of(Credentials& c) {
    auto grant = run(c.fetch_vault_grant(VaultProvider::Github));
    if (!grant) return "refused: " + grant.error().text;
    return std::get<dispatch::GithubGrant>(*grant).token;
  }
  // A global setting of git in this home, or "" when unset.
  std::string git_global(const std::string& key) {
    auto got = test::run_git_sync(dir.path(), {"config", "--file", (home / ".gitconfig").string(), "--get-all", key});
    while (!got.out.empty() && got.out.back() == '\n') got.out.pop_back();
    return got.out;
  }
};

TEST_F(CredentialsTest, TheCacheAnswersUntilTheGrantLapsesOnTheClock) {
  struct Case {
    const char* what;
    std::optional<int> expires_in;
    std::chrono::seconds kept;  // a fetch this long after the first is still a hit, one second later a miss
  };
  const Case cases[] = {
      {"without an expiry: the service's own lifetime", std::nullopt, grant_cache_lifetime - 1s},
      {"the vault's expiry less the margin", 600, 539s},
      {"a long expiry is kept as long", 3600, 3539s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedVault fresh;
    fresh.grant(github_grant(github_token, c.expires_in));
    auto with = options();
    with.vault = fresh.access();
    auto creds = service(std::move(with));
    EXPECT_EQ(token_of(*creds), github_token);
    EXPECT_EQ(fresh.count(), 1);
    clock.advance(c.kept);
    EXPECT_EQ(token_of(*creds), github_token);
    EXPECT_EQ(fresh.count(), 1) << "a hit asks nothing";
    clock.advance(1s);
    EXPECT_EQ(token_of(*creds), github_token);
    EXPECT_EQ(fresh.count(), 2) << "a lapsed grant is asked again";
  }
}

TEST_F(CredentialsTest, AGrantAboutToLapseIsNeverKeptAndRefusalsAreNeverKept) {
  vault.grant(github_grant(github_token, 30));
  auto creds = service();
  EXPECT_EQ(token_of(*creds), github_token) << "the answer itself is used";
  EXPECT_EQ(token_of(*creds), github_token);
  EXPECT_EQ(vault.count(), 2);

  ScriptedVault refusing;
  refusing.grant("{}");
  refusing.unreachable("Tessarin Cloud answered HTTP 503");
  refusing.grant(github_grant(second_token));
  auto with = options();
  with.vault = refusing.access();
  auto later = service(std::move(with));
  EXPECT_EQ(token_of(*later), "refused: the vault grants no GitHub credential");
  auto unreachable = run(later->fetch_vault_grant(VaultProvider::Github));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, GrantFailureKind::VaultUnreachable);
  EXPECT_EQ(unreachable.error().text, "Tessarin Cloud answered HTTP 503");
  EXPECT_EQ(token_of(*later), second_token) << "GitHub connected since: seen at once";
  EXPECT_EQ(refusing.count(), 3);
}

TEST_F(CredentialsTest, AGithub401DropsTheGrantAndTheNextListingAsksTheVaultAgain) {
  vault.grant(github_grant(github_token));
  vault.grant(github_grant(second_token));
  auto creds = service();
  auto first = run(source_control::list_github_repos(*creds, *http, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].full_name, "acme/widgets");

  // GitHub revokes the token the cache holds.
  github.accept(second_token);
  auto rejected = run(source_control::list_github_repos(*creds, *http, std::nullopt));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "GitHub rejected this device's token \u2014 reconnect GitHub in Settings \u2192 Cloud");
  EXPECT_EQ(vault.count(), 1) << "the cache answered until GitHub refused";

  auto again = run(source_control::list_github_repos(*creds, *http, std::nullopt));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 1u);
  EXPECT_EQ(vault.count(), 2) << "the dropped grant was asked again";
  EXPECT_EQ(test::read_file(home / ".git-credentials"), "https://x-access-token:" + second_token + "@github.com\n");
}

TEST_F(CredentialsTest, TheClonesCredentialStepWritesRemovesOrNotes) {
  vault.grant(github_grant("ghs_s3cr/et"));
  vault.grant("{}");
  vault.unreachable("Couldn't reach Tessarin Cloud: connection refused");
  auto creds = service();

  // A grant: git's store and helper, which git itself reads back.
  EXPECT_EQ(run(creds->refresh_clone_credentials()), std::nullopt);
  EXPECT_EQ(test::file_mode(home / ".git-credentials"), 0600u);
  EXPECT_EQ(git_global("credential.helper"), "store");
  test::TempDir io;
  test::write_file(io / "in", "protocol=https\nhost=github.com\n\n");
  const std::string fill = "HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                           "' GIT_TERMINAL_PROMPT=0 git credential fill < '" + (io / "in").string() + "' > '" +
                           (io / "out").string() + "'";
  ASSERT_EQ(std::system(fill.c_str()), 0);
  const auto filled = test::read_file(io / "out");
  EXPECT_NE(filled.find("username=x-access-token\n"), std::string::npos) << filled;
  EXPECT_NE(filled.find("password=ghs_s3cr/et\n"), std::string::npos) << filled;

  // GitHub disconnected: the store and the engine's helper go, a helper
  // the user set stays.
  test::run_git_sync(dir.path(), {"config", "--file", (home / ".gitconfig").string(), "--add", "credential.helper",
                                  "cache --timeout=60"});
  creds->drop_github_grant();
  EXPECT_EQ(run(creds->refresh_clone_credentials()), "the vault grants no GitHub credential");
  EXPECT_FALSE(std::filesystem::exists(home / ".git-credentials"));
  EXPECT_EQ(git_global("credential.helper"), "cache --timeout=60");
  EXPECT_EQ(logged("credentials: removed git credentials (GitHub not connected)"), 1u);
  // Removing again finds nothing and does not fail.
  run(creds->remove_git_credentials());

  // The vault unreachable: its text is the note, nothing is touched.
  EXPECT_EQ(run(creds->refresh_clone_credentials()), "Couldn't reach Tessarin Cloud: connection refused");
}

TEST_F(CredentialsTest, TheGithubUserBecomesGitsIdentityAndAFailedLookupIsLogged) {
  vault.grant(github_grant(github_token));
  auto creds = service();
  run(creds->look_up_github_user());
  EXPECT_EQ(git_global("user.name"), "The Octocat");
  EXPECT_EQ(git_global("user.email"), "583231+octocat@users.noreply.github.com");

  {
    std::lock_guard lock(github.mutex);
    github.user = R"({"login":"hubot","id":7,"name":"","email":"hubot@example.com"})";
  }
  run(creds->look_up_github_user());
  EXPECT_EQ(git_global("user.name"), "hubot") << "a blank name gives the login";
  EXPECT_EQ(git_global("user.email"), "hubot@example.com");

  EXPECT_EQ(logged("credentials: GitHub user lookup failed"), 0u);
  github.accept("someone else's");
  run(creds->look_up_github_user());
  EXPECT_EQ(logged("credentials: GitHub user lookup failed"), 1u);
  EXPECT_EQ(git_global("user.name"), "hubot") << "a failed lookup changes nothing";
  EXPECT_EQ(vault.count(), 1);
  (void)token_of(*creds);
  EXPECT_EQ(vault.count(), 2) << "the refused grant was dropped";
}

TEST_F(CredentialsTest, TheAgentsLoginsAreWrittenUnlessTheirKeyIsInTheEnvironment) {
  const auto jwt = test::unsigned_jwt(R"({"email":"runner@example.com","exp":4102444800})");
  struct Case {
    const char* what;
    bool anthropic_key, openai_key;
  };
  for (const auto& c : {Case{"no keys", false, false}, Case{"an Anthropic key", true, false},
                        Case{"an OpenAI key", false, true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home / ".claude");
    std::filesystem::remove_all(home / ".codex");
    std::filesystem::remove(home / ".claude.json");
    ScriptedVault logins;
    logins.grant(test::FakeEdge::grant_with_logins(jwt));
    auto with = options();
    with.vault = logins.access();
    with.anthropic_key_in_env = c.anthropic_key;
    with.openai_key_in_env = c.openai_key;
    auto creds = service(std::move(with));
    run(creds->write_agent_logins());
    EXPECT_EQ(std::filesystem::exists(home / ".claude" / ".credentials.json"), !c.anthropic_key);
    EXPECT_EQ(std::filesystem::exists(home / ".codex" / "auth.json"), !c.openai_key);
    if (!c.anthropic_key) {
      auto live = json::parse(test::read_file(home / ".claude" / ".credentials.json"));
      ASSERT_TRUE(live);
      EXPECT_EQ(live->find("claudeAiOauth")->find("accessToken")->as_string(), "sk-ant-oat01-granted");
      EXPECT_EQ(test::file_mode(home / ".claude" / ".credentials.json"), 0600u);
      auto account = json::parse(test::read_file(home / ".claude.json"));
      ASSERT_TRUE(account);
      EXPECT_EQ(account->find("oauthAccount")->find("emailAddress")->as_string(), "runner@example.com");
      EXPECT_FALSE(std::filesystem::exists(home / ".claude.lock")) << "Claude Code's lock is released";
    }
    if (!c.openai_key) {
      auto auth = json::parse(test::read_file(home / ".codex" / "auth.json"));
      ASSERT_TRUE(auth);
      EXPECT_EQ(auth->find("tokens")->find("refresh_token")->as_string(), "rt-granted");
      EXPECT_EQ(test::file_mode(home / ".codex" / "auth.json"), 0600u);
    }
    EXPECT_EQ(logins.count(), 1) << "one vault answer serves every agent";
  }
}

// The session runtime asks before an agent starts: the agent's login is
// installed from the grant when it differs from the one installed, and the
// fingerprint follows the grant, not the vault's reachability.
TEST_F(CredentialsTest, TheFingerprintInstallsTheGrantsLoginAndFollowsIt) {
  const auto jwt = test::unsigned_jwt(R"({"email":"runner@example.com","exp":4102444800})");
  const auto rotated = test::unsigned_jwt(R"({"email":"runner@example.com","exp":4102444900})");
  const auto managed = dir / "data" / "codex-home";
  auto with = options();
  with.logins.codex_home = managed;
  // The vault's answers in turn, the last repeated.
  vault.grant(test::FakeEdge::grant_with_logins(jwt));
  vault.grant(test::FakeEdge::grant_with_logins(rotated));
  vault.unreachable("edge down");
  vault.grant(test::FakeEdge::grant_with_logins(jwt));
  auto creds = service(std::move(with));
  auto print = [&](doc::HarnessKind kind) { return run(creds->fingerprint(kind)); };
  auto codex_token = [&] {
    auto auth = json::parse(test::read_file(managed / "auth.json"));
    return auth ? auth->find("tokens")->find("access_token")->as_string() : std::string("unreadable");
  };

  EXPECT_EQ(print(doc::HarnessKind::Mock), std::nullopt) << "no vault login for other agents";
  EXPECT_EQ(vault.count(), 0);
  const auto first = print(doc::HarnessKind::Codex);
  ASSERT_TRUE(first);
  EXPECT_EQ(codex_token(), jwt) << "Codex's login lands in the managed home";
  EXPECT_FALSE(std::filesystem::exists(home / ".codex" / "auth.json"));
  const auto claude = print(doc::HarnessKind::ClaudeCode);
  ASSERT_TRUE(claude);
  EXPECT_NE(claude, first);
  EXPECT_TRUE(std::filesystem::exists(home / ".claude" / ".credentials.json"));

  // The same grant: what Codex made of its login since (its own token
  // refresh) is not written over at every start.
  test::write_file(managed / "auth.json", R"({"tokens":{"access_token":"refreshed-by-codex"}})");
  EXPECT_EQ(print(doc::HarnessKind::Codex), first);
  EXPECT_EQ(codex_token(), "refreshed-by-codex");
  EXPECT_EQ(vault.count(), 1);

  struct Step {
    const char* what;
    bool changed;
    std::string token;
  };
  std::optional<std::string> last = first;
  for (const auto& step : {Step{"a rotated login", true, rotated}, Step{"the vault unreachable", false, rotated},
                           Step{"the login back", true, jwt}}) {
    SCOPED_TRACE(step.what);
    clock.advance(grant_cache_lifetime + 1s);
    auto now = print(doc::HarnessKind::Codex);
    ASSERT_TRUE(now);
    EXPECT_EQ(now != last, step.changed);
    EXPECT_EQ(codex_token(), step.token);
    last = now;
  }

  // A key in the environment: the login is the key, not the vault's.
  std::filesystem::remove_all(managed);
  auto keyed = options();
  keyed.logins.codex_home = managed;
  keyed.openai_key_in_env = true;
  auto with_key = service(std::move(keyed));
  EXPECT_EQ(run(with_key->fingerprint(doc::HarnessKind::Codex)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(managed / "auth.json"));
}

TEST_F(CredentialsTest, AMachinesOwnClaudeKeysStayAndABrokenLoginWritesNothing) {
  std::filesystem::create_directories(home / ".claude");
  test::write_file(home / ".claude" / ".credentials.json",
                   R"({"claudeAiOauth":{"accessToken":"old"},"mcpOAuth":{"server":"kept"}})");
  vault.grant(test::FakeEdge::grant_with_logins(test::unsigned_jwt("{}")));
  auto creds = service();
  run(creds->write_agent_logins());
  auto live = json::parse(test::read_file(home / ".claude" / ".credentials.json"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->find("claudeAiOauth")->find("accessToken")->as_string(), "sk-ant-oat01-granted");
  ASSERT_TRUE(live->find("mcpOAuth"));
  EXPECT_EQ(live->find("mcpOAuth")->find("server")->as_string(), "kept");

  ScriptedVault broken;
  broken.grant(R"({"claude":{"credentials":{"refreshToken":"r"},"profile":{"email":"a@b.c"}},"codex":{"authJson":[1]}})");
  auto with = options();
  with.vault = broken.access();
  run(service(std::move(with))->write_agent_logins());
  live = json::parse(test::read_file(home / ".claude" / ".credentials.json"));
  EXPECT_EQ(live->find("claudeAiOauth")->find("accessToken")->as_string(), "sk-ant-oat01-granted") << "left as it was";
  auto auth = json::parse(test::read_file(home / ".codex" / "auth.json"));
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->is_object()) << "left as it was";
  EXPECT_EQ(logged("credentials: failed to write an agent login"), 2u);
}

// Callers that miss while the vault is being asked wait for its answer
// instead of asking again: one request for every waiter, in simulated time.
struct SharedFetch : test::SimulatedRuntime {};

TEST_F(SharedFetch, MissesDuringAVaultRequestShareItsAnswer) {
  int asked = 0;
  auto vault = std::make_shared<dispatch::VaultAccess>(
      dispatch::VaultAccess{.fetch = [this, &asked]() -> rt::Awaitable<Result<dispatch::VaultGrant>> {
        ++asked;
        co_await rt::sleep(clock, 2s);
        co_return json::read<dispatch::VaultGrant>(std::string_view(github_grant(github_token)));
      }});
  test::TempDir dir;
  auto creds = std::make_shared<Credentials>(CredentialsOptions{
      .vault = vault,
      .http = nullptr,
      .clock = clock,
      .git = GitHome{.home = dir.path(), .env = env::Environment::from({}), .clock = clock},
      .logins = {},
      .executor = ex});
  auto first = start([creds] { return creds->fetch_vault_grant(VaultProvider::Github); });
  auto second = start([creds] { return creds->fetch_vault_grant(VaultProvider::Github); });
  auto third = start([creds] { return creds->fetch_vault_grant(VaultProvider::Codex); });
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(first.is_finished());
  clock.advance(2s);
  auto a = finish(first), b = finish(second), c = finish(third);
  ASSERT_TRUE(a && *a && b && *b && c);
  EXPECT_EQ(std::get<dispatch::GithubGrant>(**a).token, github_token);
  EXPECT_EQ(std::get<dispatch::GithubGrant>(**b).token, github_token);
  ASSERT_FALSE(*c) << "the answer grants no Codex login";
  EXPECT_EQ(c->error().text, "the vault grants no Codex login");
  EXPECT_EQ(asked, 1) << "one request served all three";
}

}  // namespace
}  // namespace tessarin::engine::credentials
