// Linear for automations: the GraphQL call's answers and error texts
// against a loopback server, the issue record and its order, the account
// label, the connected account's credential, and the poller's state (sent
// before saved, so a stop in between loses nothing).
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "base/time/rfc3339.hpp"
#include "api/automations/integrations.hpp"
#include "base/json/codec.hpp"
#include "base/oauth/pkce.hpp"
#include "engine/automations/linear_oauth.hpp"
#include "engine/automations/linear_methods.hpp"
#include "engine/automations/linear_poller.hpp"
#include "engine/automations/trigger_state.hpp"
#include "run_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::engine::automations {
namespace {

using namespace std::chrono_literals;
using Reply = test::FakeHttpServer::Reply;

// Each case gets its own loopback server with one fixed reply. The result is flattened to a single
// string, the data as JSON text or "err " and the message, so that one table covers successes and
// failures alike.
TEST(LinearGraphql, AnswersAndErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // the data, or the error text
  };
  // The body decides before the status does. A filled `errors` list wins over `data` even on a
  // 200, while an empty list counts as no error. A reply without `data` reads as null, and an
  // error entry without a message reads as "error". The status is named only when the JSON lists
  // no errors, as in the 401 case; the 502 with HTML is reported as unreadable, not as a 502.
  const std::vector<Case> cases = {
      {200, R"({"errors":[{"message":"bad query"}],"data":{"x":1}})", "err Linear: bad query"},
      {200, R"({"errors":[],"data":{"x":1}})", R"({"x":1})"},
      {200, R"({"other":1})", "null"},
      {400, R"({"errors":[{"code":"x"}]})", "err Linear: error"},
      {401, R"({"message":"no"})", "err Linear answered 401 Unauthorized"},
      {502, "<html>bad gateway</html>", "err Linear sent an unreadable reply: "},
  };
  fixtures::RunFixture f;
  for (const Case& c : cases) {
    test::FakeHttpServer server([&](const test::FakeHttpServer::Seen&) { return Reply(c.status, {}, c.body); });
    auto got = f.await(linear_graphql({.api = server.base(), .clock = rt::system_clock()}, "lin_api_secret",
                                      "query { x }", json::Value(json::Object{})));
    const std::string outcome = got ? json::write(*got) : "err " + got.error().message();
    // Only the start is compared, because the table leaves open what follows "unreadable reply: ".
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    // The credential must not turn up in the answer or in an error text, since both can be shown
    // or logged.
    EXPECT_EQ(outcome.find("lin_api_secret"), std::string::npos);
    const auto seen = server.requests().at(0);
    // An API key goes into the header bare. Access tokens from a sign-in get a "Bearer " prefix
    // instead, which the authorization tests below pin.
    EXPECT_EQ(seen.header("Authorization"), "lin_api_secret");
    // Empty variables are sent as `{}` and not left out, and the comparison is on exact text, so
    // the field order counts too.
    EXPECT_EQ(seen.body, R"({"query":"query { x }","variables":{}})");
  }
  // Nobody listening.
  auto down = f.await(
      linear_graphql({.api = "http://127.0.0.1:1", .clock = rt::system_clock()}, "k", "q", json::Value(json::Object{})));
  // An assertion that ends the test, because the next line reads the error and there is none on a
  // success.
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("Linear didn't answer: ")) << down.error().message();
  // Plain http to anything but loopback is refused.
  auto plain = f.await(
      linear_graphql({.api = "http://example.com", .clock = rt::system_clock()}, "k", "q", json::Value(json::Object{})));
  EXPECT_FALSE(plain);
}

// One reply mixes usable nodes with broken ones. The broken ones must be dropped one by one,
// without failing the whole batch.
TEST(LinearIssues, NodesLabelsAndOrder) {
  const auto data = json::parse(R"({"issues":{"nodes":[
      {"id":"b","identifier":"ENG-2","createdAt":"2026-03-10T10:00:00Z","team":{"key":"ENG","name":"Eng"},
       "labels":{"nodes":[{"name":"Bug"},{"name":3},{}]},"project":{"name":"Launch"},"priorityLabel":"High"},
      {"id":"a","createdAt":"2026-03-10T09:00:00+01:00"},
      {"id":"c","createdAt":"2026-03-10T10:00:00Z","title":"same instant, later in the reply"},
      {"identifier":"no id","createdAt":"2026-03-10T10:00:00Z"},
      {"id":"d","createdAt":"not a time"},
      {"id":"e"},
      7]}})")
                        .value();
  const std::vector<LinearIssueInfo> issues = issues_of(data);
  // Seven nodes go in and three come out: one has no id, "d" has an unreadable time, "e" has no
  // time, and 7 is not an object.
  ASSERT_EQ(issues.size(), 3u);
  // The order goes by instant, not by the text of the time: 09:00 at +01:00 is 08:00 UTC, so "a"
  // comes before "b" at 10:00 UTC although it stands second in the reply.
  EXPECT_EQ(issues[0].id, "a");
  EXPECT_EQ(issues[1].id, "b");
  // "b" and "c" share an instant, so they must keep the order of the reply.
  EXPECT_EQ(issues[2].id, "c");
  // Labels are filtered in the same way: the name that is a number and the entry with no name are
  // left out, and "Bug" stays.
  EXPECT_EQ(issues[1].labels, std::vector<std::string>{"Bug"});
  EXPECT_EQ(issues[1].team_key, "ENG");
  EXPECT_EQ(issues[1].project, "Launch");
  EXPECT_EQ(issues[1].priority, "High");
  // Absent fields differ by type: a project that is not there is an empty optional, a title that
  // is not there is an empty string.
  EXPECT_FALSE(issues[0].project);
  EXPECT_EQ(issues[0].title, "");
  EXPECT_TRUE(issues_of(json::parse(R"({"issues":null})").value()).empty());
  // Pins the length of the query text, so an edit that changes the length has to change this
  // number too. An edit that keeps the length passes unnoticed here.
  EXPECT_EQ(new_issues_query().size(), 301u);
}

// The label is the viewer's name, then the email, then the plain word "Linear".
TEST(LinearAccount, Labels) {
  EXPECT_EQ(account_label_of(json::parse(R"({"viewer":{"name":"Ada","email":"a@e"}})").value()), "Ada");
  EXPECT_EQ(account_label_of(json::parse(R"({"viewer":{"email":"a@e"}})").value()), "a@e");
  // A name that is present but empty still counts as the name, so the email is not used.
  EXPECT_EQ(account_label_of(json::parse(R"({"viewer":{"name":"","email":"a@e"}})").value()), "");
  EXPECT_EQ(account_label_of(json::parse(R"({"viewer":{}})").value()), "Linear");
  EXPECT_EQ(account_label_of(json::Value()), "Linear");
}

TEST(LinearPoller, StartsFromNowSendsThenSaves) {
  // Keys other than `since` are ignored when the state is read.
  EXPECT_EQ(linear_state_since(R"({"since":"2026-03-10T09:00:00Z","x":1})"), fixtures::at("2026-03-10T09:00:00Z"));
  // State without a `since`, or JSON of another shape, gives no time instead of an error.
  EXPECT_FALSE(linear_state_since("{}"));
  EXPECT_FALSE(linear_state_since("[]"));

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  // The poller sleeps on this clock, so its next poll comes only when the test advances it. The
  // waiting loops below sleep in real time.
  rt::SimClock clock;
  test::TempDir dir;
  const std::filesystem::path state = dir.path() / "linear.json";
  const Timestamp start = fixtures::at("2026-03-10T09:00:00Z");
  // Guards `asked` and `credentials`, which the fetch fills on the runtime's thread while the test
  // reads them.
  std::mutex mutex;
  std::vector<Timestamp> asked;
  std::vector<std::string> credentials;
  auto channel = rt::unbounded_channel<TriggerBatch>();
  LinearPollOptions options{.state_file = state,
                            .authorization = []() -> rt::Awaitable<Result<std::string>> { co_return "lin_1"; },
                            .sender = channel.sender,
                            .clock = clock,
                            .now = [start] { return start; },
                            .endpoints = {.clock = clock}};
  // Stands in for the call to Linear and notes what each poll asked. It captures locals by
  // reference, so a poller using it has to be finished before those locals go away.
  options.fetch = [&](std::string credential, Timestamp since) -> rt::Awaitable<Result<std::vector<LinearIssueInfo>>> {
    std::lock_guard lock(mutex);
    asked.push_back(since);
    credentials.push_back(credential);
    std::vector<LinearIssueInfo> found;
    // Only the first poll finds issues, created 1, 2 and 3 minutes after `since`. Later polls find
    // none, so the saved time stays at three minutes past the start.
    if (asked.size() == 1)
      for (int minute : {1, 2, 3})
        found.push_back({.id = "i" + std::to_string(minute), .created_at = since + std::chrono::minutes(minute)});
    co_return found;
  };
  auto task = rt::spawn(runtime.executor(), poll_linear_issues(options));
  // Tries for about two seconds of real time and then gives nothing, so a poller that never sends
  // fails the test instead of hanging it.
  auto received = [&]() -> std::optional<TriggerBatch> {
    for (int i = 0; i < 2000; ++i) {
      if (auto b = channel.receiver.try_recv()) return b;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  };
  const std::optional<TriggerBatch> first = received();
  ASSERT_TRUE(first);
  const auto& issues = std::get<batch::Linear>(*first).issues;
  ASSERT_EQ(issues.size(), 3u);
  // The newest issue comes last; its creation time, start + 3 min, is the one expected in the
  // state file.
  EXPECT_EQ(issues[2].id, "i3");
  // The newest creation time is saved once the batch is out.
  for (int i = 0; i < 2000 && !linear_state_since(fs::read_file(state).value_or("")).has_value(); ++i)
    std::this_thread::sleep_for(1ms);
  // Having the batch does not mean the file is written, since the save comes after the send. The
  // loop waits for the value itself, and the check below fails if it never arrives.
  for (int i = 0; i < 2000 && linear_state_since(fs::read_file(state).value_or("")) != start + 3min; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(linear_state_since(fs::read_file(state).value()), start + 3min);
  // The next poll, a period later, asks from there.
  for (int i = 0; i < 2000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The wait above makes sure the poller already sleeps on the clock. Advancing before its timer
  // exists would not wake it, and the second poll would never come.
  clock.advance(120s);
  for (int i = 0; i < 2000; ++i) {
    {
      // The lock is released before the sleep; holding it there would keep the fetch from
      // recording the poll being waited for.
      std::lock_guard lock(mutex);
      if (asked.size() >= 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 2u);
    // With no state file yet, the first poll asks from `now`, so older issues do not fire
    // anything.
    EXPECT_EQ(asked[0], start);
    EXPECT_EQ(asked[1], start + 3min);
    EXPECT_EQ(credentials[1], "lin_1");
  }
  // The first poller must be gone before the state file, the options and the recorded calls are
  // used again for the second one.
  task.abort();
  (void)rt::block_on(runtime, task.join());

  // A receiver that is gone: the poller ends without moving `since`.
  ASSERT_TRUE(write_state_file(state, linear_state_json(start)).has_value());
  auto closed = rt::unbounded_channel<TriggerBatch>();
  closed.receiver.close();
  options.sender = closed.sender;
  {
    std::lock_guard lock(mutex);
    // Emptying the list also makes the fetch treat the next call as the first one, so the second
    // poller finds three issues again and has a batch to send into the closed channel.
    asked.clear();
  }
  auto ended = rt::spawn(runtime.executor(), poll_linear_issues(options));
  // The timeout runs on the system clock because the simulated one stands still from here on: a
  // poller that carried on would sleep forever, and this turns that into a failure.
  EXPECT_TRUE(rt::block_on(runtime, rt::with_timeout(rt::system_clock(), 10s, ended.join())).has_value());
  // The fetch found issues up to start + 3 min, but the batch was not delivered, so the file must
  // still say `start` for them to be found again.
  EXPECT_EQ(linear_state_since(fs::read_file(state).value()), start);
}

}  // namespace
}  // namespace tessarin::engine::automations

namespace tessarin::engine::automations {
namespace {

TEST(LinearSignInPieces, ChallengePagesAndCallbacks) {
  // The S256 challenge as Python's hashlib and base64 make it.
  EXPECT_EQ(oauth::s256_challenge("dBjftJeZ4CVP-mJ92K9TQ3T6VpE8EcuXKDYWqxxFPbUw"), "7k8TNF-LXAYdJPILMRBtuN3MLr8pckBzWAUH3j_TYkM");
  // The exact size and the ending pin the page's text without repeating it here.
  EXPECT_EQ(success_page().size(), 315u);
  EXPECT_TRUE(success_page().ends_with("</div>"));
  // The message is escaped before it goes into the page, because it can carry text taken from the
  // callback's query.
  EXPECT_NE(failure_page("a <b> & c").find("<p>a &lt;b&gt; &amp; c</p>"), std::string::npos);

  struct Case {
    const char* line;
    int status;
    const char* code;     // "" for none
    const char* failure;  // "" for none
    // An empty string here matches every page, since `find` of an empty string succeeds at
    // position 0.
    const char* page_has;
  };
  // The state is checked before anything else in the query: a missing or different one gives 400
  // "out of date" even when an error or a code comes with it, and sets neither code nor failure.
  // With the right state, the error's description is preferred to its short code, and the first of
  // two codes is taken. Parameter order and the request method make no difference.
  const Case cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\n", 404, "", "", ""},
      {"GET\r\n", 404, "", "", ""},
      {"GET /linear/callback?state=old&code=c HTTP/1.1\r\n", 400, "", "", "out of date"},
      {"GET /linear/callback?code=c HTTP/1.1\r\n", 400, "", "", "out of date"},
      {"GET /linear/callback?error=access_denied HTTP/1.1\r\n", 400, "", "", "out of date"},
      {"GET /linear/callback?state=s1&error=access_denied&error_description=You+said+%3Cno%3E HTTP/1.1\r\n", 200, "",
       "Linear: You said <no>", "You said &lt;no&gt;"},
      {"GET /linear/callback?state=s1&error=access_denied HTTP/1.1\r\n", 200, "", "Linear: access_denied", ""},
      {"GET /linear/callback?state=s1 HTTP/1.1\r\n", 400, "", "", "Linear sent no code."},
      {"GET /linear/callback?state=s1&code=abc&code=def HTTP/1.1\r\n", 200, "abc", "", "Linear is connected"},
      {"POST /linear/callback?code=abc&state=s1 HTTP/1.1\r\n", 200, "abc", "", "Linear is connected"},
  };
  for (const Case& c : cases) {
    const CallbackAnswer a = answer_callback(c.line, "s1");
    EXPECT_EQ(a.status, c.status) << c.line;
    EXPECT_EQ(a.code.value_or(""), c.code) << c.line;
    // The failure holds the decoded text, `You said <no>`, while the page holds the same text
    // escaped.
    EXPECT_EQ(a.failure.value_or(""), c.failure) << c.line;
    EXPECT_NE(a.page.find(c.page_has), std::string::npos) << c.line << a.page;
  }
}

TEST(LinearSignInPieces, TokenRequestAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  // The body outweighs the status: a 500 that carries an access token is still a success. A
  // lifetime that is missing or not a whole number becomes 86399 seconds, one second short of a
  // day, while a negative one is kept, giving a token that has already expired. Among refusals,
  // `error_description` is preferred to `error`, and "no token" is used when the body has neither.
  const std::vector<Case> cases = {
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":3600})", "a r 3600"},
      {200, R"({"access_token":"a"})", "a - 86399"},
      {200, R"({"access_token":"a","expires_in":3600.5})", "a - 86399"},
      {200, R"({"access_token":"a","expires_in":-5})", "a - -5"},
      {500, R"({"access_token":"a","expires_in":10})", "a - 10"},
      {400, R"({"error":"invalid_grant"})", "err Linear refused the sign-in (400 Bad Request): invalid_grant"},
      {400, R"({"error":"x","error_description":"Bad code"})", "err Linear refused the sign-in (400 Bad Request): Bad code"},
      {401, R"({})", "err Linear refused the sign-in (401 Unauthorized): no token"},
      {200, "nope", "err Linear sent an unreadable reply: "},
  };
  fixtures::RunFixture f;
  for (const Case& c : cases) {
    test::FakeHttpServer server([&](const test::FakeHttpServer::Seen&) { return Reply(c.status, {}, c.body); });
    auto got = f.await(request_token({.api = server.base(), .clock = rt::system_clock()},
                                     {{"grant_type", "refresh_token"}, {"refresh_token", "r t"}}, f.now));
    std::string outcome;
    // The expiry is counted from the time handed to the request, so subtracting that same time
    // gives back the exact lifetime, with no drift from the real clock.
    if (got)
      outcome = got->access + " " + got->refresh.value_or("-") + " " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(got->expires_at - f.now).count());
    else
      outcome = "err " + got.error().message();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    EXPECT_EQ(server.requests().at(0).target, "/oauth/token");
    // The form keeps the fields in the order given and writes a space as %20, not as a plus sign.
    EXPECT_EQ(server.requests().at(0).body, "grant_type=refresh_token&refresh_token=r%20t");
  }
  const LinearToken token{.access = "a", .expires_at = fixtures::at("2026-03-10T10:00:00Z")};
  // Without a refresh token the entry has no `refresh` key at all, and the expiry is written with
  // a +00:00 offset, not a Z.
  EXPECT_EQ(token_entry(token, "Ada"), (std::map<std::string, std::string>{
                                           {"access", "a"}, {"expiresAt", "2026-03-10T10:00:00+00:00"}, {"user", "Ada"}}));
}

}  // namespace
}  // namespace tessarin::engine::automations

namespace tessarin::engine::automations {
namespace {

// The integration methods' params as the window and the bridge send them.
TEST(IntegrationParams, ObjectAndArrayFormsAndTheirErrors) {
  namespace api = tessarin::api::automations;
  // Turns either result into text, the flag or the error message, so that both can be compared in
  // one line.
  auto poll = [](std::string_view text) {
    auto r = json::read<api::PollIntegrationLoginParams>(text);
    return r ? std::string(r->cancel ? "true" : "false") : r.error().message();
  };
  EXPECT_EQ(poll("{}"), "false");
  EXPECT_EQ(poll("[]"), "false");
  EXPECT_EQ(poll(R"({"cancel":false})"), "false");
  EXPECT_EQ(poll("[true]"), "true");
  // `cancel` may be left out, but an explicit null is an error and is not read as left out.
  EXPECT_NE(poll(R"({"cancel":null})").find("a boolean"), std::string::npos) << poll(R"({"cancel":null})");

  // Unknown keys such as `extra` are accepted, and the wire name `apiKey` fills `api_key`.
  auto key = json::read<api::IntegrationKeyParams>(R"({"name":"linear","apiKey":"k","extra":1})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->api_key, "k");
  // The array form goes by position, so one element leaves the key without a value. The error then
  // gives the expected count, whereas the object form below names the missing field.
  auto short_key = json::read<api::IntegrationKeyParams>(R"(["linear"])");
  ASSERT_FALSE(short_key);
  EXPECT_NE(short_key.error().message().find("struct P with 2 elements"), std::string::npos)
      << short_key.error().message();
  EXPECT_NE(json::read<api::IntegrationKeyParams>(R"({"name":"linear"})").error().message().find("missing field `apiKey`"),
            std::string::npos);
  // The run tools' params also carry the run's key, after the chat.
  auto chat = json::read<api::AutomationChatParams>("[]");
  ASSERT_FALSE(chat);
  EXPECT_NE(chat.error().message().find("expected struct P with"), std::string::npos) << chat.error().message();
  auto name = json::read<api::IntegrationNameParams>("[]");
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().message().find("struct P with 1 element"), std::string::npos) << name.error().message();
  // Reading the params does not check the integration's name: any string passes at this stage.
  EXPECT_TRUE(json::read<api::DisconnectIntegrationParams>(R"(["Anything"])"));
  EXPECT_NE(json::read<api::IntegrationNameParams>("7").error().message().find("struct P"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::automations

namespace tessarin::engine::automations {
namespace {

TEST(LinearAuthorization, OneRefreshUnderItsLockServesEveryCaller) {
  fixtures::RunFixture f;
  std::atomic<int> refreshes{0};
  std::string body;
  test::FakeHttpServer server([&](const test::FakeHttpServer::Seen& seen) {
    ++refreshes;
    body = seen.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // both callers are waiting by now
    return Reply(200, {}, R"({"access_token":"fresh","expires_in":3600})");
  });
  LinearSignInSettings settings{.endpoints = {.clock = rt::system_clock()}};
  settings.endpoints.api = server.base();
  settings.client_id = "client-1";
  // Replaces the stored Linear entry. An assertion that fails in here leaves only this lambda, not
  // the test.
  auto set_entry = [&](std::map<std::string, std::string> entry) {
    ASSERT_TRUE(f.host->store().set_secrets(integrations_key, {{"linear", std::move(entry)}}).has_value());
  };
  // Captures `settings` by reference, so the change of server further down applies to later calls.
  auto header = [&] { return f.await(linear_authorization(f.host, settings)); };

  EXPECT_EQ(header().error().message(), "Linear isn't connected");
  set_entry({{"LINEAR_API_KEY", "lin_1"}, {"user", "Ada"}});
  EXPECT_EQ(header().value(), "lin_1");
  set_entry({{"access", "old"}, {"expiresAt", format_rfc3339(f.now + 1h)}, {"refresh", "r1"}, {"user", "Ada"}});
  // An hour left is enough: the stored token is used as it is, and the server has seen no refresh.
  EXPECT_EQ(header().value(), "Bearer old");
  EXPECT_EQ(refreshes.load(), 0);

  // Expired (or about to): two callers at once, one refresh.
  set_entry({{"access", "old"}, {"expiresAt", format_rfc3339(f.now + 30s)}, {"refresh", "r1"}, {"user", "Ada"}});
  // With 30 seconds left the token already counts as expired. Both calls find it so, but only one
  // may ask Linear; the other has to pick up the renewed token once the first has stored it.
  auto first = rt::spawn(f.runtime.executor(), linear_authorization(f.host, settings));
  auto second = rt::spawn(f.runtime.executor(), linear_authorization(f.host, settings));
  EXPECT_EQ(rt::block_on(f.runtime, first.join()).value(), "Bearer fresh");
  EXPECT_EQ(rt::block_on(f.runtime, second.join()).value(), "Bearer fresh");
  EXPECT_EQ(refreshes.load(), 1);
  // The refresh sends the stored refresh token and the client id, and nothing else.
  EXPECT_EQ(body, "grant_type=refresh_token&refresh_token=r1&client_id=client-1");
  const auto stored = f.host->store().integration_secrets("linear").value();
  EXPECT_EQ(stored.at("access"), "fresh");
  EXPECT_EQ(stored.at("refresh"), "r1") << "a refresh token Linear did not renew is kept";
  EXPECT_EQ(stored.at("user"), "Ada");

  // No refresh token, or one Linear refuses: the sign-in has expired.
  set_entry({{"access", "old"}, {"expiresAt", format_rfc3339(f.now - 1h)}, {"user", "Ada"}});
  // No reason in brackets here, because without a refresh token there is nothing to ask Linear.
  // The refused refresh below puts Linear's answer into the text.
  EXPECT_EQ(header().error().message(), "Linear's sign-in expired. Connect Linear again.");
  test::FakeHttpServer refusing(
      [](const test::FakeHttpServer::Seen&) { return Reply(400, {}, R"({"error":"invalid_grant"})"); });
  settings.endpoints.api = refusing.base();
  set_entry({{"access", "old"}, {"expiresAt", format_rfc3339(f.now - 1h)}, {"refresh", "r1"}, {"user", "Ada"}});
  EXPECT_EQ(header().error().message(),
            "Linear's sign-in expired (Linear refused the sign-in (400 Bad Request): invalid_grant). "
            "Connect Linear again.");
  // A refused refresh leaves the stored entry as it was.
  EXPECT_EQ(f.host->store().integration_secrets("linear").value().at("access"), "old");
}

// Entries that need no refresh, or cannot have one: the header or the
// refusal without a word to Linear.
TEST(LinearAuthorization, TheHeaderOfAnEntryThatNeedsNoRefresh) {
  fixtures::RunFixture f;
  // Nothing listens here: a refresh asked for would fail with another text.
  LinearSignInSettings settings{.endpoints = {.api = "http://127.0.0.1:1", .clock = rt::system_clock()}};
  // The text without a reason in brackets shows that no refresh was tried, since a failed one adds
  // its cause.
  const std::string expired = "Linear's sign-in expired. Connect Linear again.";
  struct Case {
    const char* name;
    std::map<std::string, std::string> entry;
    std::string header;  // or the error's text
    bool ok;
  };
  // The 30 second case shows that a token is given up before its expiry is reached, and the last
  // one that an expiry which cannot be read counts as expired.
  const std::vector<Case> cases = {
      {"an API key", {{"LINEAR_API_KEY", "lin_1"}, {"user", "A"}}, "lin_1", true},
      {"no token", {{"user", "A"}}, "Linear isn't connected", false},
      {"an access token for an hour", {{"access", "tok"}, {"expiresAt", format_rfc3339(f.now + 1h)}, {"user", "A"}},
       "Bearer tok", true},
      {"an expired one without refresh", {{"access", "tok"}, {"expiresAt", format_rfc3339(f.now - 1h)}}, expired, false},
      {"one expiring in 30 s without refresh", {{"access", "tok"}, {"expiresAt", format_rfc3339(f.now + 30s)}},
       expired, false},
      {"an unreadable expiry without refresh", {{"access", "tok"}, {"expiresAt", "soon"}}, expired, false},
  };
  // Asked before anything is stored: no entry at all gives the same text as an entry that holds no
  // token.
  EXPECT_EQ(f.await(linear_authorization(f.host, settings)).error().message(), "Linear isn't connected");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f.host->store().set_secrets(integrations_key, {{"linear", c.entry}}).has_value());
    auto got = f.await(linear_authorization(f.host, settings));
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got ? *got : got.error().message(), c.header);
  }
}

TEST(LinearAuthorization, ADisconnectMadeWhileARefreshIsUnderWayWins) {
  fixtures::RunFixture f;
  std::mutex mutex;
  std::vector<std::string> revoked;
  // The disconnect gets a server of its own, because the other one is held up inside its handler
  // until the disconnect is done.
  test::FakeHttpServer revocations([&](const test::FakeHttpServer::Seen& seen) {
    std::lock_guard lock(mutex);
    revoked.push_back(seen.target + " " + seen.body);
    return Reply(200, {}, "{}");
  });
  const LinearEndpoints disconnecting{.api = revocations.base(), .clock = rt::system_clock()};
  std::promise<void> disconnected;
  auto disconnect_done = disconnected.get_future();
  rt::JoinHandle<void> disconnect;
  test::FakeHttpServer linear([&](const test::FakeHttpServer::Seen& seen) {
    // The refresh gives its new token back through this same server. That request must be answered
    // before the code below, which would start a second disconnect and set the promise twice, and
    // a promise throws on that.
    if (seen.target == "/oauth/revoke") {
      std::lock_guard lock(mutex);
      revoked.push_back(seen.target + " " + seen.body);
      return Reply(200, {}, "{}");
    }
    // The user disconnects while Linear is still answering the refresh.
    disconnect = rt::spawn(f.runtime.executor(), [&]() -> rt::Awaitable<void> {
      EXPECT_TRUE(co_await disconnect_integration(f.host, "linear", disconnecting));
      disconnected.set_value();
    });
    // Holds back the refresh's answer until the disconnect has finished, which fixes the order the
    // test is about. It also means the disconnect must not wait for the refresh to end, or each
    // would wait for the other forever.
    disconnect_done.wait();
    return Reply(200, {}, R"({"access_token":"fresh","refresh_token":"r2","expires_in":3600})");
  });
  LinearSignInSettings settings{.endpoints = {.api = linear.base(), .clock = rt::system_clock()}};
  settings.client_id = "client-1";
  ASSERT_TRUE(f.host->store().set_secrets(
      integrations_key,
      {{"linear", {{"access", "old"}, {"expiresAt", format_rfc3339(f.now - 1h)}, {"refresh", "r1"}, {"user", "Ada"}}}}));

  auto got = f.await(linear_authorization(f.host, settings));
  ASSERT_FALSE(got);
  // The caller is told the same as if Linear had never been connected, although the refresh itself
  // succeeded.
  EXPECT_EQ(got.error().message(), "Linear isn't connected");
  EXPECT_FALSE(f.host->store().integration_secrets("linear")) << "the refresh wrote its tokens over the disconnect";
  // The disconnect gave back the tokens it knew, the refresh the one it made.
  std::lock_guard lock(mutex);
  // The order matters: the disconnect revokes the refresh token and then the access token, both
  // before the refresh gets its answer. The refresh then finds the entry gone and revokes only its
  // new refresh token, r2.
  EXPECT_EQ(revoked, (std::vector<std::string>{"/oauth/revoke token=r1", "/oauth/revoke token=old",
                                               "/oauth/revoke token=r2"}));
}

}  // namespace
}  // namespace tessarin::engine::automations
