// The token request against a fake token endpoint: the grant as each
// encoding sends it, the reply read (tokens, lifetime, the whole reply), and
// each failure worded by the caller's texts, with the two rules for a
// status outside 200-299.
#include "base/oauth/token_exchange.hpp"

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::oauth {
namespace {

using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

// Each callback starts its text differently, so a compared outcome also shows which one worded the
// failure. The unreadable text leaves its argument out, which lets the table compare it exactly.
TokenErrorTexts texts() {
  return {.unreachable = [](std::string_view why) { return "unreachable: " + std::string(why); },
          .refused = [](long status) { return "refused " + std::to_string(status); },
          .unreadable = [](std::string_view) { return std::string("unreadable"); },
          .no_tokens = [](long status, const json::Value& reply) {
            // A missing or non-string "error" becomes "-"; {"error":"invalid_grant"} with status
            // 400 gives "no tokens 400 invalid_grant".
            const auto* error = reply.find("error");
            return "no tokens " + std::to_string(status) + " " + (error && error->is_string() ? error->as_string() : "-");
          }};
}

// Runs one token request to its end and flattens the result into a line of text, so that a table
// row can state success and failure alike.
struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  // Declared after the runtime because it is built on the runtime's executor; members are
  // destroyed in reverse order, so the client goes first.
  http::Client client{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};

  // "access refresh expires" or "<kind> <text>".
  std::string ask(TokenRequest request) {
    // Two results are nested here: the outer one is block_on's own, the inner one holds the tokens
    // or the worded error.
    auto got = rt::block_on(runtime, request_tokens(client, std::move(request), texts()));
    EXPECT_TRUE(got);
    if (!*got) return std::to_string(static_cast<int>((*got).error().kind)) + " " + (*got).error().text;
    const auto& reply = **got;
    return reply.access_token + " " + reply.refresh_token.value_or("-") + " " +
           (reply.expires_in ? std::to_string(*reply.expires_in) : "-");
  }
  ~Fixture() { client.shutdown(); }
};

TEST(TokenExchange, SendsTheGrantInItsEncoding) {
  Fixture f;
  FakeHttpServer server([](const FakeHttpServer::Seen&) { return Reply(200, {}, R"({"access_token":"a","refresh_token":"r"})"); });
  // The code holds a space, a slash and a non-ASCII letter so that the encodings differ visibly:
  // JSON carries them as they are, while the form body has %20 (not "+"), %2F and the two UTF-8
  // bytes %C3%A9. Both keep the fields in this order.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"}, {"code", "c d/é"}, {"redirect_uri", "http://localhost:5/cb"}};
  // No encoding is named, so this request also pins JSON as the default.
  EXPECT_EQ(f.ask({.url = server.base() + "/token", .fields = fields}), "a r -");
  EXPECT_EQ(f.ask({.url = server.base() + "/token", .fields = fields, .encoding = GrantEncoding::form}), "a r -");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/token");
  EXPECT_EQ(seen[0].body, R"({"grant_type":"authorization_code","code":"c d/é","redirect_uri":"http://localhost:5/cb"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, "grant_type=authorization_code&code=c%20d%2F%C3%A9&redirect_uri=http%3A%2F%2Flocalhost%3A5%2Fcb");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
  for (const auto& s : seen) EXPECT_EQ(s.header("Accept"), "application/json");
}

TEST(TokenExchange, ReadsTheReplyAndWordsEachFailure) {
  struct Case {
    int status;
    std::string body;
    // When set, the body outranks the status: a 500 with an access token succeeds. When unset, a
    // 401 is refused even though its body holds both tokens.
    bool token_decides;
    // When set, an access token alone counts as "no tokens"; when unset, the same body succeeds
    // and the refresh token shows as "-".
    bool needs_refresh;
    // A lifetime of -5 is passed through unchanged, while 1.5 is treated as absent without failing
    // the reply.
    std::string outcome;
  };
  // Kinds: 1 refused, 2 unreadable, 3 no tokens.
  const std::vector<Case> cases = {
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":3600})", false, true, "a r 3600"},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":-5})", false, true, "a r -5"},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":1.5})", false, true, "a r -"},
      {200, R"({"access_token":"a"})", false, true, "3 no tokens 200 -"},
      {200, R"({"access_token":"a"})", false, false, "a - -"},
      {200, R"({"refresh_token":7})", false, false, "3 no tokens 200 -"},
      {200, "nope", false, true, "2 unreadable"},
      {401, R"({"access_token":"a","refresh_token":"r"})", false, true, "1 refused 401"},
      {302, "", false, true, "1 refused 302"},
      {500, R"({"access_token":"a"})", true, false, "a - -"},
      {400, R"({"error":"invalid_grant"})", true, false, "3 no tokens 400 invalid_grant"},
      {400, "<html>", true, false, "2 unreadable"},
  };
  Fixture f;
  for (const auto& c : cases) {
    // A new server for each row; its handler refers to the row, which outlives it within the
    // iteration.
    FakeHttpServer server([&](const FakeHttpServer::Seen&) { return Reply(c.status, {}, c.body); });
    EXPECT_EQ(f.ask({.url = server.base() + "/token",
                     .fields = {{"grant_type", "refresh_token"}},
                     .token_decides = c.token_decides,
                     .needs_refresh_token = c.needs_refresh}),
              c.outcome)
        << c.status << " " << c.body;
  }
  const std::string closed = f.ask({.url = "http://127.0.0.1:1/token"});
  // Only the kind, 0, and the prefix are compared, since the rest is the reason handed to the
  // callback.
  EXPECT_TRUE(closed.starts_with("0 unreachable: ")) << closed;
}

}  // namespace
}  // namespace tessarin::oauth
