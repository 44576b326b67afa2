// Sign-ins made for the Cloud: which Codex "auth.json" is a whole login for
// it, the failure texts of a child that ended without one, the wiping of a
// private home, and the Codex watcher against scripted `codex login`
// programs: a login handed over whole and nothing saved here, an API key
// refused while the child still runs, an unfinished file, a URL that comes
// late, the hand-over's refusal, the 900 s limit, a cancel, and the agents
// that cannot be connected.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "base/http/client.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/sign_in/cloud_sign_in.hpp"
#include "engine/agent_accounts/sign_in/sign_in_home.hpp"
#include "support/agent_credentials.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

// Drives the Codex sign-in for the Cloud from start to outcome with small shell scripts in place
// of the real program, after checking the helpers it rests on one by one. A fixture test writes
// its script first, starts the login, then polls the returned id until the answer is no longer
// pending. The hand-over records what it is given in `handed`, guarded by `mutex` because it runs
// for the sign-in while the test thread polls. Each end of a login is then checked from outside:
// the reply's text, the child's pid and the private home on disk.
std::optional<json::Value> parsed(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

TEST(CloudSignIn, WhichAuthFilesAreAWholeLogin) {
  // Presence decides here, not value. A "tokens" member, even null, rules out ApiKey, so a null
  // "tokens" beside "sk-x" is Incomplete, while a lone OPENAI_API_KEY counts as ApiKey even when
  // it is null. Complete needs all three tokens as non-empty strings: the number 7 or "" in one of
  // them is enough to fail.
  const std::vector<std::pair<std::string, CodexCloudAuth>> cases = {
      {R"({"tokens":{"id_token":"i","access_token":"a","refresh_token":"r"}})", CodexCloudAuth::Complete},
      {R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"i","access_token":"a","refresh_token":"r","account_id":"x"}})",
       CodexCloudAuth::Complete},
      {R"({"tokens":{"id_token":"i","access_token":"a","refresh_token":""}})", CodexCloudAuth::Incomplete},
      {R"({"tokens":{"id_token":"i","access_token":"a"}})", CodexCloudAuth::Incomplete},
      {R"({"tokens":{"id_token":"i","access_token":7,"refresh_token":"r"}})", CodexCloudAuth::Incomplete},
      {R"({"tokens":"i a r"})", CodexCloudAuth::Incomplete},
      // An API key counts only when there are no tokens at all.
      {R"({"OPENAI_API_KEY":"sk-x"})", CodexCloudAuth::ApiKey},
      {R"({"OPENAI_API_KEY":null})", CodexCloudAuth::ApiKey},
      {R"({"tokens":null,"OPENAI_API_KEY":"sk-x"})", CodexCloudAuth::Incomplete},
      {R"({})", CodexCloudAuth::Incomplete},
      {R"([1])", CodexCloudAuth::Incomplete},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(codex_cloud_auth(parsed(text)), want) << text;
  // No value at all, which is what parsed() gives for text that is not JSON, ranks as unfinished
  // and not as a kind of its own.
  EXPECT_EQ(codex_cloud_auth(std::nullopt), CodexCloudAuth::Incomplete);
}

TEST(CloudSignIn, FailureTextsOfAChildThatEndedWithoutALogin) {
  const std::string jwt = test::unsigned_jwt(R"({"sub":"x"})");
  // With exit code 0 the output is ignored: even an "Error:" line gives the fixed text, since the
  // child itself claimed success.
  EXPECT_EQ(codex_failure_text(ChildExited{0}, "Error: whatever\n"), "The sign-in finished without credentials.");
  EXPECT_EQ(codex_failure_text(ChildExited{1}, ""), "sign-in failed");
  EXPECT_EQ(codex_failure_text(ChildEnded{}, "  \n"), "sign-in failed");
  // The last line wins over "starting". The token is appended at run time so that the test can
  // search the result for its exact bytes, and the text around it has to survive the masking.
  const auto masked = codex_failure_text(ChildExited{1}, "starting\nError: refused " + jwt + "\r\n");
  EXPECT_TRUE(masked.starts_with("Error: refused ")) << masked;
  EXPECT_EQ(masked.find(jwt), std::string::npos) << masked;
  EXPECT_NE(masked.find("[redacted]"), std::string::npos) << masked;
  EXPECT_EQ(codex_failure_text(ChildEnded{}, "\x1b[31mkilled\x1b[0m"), "killed") << "a signal counts as a failure";
}

TEST(CloudSignIn, ASignInHomeIsZeroedAndRemovedButNotWhatItLinksTo) {
  test::TempDir dir;
  const auto home = dir.path() / ".login-x";
  std::filesystem::create_directories(home / "nested");
  std::ofstream(home / "auth.json") << R"({"tokens":"secret"})";
  std::ofstream(dir.path() / "outside.txt") << "keep me";
  // Overwriting through this link would zero outside.txt, so the wipe has to remove the link
  // itself and leave its target unread and unwritten.
  std::filesystem::create_symlink(dir.path() / "outside.txt", home / "link");
  // A second name of the nested file, outside the home: it shows the bytes
  // were overwritten in place before the home went.
  std::ofstream(home / "nested" / "cache.bin") << std::string(10000, 'k');
  // Both names share one inode, so removing the home drops one name and the bytes stay readable
  // through the other.
  std::filesystem::create_hard_link(home / "nested" / "cache.bin", dir.path() / "witness.bin");

  remove_sign_in_home(home);
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_EQ(fs::read_file(dir.path() / "outside.txt").value_or(""), "keep me");
  // The length is part of the check: a file cut to zero length before its removal would read back
  // as "" here, not as 10000 zero bytes.
  EXPECT_EQ(fs::read_file(dir.path() / "witness.bin").value_or(""), std::string(10000, '\0'));

  auto& log = test::LogCapture::instance();
  // The capture is one shared instance, so lines from earlier work are dropped before the second
  // call is judged.
  log.clear();
  remove_sign_in_home(home);
  EXPECT_TRUE(log.lines_with("could not remove a sign-in home").empty()) << "a home already gone is no failure";
}

// A clock that runs `factor` times faster than real time, for the watcher's
// long limit.
class FastClock final : public rt::Clock {
public:
  // The base is taken from the real steady clock, so both clocks agree at construction and drift
  // apart from there.
  explicit FastClock(int factor) : factor_(factor), base_(std::chrono::steady_clock::now()) {}
  // Only the time since the base is multiplied: with a factor of 300, 3 real seconds after
  // construction read as 900 seconds.
  rt::Instant now() const override { return base_ + (std::chrono::steady_clock::now() - base_) * factor_; }
  // Wall time is not sped up; only steady time and sleeps are.
  std::int64_t wall_ms() const override { return rt::system_clock().wall_ms(); }
  rt::Awaitable<void> sleep_until(rt::Instant deadline) const override {
    const auto left = deadline - now();
    if (left <= rt::Duration::zero()) co_return;
    // The remaining fast time is divided back into real time before the system clock sleeps: 900 s
    // left at a factor of 300 is a real sleep of 3 s. Passing the deadline on unchanged would wait
    // the full time.
    co_await rt::system_clock().sleep_until(std::chrono::steady_clock::now() + left / factor_);
  }

private:
  int factor_;
  rt::Instant base_;
};

// `codex login` stand-ins: each prints the real program's sign-in URL (or
// not), does its part in CODEX_HOME, and leaves its pid in the test folder.
constexpr std::string_view url_line =
    "printf 'open \\033[1mhttps://auth.openai.com/oauth/authorize?response_type=code&redirect_uri="
    "http%%3A%%2F%%2Flocalhost%%3A1455%%2Fauth%%2Fcallback&state=s1\\033[0m.\\n'\n";
// What must come out of url_line: printf has turned each %% into %, and the bold codes and the
// closing full stop are gone.
constexpr std::string_view login_url =
    "https://auth.openai.com/oauth/authorize?response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%"
    "2Fcallback&state=s1";
// The members beyond the three tokens, such as "last_refresh", are there to show that the
// hand-over gets the file's whole object and not a selection.
constexpr std::string_view whole_login =
    R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"id-secret","access_token":"access-secret",)"
    R"("refresh_token":"refresh-secret","account_id":"acc-1"},"last_refresh":"2026-12-20T06:00:00Z"})";

// Member order matters: the paths build on `dir`, and the client, accounts and sign-ins use
// `runtime`, so each is declared after what it needs and destroyed before it.
struct CloudCodexFixture : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".tessarin";
  std::filesystem::path program = dir.path() / "codex";
  std::filesystem::path pid_file = dir.path() / "codex.pid";
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // The program is replaced through CODEX_EXECUTABLE. CODEX_HOME names the user's own Codex
  // folder, which a Cloud sign-in must leave without an auth.json; the script sees the private
  // home under the same variable.
  env::Environment env = env::Environment::from({{"HOME", home.string()},
                                                 {"CODEX_EXECUTABLE", program.string()},
                                                 {"CODEX_HOME", (home / ".codex").string()}});
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock()});
  std::shared_ptr<AgentAccounts> accounts = AgentAccounts::open(
      {.locations = live_locations(data, env),
       .env = env,
       .clock = rt::system_clock(),
       .executor = runtime.executor(),
       .http = client,
       .endpoints = {}});
  // Declared before `sign_ins`, which is given a reference to this clock by run_on(), so that the
  // clock is destroyed after it.
  std::unique_ptr<rt::Clock> fast;
  std::shared_ptr<AgentSignIns> sign_ins = std::make_shared<AgentSignIns>(accounts, runtime.executor(), rt::system_clock());

  std::mutex mutex;
  std::vector<json::Value> handed;
  std::optional<std::string> refusal;

  CloudCodexFixture() { std::filesystem::create_directories(home); }
  ~CloudCodexFixture() override {
    // The sign-ins are stopped while the runtime and client still exist, because block_on needs
    // the runtime to finish their work; members are only destroyed after this body.
    rt::block_on(runtime, sign_ins->stop());
    client->shutdown();
  }

  // Has to run before start(). The prologue exits with 2 unless the first argument is "login",
  // then writes the shell's pid. A body that ends in `exec sleep` keeps that pid, so child_alive()
  // follows the sleep as well.
  void script(std::string_view body) {
    std::ofstream(program) << "#!/bin/sh\n[ \"$1\" = login ] || exit 2\necho $$ > '" << pid_file.string() << "'\n"
                           << body;
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }
  // Call this before start(): it replaces the whole sign-in object, and login ids belong to the
  // object that gave them out.
  void run_on(std::unique_ptr<rt::Clock> clock) {
    fast = std::move(clock);
    sign_ins = std::make_shared<AgentSignIns>(accounts, runtime.executor(), *fast);
  }
  std::shared_ptr<LoginHandOver> hand_over() {
    return std::make_shared<LoginHandOver>([this](json::Value login) -> rt::Awaitable<Result<void>> {
      std::lock_guard lock(mutex);
      // The login is recorded before the refusal is looked at, so `handed` also counts logins that
      // were turned down. Nothing is awaited under the lock, so it is never held across a
      // suspension.
      handed.push_back(std::move(login));
      if (refusal) co_return fail(*refusal);
      co_return Result<void>{};
    });
  }
  Result<api::AgentLoginStart> start(proto::HarnessKind harness = proto::HarnessKind::Codex) {
    return rt::block_on(runtime, start_cloud_agent_login(*sign_ins, harness, hand_over()));
  }
  std::string poll(const std::string& id) {
    auto polled = rt::block_on(runtime, sign_ins->poll_login(id));
    // Errors and replies share one string, so a test can compare either; "err: " cannot be
    // mistaken for JSON.
    if (!polled) return "err: " + polled.error().message();
    return json::write(*polled);
  }
  // The first answer that is not pending, within `limit`.
  std::string outcome(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string reply;
    // Polls at least once, whatever the limit. An "err: " answer also ends the wait, and when time
    // runs out the last pending reply is returned, so the failed comparison shows it.
    do {
      reply = poll(id);
      if (reply.find(R"("status":"pending")") == std::string::npos) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return reply;
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
  // waited for still exists, so false also means it was reaped. False is the answer too before the
  // pid file has been written.
  bool child_alive() const {
    const auto text = fs::read_file(pid_file).value_or("");
    if (text.empty()) return false;
    return ::kill(std::stoi(text), 0) == 0;
  }
  static bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return holds();
  }
  bool homes_left() const {
    const auto folder = data / "agent-accounts";
    if (!std::filesystem::exists(folder)) return false;
    // Matches by prefix because the rest of the folder's name differs for each login.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(".login-")) return true;
    return false;
  }
};

TEST_F(CloudCodexFixture, AWholeLoginIsHandedOverAsReadAndNothingIsKeptHere) {
  // The quoted 'JSON' delimiter stops the shell from expanding anything in the login, so the file
  // holds the bytes of whole_login and a newline.
  script(std::string(url_line) + "sleep 0.3\ncat > \"$CODEX_HOME/auth.json\" <<'JSON'\n" + std::string(whole_login) +
         "\nJSON\nexit 0\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->url, login_url);
  // The port is read out of the URL's percent-encoded redirect_uri, where %3A1455 stands for
  // ":1455".
  EXPECT_EQ(started->callback_port, 1455);
  EXPECT_EQ(started->mode, api::AgentLoginMode::Browser);
  EXPECT_TRUE(homes_left());
  EXPECT_EQ(outcome(started->login_id), R"({"status":"done"})");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(handed.size(), 1u);
    // Compared as JSON values, not as text, so spacing in the file plays no part.
    EXPECT_EQ(handed[0], *parsed(whole_login)) << json::write(handed[0]);
  }
  EXPECT_FALSE(homes_left());
  EXPECT_TRUE(eventually([&] { return !child_alive(); }));
  EXPECT_TRUE(list_slots(data, HarnessKind::Codex).empty()) << "no saved login on this device";
  EXPECT_FALSE(std::filesystem::exists(home / ".codex" / "auth.json")) << "nor a live one";
  // The outcome is given once: the poll that answered "done" also forgot the login, and its id is
  // now like an unknown one.
  EXPECT_EQ(poll(started->login_id), "err: This sign-in attempt expired — start again.");
}

TEST_F(CloudCodexFixture, AnApiKeyIsRefusedWhileTheChildStillRuns) {
  // The sleep outlasts the 20 s that outcome() waits, so the error can only come from reading the
  // file, not from the child's exit.
  script(std::string(url_line) + "echo '{\"OPENAI_API_KEY\":\"sk-proj-cloudsecret\"}' > \"$CODEX_HOME/auth.json\"\n"
                                 "exec sleep 300\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(outcome(started->login_id), R"({"status":"error","message":")" + std::string(cloud_api_key_login_text) + R"("})");
  EXPECT_TRUE(eventually([&] { return !child_alive(); }));
  EXPECT_FALSE(homes_left());
  std::lock_guard lock(mutex);
  EXPECT_TRUE(handed.empty());
}

TEST_F(CloudCodexFixture, AnUnfinishedLoginIsWaitedOnUntilTheChildEnds) {
  // Tokens without a refresh token, and a key beside a null "tokens": both
  // wait, and a clean exit after them has no credentials.
  script(std::string(url_line) +
         "echo '{\"tokens\":{\"id_token\":\"i\",\"access_token\":\"a\",\"refresh_token\":\"\"}}' > \"$CODEX_HOME/auth.json\"\n"
         "sleep 0.6\n"
         "echo '{\"tokens\":null,\"OPENAI_API_KEY\":\"sk-x\"}' > \"$CODEX_HOME/auth.json\"\n"
         "sleep 0.6\nexit 0\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  // The first 20 characters are exactly `{"status":"pending",`, which leaves the URL and port
  // after them out of the comparison.
  EXPECT_EQ(poll(started->login_id).substr(0, 20), R"({"status":"pending",)");
  EXPECT_EQ(outcome(started->login_id), R"({"status":"error","message":"The sign-in finished without credentials."})");
  EXPECT_FALSE(homes_left());
}

TEST_F(CloudCodexFixture, AFailingChildGivesItsLastLineMasked) {
  const std::string jwt = test::unsigned_jwt(R"({"sub":"leak"})");
  // The error goes to stderr and no URL is printed, so the child ends before there is anything to
  // show and start() itself fails instead of a later poll.
  script("printf 'Starting\\nError: login refused for " + jwt + "\\n' >&2\nexit 1\n");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("Error: login refused for ")) << started.error().message();
  EXPECT_EQ(started.error().message().find(jwt), std::string::npos);
  EXPECT_FALSE(homes_left()) << "a failed start leaves no home";
  EXPECT_EQ(sign_ins->pending().size(), 0u);
}

TEST_F(CloudCodexFixture, AUrlThatComesLateIsShownByAPoll) {
  // The URL comes after 5.5 s, later than start() is willing to wait for it; the empty URL below
  // shows that it returned first and kept the login pending.
  script("sleep 5.5\n" + std::string(url_line) + "exec sleep 300\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->url, "");
  EXPECT_FALSE(started->callback_port);
  std::string reply;
  ASSERT_TRUE(eventually([&] {
    reply = poll(started->login_id);
    return reply.find("auth.openai.com") != std::string::npos;
  })) << reply;
  EXPECT_EQ(reply, R"({"status":"pending","url":")" + std::string(login_url) + R"(","callbackPort":1455})");
  // A cancel ends the child and removes the home from the watcher's side.
  sign_ins->cancel_login(started->login_id);
  EXPECT_TRUE(eventually([&] { return !child_alive(); }));
  EXPECT_TRUE(eventually([&] { return !homes_left(); }));
}

TEST_F(CloudCodexFixture, TheHandOversRefusalIsTheOutcome) {
  refusal = "Tessarin Cloud answered HTTP 503";
  script(std::string(url_line) + "cat > \"$CODEX_HOME/auth.json\" <<'JSON'\n" + std::string(whole_login) +
         "\nJSON\nexec sleep 300\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(outcome(started->login_id), R"({"status":"error","message":"Tessarin Cloud answered HTTP 503"})");
  EXPECT_TRUE(eventually([&] { return !child_alive(); })) << "a child that lingers after its login is ended";
  EXPECT_FALSE(homes_left());
}

TEST_F(CloudCodexFixture, NineHundredSecondsWithoutALoginTimeOut) {
  // At a factor of 300 the limit of 900 s passes in about 3 real seconds. The script's `sleep 300`
  // runs on real time, so the child cannot end first.
  run_on(std::make_unique<FastClock>(300));
  script(std::string(url_line) + "exec sleep 300\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  // Read from the sign-in's own state: a poll would sweep the entry away at
  // the same moment.
  auto entry = sign_ins->pending().find(started->login_id);
  ASSERT_TRUE(entry && std::holds_alternative<TaskLogin>(*entry));
  const auto flow = std::get<TaskLogin>(*entry).flow;
  ASSERT_TRUE(eventually([&] {
    // The watcher sets the outcome on a runtime thread, so every read here takes the flow's own
    // mutex.
    std::lock_guard lock(flow->mutex);
    return !std::holds_alternative<FlowPending>(flow->outcome);
  }));
  {
    std::lock_guard lock(flow->mutex);
    ASSERT_TRUE(std::holds_alternative<FlowFailed>(flow->outcome));
    EXPECT_EQ(std::get<FlowFailed>(flow->outcome).text, "The sign-in timed out — start again.");
  }
  EXPECT_TRUE(eventually([&] { return !child_alive(); }));
  EXPECT_FALSE(homes_left());
}

TEST_F(CloudCodexFixture, OnlyClaudeCodeAndCodexCanBeConnected) {
  // These kinds are refused before anything begins: no script has been written, and the checks
  // after the loop find neither a home nor a pending entry.
  for (auto [kind, name] : {std::pair{proto::HarnessKind::Cursor, "Cursor"}, std::pair{proto::HarnessKind::Opencode, "Opencode"},
                            std::pair{proto::HarnessKind::Mock, "Mock"}}) {
    auto started = start(kind);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), std::string(name) + " sign-ins can't be connected to Cloud");
  }
  EXPECT_FALSE(homes_left());
  EXPECT_EQ(sign_ins->pending().size(), 0u);

  // Claude Code's own sign-in, with the hand-over: a loopback page, one at
  // a time.
  auto claude = start(proto::HarnessKind::ClaudeCode);
  ASSERT_TRUE(claude) << claude.error().message();
  EXPECT_EQ(claude->mode, api::AgentLoginMode::Browser);
  ASSERT_TRUE(claude->callback_port);
  // The port is not fixed for Claude Code, so the expected redirect is built from the one that was
  // returned.
  EXPECT_NE(claude->url.find("redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(*claude->callback_port)),
            std::string::npos);
  // The second start succeeds and displaces the first, whose id then answers as expired.
  auto again = start(proto::HarnessKind::ClaudeCode);
  ASSERT_TRUE(again);
  EXPECT_EQ(poll(claude->login_id), "err: This sign-in attempt expired — start again.") << "one Claude sign-in at a time";
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
