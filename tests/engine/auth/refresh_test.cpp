#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/system_events.hpp"
#include "sign_in_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::auth {
namespace {

using namespace std::chrono_literals;
using testing::SignInFixture;
using testing::status_text;
using testing::token_text;

struct TokenRefresh : SignInFixture {
  // A state that starts from the session another sign-in left in the fake,
  // with no access token yet (as after a restart).
  std::shared_ptr<Auth> restarted(SignInOptions options = {.clock = rt::system_clock()}) {
    auto first = signed_in();
    auto stored = first->current_session();
    EXPECT_TRUE(stored);
    return make(stored, options);
  }
  std::string stored_refresh_token() {
    auto s = load_session(config(), rt::system_clock())->current_session();
    return s ? s->refresh_token : "none";
  }
  void wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  }
};

TEST_F(TokenRefresh, ConcurrentCallersShareOneRefreshAndThenTheCache) {
  auto auth = restarted();
  const int before = fake.refresh_requests();
  std::vector<rt::JoinHandle<TokenResult>> callers;
  for (int i = 0; i < 20; ++i) callers.push_back(rt::spawn(runtime.executor(), auth->access_token()));
  std::set<std::string> tokens;
  for (auto& c : callers) {
    auto t = run(c.join());
    ASSERT_TRUE(t && *t) << (t ? token_text(*t) : t.error().message());
    tokens.insert(**t);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(fake.refresh_requests(), before + 1);
  EXPECT_EQ(token_text(token(*auth)), *tokens.begin());
  EXPECT_EQ(fake.refresh_requests(), before + 1) << "a fresh token comes from the cache";
}

TEST_F(TokenRefresh, TheRotatedRefreshTokenIsSavedAndTheSpentOneIsRefused) {
  auto auth = restarted();
  const auto spent = auth->current_session()->refresh_token;
  ASSERT_TRUE(token(*auth));
  const auto rotated = fake.current_refresh_token();
  EXPECT_NE(rotated, spent);
  EXPECT_EQ(auth->current_session()->refresh_token, rotated);
  EXPECT_EQ(stored_refresh_token(), rotated) << "saved before the token was handed out";

  // Another state still holding the spent token is signed out by the refusal.
  test::TempDir other;
  AuthConfig c = config();
  c.data_dir = other.path();
  StoredSession old{spent, AuthUser{"user_01", "ada@example.com", std::nullopt}, std::string("org_main")};
  auto stale = std::make_shared<Auth>(c, old, true, std::nullopt, rt::system_clock());
  stale->bind(runtime.executor(), {.clock = rt::system_clock()});
  auto changes = stale->subscribe();
  EXPECT_EQ(token_text(token(*stale)), "error: signed out");
  EXPECT_EQ(status_text(stale->status()), R"({"state":"signedOut"})");
  EXPECT_TRUE(changes.has_changed());
  EXPECT_FALSE(changes.get().signed_in);
}

TEST_F(TokenRefresh, FailuresBackOffOnTheClockUntilAResetOrASuccess) {
  rt::SimClock clock;
  auto auth = restarted(SignInOptions{.clock = clock});
  for (int i = 0; i < 4; ++i) fake.script_token_reply({503, "busy"});
  fake.script_token_reply({200, "this is not json"});
  const int base = fake.refresh_requests();
  const std::string failed = "error: access token temporarily unavailable: the sign-in service failed (HTTP 503)";

  struct Step {
    std::chrono::milliseconds advance;
    bool reset;
    std::string token;  // "at-" for a token
    int requests;       // refresh requests the fake has seen since the start
  };
  const std::vector<Step> steps = {
      {0ms, false, failed, 1},
      {0ms, false, failed, 1},       // within the first second: no request
      {1000ms, false, failed, 2},    // after 1 s: tried again, now 2 s to wait
      {1500ms, false, failed, 2},
      {500ms, false, failed, 3},     // 2 s after: 4 s to wait
      {0ms, true, failed, 4},        // a reset tries at once
      {0ms, true,
       "error: access token temporarily unavailable: the sign-in service answered an unreadable reply", 5},
      {0ms, true, "at-", 6},
      {0ms, false, "at-", 6},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (s.advance > 0ms) clock.advance(s.advance);
    if (s.reset) auth->reset_refresh();
    auto t = token_text(token(*auth));
    if (s.token == "at-") EXPECT_TRUE(t.starts_with("at-")) << t;
    else EXPECT_EQ(t, s.token);
    EXPECT_EQ(fake.refresh_requests() - base, s.requests);
  }
  EXPECT_EQ(auth->refresh_failures(), 0u);
  EXPECT_EQ(status_text(auth->status()).find("signedIn") != std::string::npos, true) << "failures keep the session";
}

TEST_F(TokenRefresh, ASlowProviderIsGivenUpAtTheRequestLimit) {
  auto auth = restarted(SignInOptions{.clock = rt::system_clock(), .request_timeout = 300ms});
  fake.script_token_reply({.status = 200, .body = testing::held_grant, .hold = true});
  auto t = token_text(token(*auth));
  fake.release();
  EXPECT_TRUE(t.starts_with("error: access token temporarily unavailable: could not reach the sign-in service"))
      << t;
  EXPECT_EQ(t.find("secret"), std::string::npos);
  EXPECT_TRUE(auth->current_session());
}

TEST_F(TokenRefresh, ARefreshThatOutlivesItsSessionIsDropped) {
  auto auth = restarted();
  fake.script_token_reply({.status = 200, .body = testing::held_grant, .hold = true});
  auto refreshing = rt::spawn(runtime.executor(), auth->access_token());
  wait_for([&] { return fake.held() == 1; });
  ASSERT_EQ(fake.held(), 1);
  ASSERT_TRUE(run(auth->sign_out()));
  fake.release();
  auto t = run(refreshing.join());
  ASSERT_TRUE(t);
  EXPECT_EQ(token_text(*t), "error: access token temporarily unavailable: session changed during refresh; retry");
  EXPECT_EQ(status_text(auth->status()), R"({"state":"signedOut"})");
  EXPECT_FALSE(std::filesystem::exists(data / "session.json")) << "the sign-out's removal stands";
  EXPECT_EQ(token_text(token(*auth)), "error: signed out");
}

TEST_F(TokenRefresh, TheRefreshTaskRenewsBeforeExpiryAndWakesOnReset) {
  // The task's waits run on the simulated clock, so its timers are the only
  // ones there; the requests' limits stay on the real one.
  rt::SimClock clock;
  const SignInOptions options{.clock = clock, .request_clock = &rt::system_clock()};
  auto auth = restarted(options);
  const int base = fake.refresh_requests();
  auto task = Auth::start_refresh(auth, runtime.executor(), options);
  // No access token yet: the task refreshes at once.
  wait_for([&] { return fake.refresh_requests() == base + 1; });
  EXPECT_EQ(fake.refresh_requests(), base + 1);
  wait_for([&] { return clock.pending_timers() == 1; });
  // A five-minute token is renewed a minute before it ends.
  clock.advance(239s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.refresh_requests(), base + 1);
  clock.advance(1s);
  wait_for([&] { return fake.refresh_requests() == base + 2; });
  EXPECT_EQ(fake.refresh_requests(), base + 2);

  // After a failure the task waits out its back-off; a reset cuts it short.
  wait_for([&] { return clock.pending_timers() == 1; });
  fake.script_token_reply({500, "x"});
  clock.advance(240s);
  wait_for([&] { return auth->refresh_failures() == 1; });
  ASSERT_EQ(auth->refresh_failures(), 1u);
  auth->reset_refresh();
  wait_for([&] { return fake.refresh_requests() == base + 4; });
  EXPECT_EQ(fake.refresh_requests(), base + 4);
  task.abort();
  (void)run(task.join());
}

// Four failed refreshes leave the task waiting 8 s; the network coming back
// (a link of the engine reached its service) or the system waking from
// suspend ends that wait at once, on a clock that does not move. Neither
// does anything while no refresh has failed.
TEST_F(TokenRefresh, AReachableLinkOrAWakeEndsTheBackOffAtOnce) {
  rt::SimClock clock;
  const SignInOptions options{.clock = clock, .request_clock = &rt::system_clock()};
  auto auth = restarted(options);
  fake.script_token_reply({503, "busy"});
  const int base = fake.refresh_requests();
  auto task = Auth::start_refresh(auth, runtime.executor(), options);
  auto requests = [&] { return fake.refresh_requests() - base; };
  auto waiting = [&] {
    wait_for([&] { return clock.pending_timers() == 1; });
    return clock.pending_timers() == 1;
  };
  // The first failure, with no token yet; then 1 s, 2 s and 4 s apart.
  int seen = 1;
  wait_for([&] { return auth->refresh_failures() == 1; });
  ASSERT_EQ(auth->refresh_failures(), 1u);

  struct Case {
    std::string name;
    std::function<void()> announce;
    std::chrono::seconds until_due;  // from the last success to the renewal
  };
  const std::vector<Case> cases = {
      {"a reachable link", [] { rt::announce_network_reachable(); }, 0s},
      {"a wake after sleep", [] { rt::announce_resumed_from_suspend(); }, 240s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.until_due > 0s) {
      // Renewal of the fresh token fails too, and backs off again.
      fake.script_token_reply({503, "busy"});
      ASSERT_TRUE(waiting());
      clock.advance(c.until_due);
      wait_for([&] { return auth->refresh_failures() == 1; });
      ASSERT_EQ(auth->refresh_failures(), 1u);
      ++seen;
    }
    for (std::uint32_t failed = 1; failed < 4; ++failed) {
      fake.script_token_reply({503, "busy"});
      ASSERT_TRUE(waiting());
      clock.advance(std::chrono::seconds(1 << (failed - 1)));
      wait_for([&] { return auth->refresh_failures() == failed + 1; });
      ASSERT_EQ(auth->refresh_failures(), failed + 1);
      ++seen;
    }
    ASSERT_EQ(requests(), seen);
    // Backing off 8 s now; the clock stays where it is.
    ASSERT_TRUE(waiting());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(requests(), seen);
    c.announce();
    wait_for([&] { return auth->refresh_failures() == 0; });
    EXPECT_EQ(auth->refresh_failures(), 0u);
    EXPECT_EQ(requests(), ++seen);
    EXPECT_TRUE(token_text(token(*auth)).starts_with("at-"));
    // With a fresh token the same notice asks for nothing.
    ASSERT_TRUE(waiting());
    c.announce();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(requests(), seen);
  }
  task.abort();
  (void)run(task.join());
}

}  // namespace
}  // namespace tessarin::engine::auth
