// The design request broker in simulated time: no watcher, one, two; the
// 20-second reply timeout; a cancelled caller; a watcher far behind.
#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "engine/design/design_broker.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::design {
namespace {

using namespace std::chrono_literals;
namespace ad = api::design;

// Exercises the design broker on a simulated clock, so timeouts pass without waiting. A caller's
// request is handed to the open watch streams and stays pending under its id until an answer with
// that id arrives, the time runs out or the caller is cancelled. Tests play both sides: they start
// the request as a task, read the watcher's stream as JSON text, then answer through respond.
// Without a watcher a request is refused at once.
struct Broker : test::SimulatedRuntime {
  DesignBroker broker{clock};

  DesignRequest screenshot(std::string chat = "c1") {
    auto req = new_request(std::move(chat), DesignRequestKind::Screenshot);
    req.path = "designs/home.html";
    req.viewport = ad::DesignViewport(ad::ViewportPreset::Mobile);
    return req;
  }
  // Reads one step of a stream and returns it as JSON. A failed task, a step without a result and
  // an empty step all come back as "", so a find on the text fails in those cases too.
  std::string next_text(rpc::ReplyStream& stream) {
    auto step = start([&]() -> rt::Awaitable<rpc::StreamStep> { co_return co_await stream.next(); });
    auto got = finish(step);
    // Three layers are peeled in order, the task's result first; each must be checked before the
    // next is dereferenced.
    if (!got || !*got || !**got) return "";
    return json::write(***got);
  }
  static ad::DesignResponse answer(std::string id, std::string base64 = "AAAA") {
    ad::DesignResponse r;
    r.request_id = std::move(id);
    r.ok = true;
    r.base64 = std::move(base64);
    return r;
  }
};

TEST_F(Broker, WithoutAWatcherEverythingFailsAtOnce) {
  auto published = broker.publish(screenshot());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().text(), "Open Tessarin to render designs");
  auto call = start([&] { return broker.request(screenshot()); });
  auto got = finish(call);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), "Open Tessarin to render designs");
  // The refused request must not linger as pending, as no watcher could answer it.
  EXPECT_EQ(broker.pending_count(), 0u);
}

TEST_F(Broker, OneWatcherGetsTheWireFormAndTheAnswerCompletesTheCaller) {
  auto watch = broker.watch();
  auto req = screenshot();
  req.full_page = true;
  const auto id = req.request_id;
  // The id is "design-", 7 characters, followed by 32 more.
  EXPECT_EQ(id.size(), 7u + 32u);
  EXPECT_TRUE(id.starts_with("design-"));
  // The task gets its own copy of the request, which it moves into the broker; the id was copied
  // out beforehand to answer with.
  auto call = start([&, req]() mutable { return broker.request(std::move(req)); });
  // The full text is compared, so it also fixes the field names, their order and that unset fields
  // are left out.
  EXPECT_EQ(next_text(*watch), R"({"requestId":")" + id +
                                   R"(","chatId":"c1","kind":"screenshot","path":"designs/home.html","viewport":"mobile","fullPage":true})");
  // Reading the request from the stream doesn't settle it; that takes an answer.
  EXPECT_EQ(broker.pending_count(), 1u);
  broker.respond(answer(id));
  auto got = finish(call);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->base64, "AAAA");
  EXPECT_EQ(broker.pending_count(), 0u);
  // A late or unknown answer is dropped quietly.
  broker.respond(answer(id));
  broker.respond(answer("design-nobody"));
}

TEST_F(Broker, TwoWatchersBothSeeTheRequestAndTheFirstAnswerWins) {
  auto first = broker.watch();
  auto second = broker.watch();
  auto req = screenshot();
  const auto id = req.request_id;
  auto call = start([&, req]() mutable { return broker.request(std::move(req)); });
  EXPECT_NE(next_text(*first).find(id), std::string::npos);
  EXPECT_NE(next_text(*second).find(id), std::string::npos);
  broker.respond(answer(id, "FIRST"));
  // The first answer has already settled the request, so this one finds nothing to complete and
  // must not replace the result.
  broker.respond(answer(id, "SECOND"));
  auto got = finish(call);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->base64, "FIRST");
  // When the last watcher goes, requests fail again.
  first.reset();
  second.reset();
  EXPECT_FALSE(broker.publish(screenshot()));
}

TEST_F(Broker, LateWatcherMissesEarlierRequests) {
  auto early = broker.watch();
  ASSERT_TRUE(broker.publish(screenshot("before")));
  auto late = broker.watch();
  ASSERT_TRUE(broker.publish(screenshot("after")));
  // The late stream is read first, and its first item is already "after": a new watcher starts at
  // the present and gets no backlog, while the early one still holds "before".
  EXPECT_NE(next_text(*late).find(R"("chatId":"after")"), std::string::npos);
  EXPECT_NE(next_text(*early).find(R"("chatId":"before")"), std::string::npos);
}

TEST_F(Broker, SilenceTimesOutAfterTwentySeconds) {
  auto watch = broker.watch();
  auto req = screenshot();
  const auto id = req.request_id;
  auto call = start([&, req]() mutable { return broker.request(std::move(req)); });
  // Stops one millisecond short of the limit: 19999 ms leaves the call waiting, and 1 ms more
  // makes 20000 and ends it.
  clock.advance(19999ms);
  EXPECT_FALSE(call.is_finished());
  clock.advance(1ms);
  auto got = finish(call);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), "The Design surface did not answer in time");
  EXPECT_EQ(broker.pending_count(), 0u);
  // The surface may still answer after the timeout; by then the id is no longer pending and the
  // answer is dropped.
  broker.respond(answer(id));
}

TEST_F(Broker, ACancelledCallerLeavesNothingPending) {
  auto watch = broker.watch();
  auto call = start([&] { return broker.request(screenshot()); });
  // The request is pending as soon as start returns, before the test runs the loop, so the abort
  // hits a call that is really waiting.
  EXPECT_EQ(broker.pending_count(), 1u);
  call.abort();
  // Gives the cancelled task its turn to unwind before the count is read.
  runtime.run_ready();
  EXPECT_EQ(broker.pending_count(), 0u);
}

TEST_F(Broker, AWatcherFarBehindSkipsTheOldest) {
  auto watch = broker.watch();
  std::vector<std::string> chats;
  // The stream isn't read while 65 requests, chat-0 to chat-64, are published. Publishing keeps
  // succeeding: a slow watcher doesn't hold up the sender.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(broker.publish(screenshot("chat-" + std::to_string(i))));
  auto first = next_text(*watch);
  // One of the 65 has been dropped, so 64 are kept and reading resumes at chat-1. The closing
  // quote in the search text keeps chat-10 from matching.
  EXPECT_NE(first.find(R"("chatId":"chat-1")"), std::string::npos) << first;
  // The other 63 must follow in order, so the skip happened once, at the oldest end.
  for (int i = 2; i < 65; ++i)
    EXPECT_NE(next_text(*watch).find(R"("chatId":"chat-)" + std::to_string(i) + "\""), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::design
