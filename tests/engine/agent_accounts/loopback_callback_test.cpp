// The loopback callback listener of agent sign-ins against a real socket
// client: other paths and wrong states answered with their exact bytes
// and the wait going on, requests dropped without a word (POST, a silent
// client), an oversized head read as far as it goes, and the helpers the
// authorize URLs and the browser pages are made of.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/sign_in/loopback_callback.hpp"
#include "base/oauth/callback_listener.hpp"
#include "base/oauth/pkce.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

TEST(SignInHelpers, EncodingEscapingAndAnswers) {
  EXPECT_EQ(percent_encode_component("http://localhost:5/callback"), "http%3A%2F%2Flocalhost%3A5%2Fcallback");
  EXPECT_EQ(percent_encode_component("user:profile user:inference"), "user%3Aprofile%20user%3Ainference");
  EXPECT_EQ(percent_encode_component("a-Z_0.~!'()*"), "a-Z_0.~!'()*");
  EXPECT_EQ(percent_encode_component("é+"), "%C3%A9%2B");
  EXPECT_EQ(percent_encode_component(""), "");

  EXPECT_EQ(escape_html(R"(<a href="x">&amp;'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;amp;'&lt;/a&gt;");
  EXPECT_EQ(http_response("404 Not Found", {}, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  EXPECT_EQ(http_response("302 Found", {{"Location", "https://x/y"}}, ""),
            "HTTP/1.1 302 Found\r\nLocation: https://x/y\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\n\r\n");
  EXPECT_EQ(failure_page("a <b>"),
            "<!doctype html><title>Sign-in failed</title><p>a &lt;b&gt;</p><p>Return to Tessarin to try again.</p>");
}

TEST(SignInHelpers, PkceIsS256OfAFreshVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(oauth::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = pkce_pair();
  const auto b = pkce_pair();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.challenge, oauth::s256_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(random_token().size(), 43u);
}

// A browser: sends the bytes, then reads until the listener closes.
struct Browser {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Browser(std::uint16_t port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  std::string answer() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }
  std::string ask(std::string_view bytes) {
    send(bytes);
    return answer();
  }
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

struct ListenerFixture : ::testing::Test {
  rt::SimClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::uint16_t port = 0;
  // The answer the test gives once the outcome is in.
  rt::Oneshot<std::string> answer = rt::oneshot<std::string>();
  std::optional<rt::JoinHandle<std::optional<CallbackOutcome>>> waiting;

  void SetUp() override {
    auto acceptor = oauth::bind_loopback(runtime.executor(), 0);
    ASSERT_TRUE(acceptor);
    port = acceptor->local_endpoint().port();
    auto listener = CallbackListener{std::move(*acceptor), "/callback", "the-state", "Claude"};
    auto given = std::make_shared<rt::OneshotReceiver<std::string>>(std::move(answer.receiver));
    CallbackFinish finish = [given](const CallbackOutcome&) -> rt::Awaitable<std::string> {
      auto bytes = co_await given->recv();
      co_return bytes.value_or("");
    };
    waiting.emplace(rt::spawn(runtime.executor(), [listener = std::make_shared<CallbackListener>(std::move(listener)),
                                                   finish, this]() -> rt::Awaitable<std::optional<CallbackOutcome>> {
      co_return co_await wait_for_callback(std::move(*listener), clock, finish);
    }));
  }
  void TearDown() override {
    if (waiting) waiting->abort();
  }

  // The outcome, the listener having answered the browser with `answer`.
  std::pair<CallbackOutcome, std::string> finish(Browser& browser, std::string bytes) {
    answer.sender.send(std::move(bytes));
    auto outcome = rt::block_on(runtime, waiting->join());
    EXPECT_TRUE(outcome && *outcome);
    waiting.reset();
    return {std::move(**outcome), browser.answer()};
  }
};

TEST_F(ListenerFixture, OtherPathsAndWrongStatesAreAnsweredAndTheWaitGoesOn) {
  EXPECT_EQ(Browser(port).ask(get("/favicon.ico")),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  const std::string unknown =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 16\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n"
      "Unknown sign-in.";
  EXPECT_EQ(Browser(port).ask(get("/callback?code=c&state=other")), unknown);
  EXPECT_EQ(Browser(port).ask(get("/callback?code=c")), unknown);
  EXPECT_EQ(Browser(port).ask("POST /callback?code=c&state=the-state HTTP/1.1\r\n\r\n"), "") << "no answer";
  EXPECT_EQ(Browser(port).ask("GET callback?code=c&state=the-state HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(Browser(port).ask("\r\n\r\n"), "");
  EXPECT_FALSE(waiting->is_finished());

  Browser browser(port);
  browser.send(get("/a/../callback?state=the-state&code=the+code%21&code=second"));
  auto [outcome, page] = finish(browser, http_response("302 Found", {{"Location", "https://done"}}, ""));
  ASSERT_TRUE(std::holds_alternative<CallbackCode>(outcome));
  EXPECT_EQ(std::get<CallbackCode>(outcome).code, "the code!");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 302 Found\r\nLocation: https://done\r\n")) << page;
}

TEST_F(ListenerFixture, ProviderErrorsFailOnTheSameConnection) {
  Browser browser(port);
  browser.send(get("/callback?state=the-state&error=access_denied&error_description=The+user+said+no"));
  auto [outcome, page] = finish(browser, failure_answer("Claude sign-in failed: The user said no"));
  ASSERT_TRUE(std::holds_alternative<CallbackFailed>(outcome));
  EXPECT_EQ(std::get<CallbackFailed>(outcome).text, "Claude sign-in failed: The user said no");
  EXPECT_NE(page.find("<title>Sign-in failed</title>"), std::string::npos) << page;
}

TEST_F(ListenerFixture, AnEmptyCodeIsNoCode) {
  Browser browser(port);
  browser.send(get("/callback?state=the-state&code="));
  auto [outcome, page] = finish(browser, failure_answer("x"));
  ASSERT_TRUE(std::holds_alternative<CallbackFailed>(outcome));
  EXPECT_EQ(std::get<CallbackFailed>(outcome).text, "Claude sign-in failed: no authorization code came back");
}

TEST_F(ListenerFixture, ASilentClientIsDroppedAfterTenSeconds) {
  Browser silent(port);
  // The listener is reading from it: advance past its limit.
  for (int i = 0; i < 200 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(5ms);
  clock.advance(9s);
  EXPECT_FALSE(waiting->is_finished());
  clock.advance(1s + 1ms);
  EXPECT_EQ(silent.answer(), "") << "closed without an answer";
  // And the next browser is served.
  EXPECT_TRUE(Browser(port).ask(get("/nope")).starts_with("HTTP/1.1 404"));
}

TEST_F(ListenerFixture, AnOversizedHeadIsReadAsFarAsItGoes) {
  Browser browser(port);
  browser.send("GET /callback?state=the-state&code=big HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a'));
  auto [outcome, page] = finish(browser, http_response("302 Found", {}, ""));
  ASSERT_TRUE(std::holds_alternative<CallbackCode>(outcome));
  EXPECT_EQ(std::get<CallbackCode>(outcome).code, "big");
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
