// A Cloud runner through the real engine program: it proves itself to the
// fake edge, takes the vault's grant and writes Claude Code's and Codex's
// logins into their own files (Codex's in the engine's managed Codex home,
// not the machine's), which the pinned real programs then read as
// signed in (`claude auth status`, `codex login status`); git gets the GitHub user as its identity;
// ListGithubRepos is the engine's own listing, at the GitHub API the
// settings name, not the Cloud's; no token reaches the engine's output.
#include <openssl/evp.h>

#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "support/agent_credentials.hpp"
#include "support/engine_process.hpp"
#include "support/fake_edge.hpp"
#include "support/fake_http_server.hpp"
#include "support/git_repo.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::credentials {
namespace {

using apps::testing::RunningEngine;
using test::FakeHttpServer;

const std::string github_token = "ghs_runner_e2e_token";

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string raw_key(EVP_PKEY* key, bool pub) {
  unsigned char out[32];
  std::size_t len = sizeof out;
  if (pub) EVP_PKEY_get_raw_public_key(key, out, &len);
  else EVP_PKEY_get_raw_private_key(key, out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Makes `e` a Cloud runner of `edge`: `runner.json` and a fresh
// `runner-key`, whose public half the edge checks.
void provision_runner(RunningEngine& e, test::FakeEdge& edge) {
  EVP_PKEY* generated = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &generated);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(generated, &EVP_PKEY_free);
  const std::string seed = raw_key(key.get(), false), pub = raw_key(key.get(), true);
  std::string der("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  der += seed + std::string("\x81\x21\x00", 3) + pub;
  edge.set_runner("cloud-runner1", pub, R"({"id":"5e55a0b1-cafe-4bad-beef-000000000002"})");
  std::filesystem::create_directories(e.home.data);
  test::write_file(e.home.data / "runner.json",
                   R"({"orgId":"org-1","userId":"u1","deviceId":"cloud-runner1","edgeUrl":")" + edge.base() + R"("})");
  test::write_file(e.home.data / "runner-key", der);
  e.env["TESSARIN_DEVICE_PLATFORM"] = "cloud";
}

// One run of an agent program in the runner's home: its exit status and
// its output, both streams together.
struct ProgramRun {
  int status = -1;
  std::string output;
};
ProgramRun run_program(const std::filesystem::path& program, std::vector<std::string> args,
                       const std::filesystem::path& home, const std::filesystem::path& scratch,
                       std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                         {"NO_COLOR", "1"},
                                         {"DISABLE_AUTOUPDATER", "1"},
                                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                         {"DISABLE_TELEMETRY", "1"}};
  env.merge(extra);
  const auto log = scratch / (program.filename().string() + ".out");
  test::EngineProcess child(program, std::move(args), std::move(env), log, log);
  auto status = child.wait_for(std::chrono::seconds(120));
  return {status.value_or(-1), child.out()};
}

struct RunnerCredentials : ::testing::Test {
  test::FakeEdge edge;
  // GitHub's REST API for the grant's token: the user and one repository.
  FakeHttpServer github{[](const FakeHttpServer::Seen& seen) -> FakeHttpServer::Reply {
    if (seen.header("Authorization") != "Bearer " + github_token) return {401, {}, R"({"message":"Bad credentials"})"};
    const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};
    if (seen.target == "/user") return {200, json_type, R"({"login":"runner-bot","id":42,"name":"Runner Bot"})"};
    if (seen.target.starts_with("/installation/repositories?per_page=100&page=1"))
      return {200, json_type,
              R"({"repositories":[{"full_name":"acme/engine","default_branch":"trunk","private":true,)"
              R"("pushed_at":"2026-12-01T00:00:00Z"}]})"};
    return {404, {}, "{}"};
  }};
  test::TempDir scratch;
  RunningEngine e;

  void SetUp() override {
    edge.set_grant(test::FakeEdge::grant_with_logins(
        test::unsigned_jwt(R"({"email":"runner@example.com","exp":4102444800,)"
                           R"("https://api.openai.com/auth":{"chatgpt_plan_type":"plus","chatgpt_account_id":"acc-granted"}})"),
        github_token));
    provision_runner(e, edge);
    e.env["TESSARIN_GITHUB_API_URL"] = github.base();
    e.start();
  }
  void TearDown() override {
    if (e.client) e.stop();
    if (!e.engine) return;
    for (const auto& secret : {github_token, std::string("sk-ant-oat01-granted"), std::string("rt-granted")}) {
      EXPECT_EQ(e.engine->out().find(secret), std::string::npos) << secret;
      EXPECT_EQ(e.engine->err().find(secret), std::string::npos) << secret;
    }
  }

  std::filesystem::path home() const { return e.home.home; }
  std::filesystem::path codex_home() const { return e.home.data / "codex-home"; }
  bool logins_written() const {
    return std::filesystem::exists(home() / ".claude" / ".credentials.json") &&
           std::filesystem::exists(codex_home() / "auth.json");
  }
};

TEST_F(RunnerCredentials, TheGrantsLoginsAreWrittenAndGitTakesTheGithubUser) {
  ASSERT_TRUE(eventually([&] { return logins_written(); })) << e.engine->out();
  EXPECT_FALSE(std::filesystem::exists(home() / ".codex" / "auth.json")) << "the machine's Codex home is left alone";
  EXPECT_TRUE(eventually([&] {
    auto name = test::run_git_sync(scratch.path(), {"config", "--file", (home() / ".gitconfig").string(), "user.name"});
    return name.out == "Runner Bot\n";
  })) << e.engine->out();
  EXPECT_EQ(test::read_file(home() / ".git-credentials"), "https://x-access-token:" + github_token + "@github.com\n");
  EXPECT_GE(edge.grants_asked(), 1u);
  EXPECT_EQ(edge.refused_tokens(), 0u);
}

TEST_F(RunnerCredentials, ListGithubReposIsTheEnginesOwnListing) {
  auto listed = e.call("ListGithubRepos", R"({"query":"ENGINE"})");
  EXPECT_EQ(listed,
            R"({"repos":[{"fullName":"acme/engine","cloneUrl":"https://github.com/acme/engine.git",)"
            R"("defaultBranch":"trunk","private":true,"pushedAt":1796083200000}]})");
  EXPECT_TRUE(edge.seen("GET", edge.org_route("/github/repos")).empty()) << "the Cloud's listing is not asked";
}

TEST_F(RunnerCredentials, TheRealCodexReadsItsLoginAsSignedIn) {
  const auto program = std::filesystem::path(TESSARIN_CODEX_AGENT_DIR) / "node_modules/.bin/codex";
  NEED_INSTALLED(test::missing_file(program, "Codex"));
  ASSERT_TRUE(eventually([&] { return logins_written(); })) << e.engine->out();
  e.stop();
  auto status = run_program(program, {"login", "status"}, home(), scratch.path(), {{"CODEX_HOME", codex_home().string()}});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("Logged in using ChatGPT"), std::string::npos) << status.output;
}

TEST_F(RunnerCredentials, TheRealClaudeCodeReadsItsLoginAsSignedIn) {
  const std::filesystem::path program = CLAUDE_CODE_PROGRAM;
  NEED_INSTALLED(test::missing_file(program, "Claude Code"));
  ASSERT_TRUE(eventually([&] { return logins_written(); })) << e.engine->out();
  e.stop();
  auto status = run_program(program, {"auth", "status"}, home(), scratch.path());
  ASSERT_EQ(status.status, 0) << status.output;
  auto report = json::parse(status.output.substr(std::min(status.output.find('{'), status.output.size())));
  ASSERT_TRUE(report) << status.output;
  ASSERT_TRUE(report->find("loggedIn")) << status.output;
  EXPECT_TRUE(report->find("loggedIn")->as_bool()) << status.output;
  EXPECT_EQ(report->find("authMethod")->as_string(), "claude.ai") << status.output;
  EXPECT_EQ(report->find("email")->as_string(), "runner@example.com") << status.output;
  EXPECT_EQ(report->find("subscriptionType")->as_string(), "pro") << status.output;
}

}  // namespace
}  // namespace tessarin::engine::credentials
