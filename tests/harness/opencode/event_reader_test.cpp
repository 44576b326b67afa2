// The event stream reader against a scripted HTTP server: the older
// route set's events pass unchanged, the newer one's are translated, and a
// stream whose tool calls never end is given up.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "harness/opencode/event_reader.hpp"
#include "harness/opencode/event_translator.hpp"
#include "harness/support/run.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::harness::opencode {
namespace {

using Reply = test::FakeHttpServer::Reply;

// The first `count` messages of a reader of `fake`, written out: "connected",
// the events' JSON, "unavailable", "failed: …".
std::vector<std::string> read_messages(test::FakeHttpServer& fake, bool api, std::size_t count) {
  std::vector<std::string> out;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = std::make_shared<http::Client>(ex, http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
    auto bus = rt::channel<BusMessage>(bus_capacity);
    EventBusSettings settings{.server = OpenCodeServer(fake.base(), std::nullopt, client), .clock = rt::system_clock()};
    settings.sender = std::move(bus.sender);
    settings.api_routes = api;
    auto reader = rt::spawn(ex, read_sse(std::move(settings)));
    while (out.size() < count) {
      auto next = rt::with_timeout(rt::system_clock(), std::chrono::seconds(10), bus.receiver.recv());
      auto got = co_await std::move(next);
      if (!got || !*got) break;
      const auto& message = **got;
      if (std::holds_alternative<bus::Connected>(message)) out.push_back("connected");
      else if (const auto* e = std::get_if<bus::Event>(&message)) out.push_back(json::write(e->value));
      else if (std::holds_alternative<bus::Unavailable>(message)) out.push_back("unavailable");
      else out.push_back("failed: " + std::get<bus::Failed>(message).text);
    }
    reader.abort();
    client->shutdown();
  }());
  return out;
}

TEST(OpenCodeEventReader, EachRouteSetsEventsReachTheSessionInItsVocabulary) {
  test::FakeHttpServer fake;
  const std::string older = R"({"payload":{"type":"session.idle","properties":{"sessionID":"s"}}})";
  fake.set("/global/event", Reply{200, {{"Content-Type", "text/event-stream"}}, "data: " + older + "\r\n\r\n"});
  fake.set("/api/event",
           Reply{200, {{"Content-Type", "text/event-stream"}},
                 "data: {\"type\":\"session.execution.failed\",\r\ndata: \"data\":{\"sessionID\":\"s\"}}\r\n\r\n"
                 "data: {\"type\":\"message.part.updated\",\"properties\":{}}\n\n"
                 "data: {\"type\":\"session.execution.started\",\"data\":{\"sessionID\":\"s\"}}\n\n"});
  EXPECT_EQ(read_messages(fake, false, 2), (std::vector<std::string>{"connected", older}));
  EXPECT_EQ(read_messages(fake, true, 4),
            (std::vector<std::string>{
                "connected",
                R"({"type":"session.error","properties":{"sessionID":"s","error":{"name":"","data":{"message":""}}}})",
                R"({"type":"session.idle","properties":{"sessionID":"s"}})",
                R"({"type":"session.status","properties":{"sessionID":"s","status":{"type":"busy"}}})"}));
}

TEST(OpenCodeEventReader, ToolCallsThatNeverEndGiveTheStreamUp) {
  std::string body;
  for (std::size_t i = 0; i <= translator_table_limit; ++i)
    body += R"(data: {"type":"session.tool.input.started","data":{"sessionID":"s","id":"c)" + std::to_string(i) +
            R"(","name":"bash"}})" + "\n\n";
  test::FakeHttpServer fake;
  fake.set("/api/event", Reply{200, {{"Content-Type", "text/event-stream"}}, body});
  const auto messages = read_messages(fake, true, translator_table_limit + 3);
  // Connected, one part per call up to the limit, then the end: the call
  // that overflowed the table is not handed on.
  ASSERT_EQ(messages.size(), translator_table_limit + 2);
  EXPECT_EQ(messages.front(), "connected");
  EXPECT_NE(messages[translator_table_limit].find("\"id\":\"s::c4095\""), std::string::npos) << messages[translator_table_limit];
  EXPECT_EQ(messages.back(), "unavailable");
}

}  // namespace
}  // namespace tessarin::harness::opencode
