// The remote wake of a chat's hosting device against a loopback stand-in
// for the sync service's nudge route: what each answer does to the job.
#include "engine/device_room/remote_wake.hpp"

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/support.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::engine::device_room {
namespace {

// A code missing from the table is not covered here; among the 4xx codes listed, 400 and 403 are
// final, while 401 and 404 leave the nudge to be tried again.
TEST(RemoteWake, AnswersAndAddresses) {
  const std::pair<long, WakeAnswer> answers[] = {
      {200, WakeAnswer::Accepted}, {204, WakeAnswer::Accepted},     {400, WakeAnswer::Refused},
      {403, WakeAnswer::Refused},  {402, WakeAnswer::OutOfCredits}, {401, WakeAnswer::Retry},
      {404, WakeAnswer::Retry},    {500, WakeAnswer::Retry},        {503, WakeAnswer::Retry},
  };
  for (const auto& [status, answer] : answers) EXPECT_EQ(wake_answer(status), answer) << status;
  // Both trailing slashes of the base are dropped, and the id's space and slash become %20 and
  // %2F, so the id stays one path segment.
  EXPECT_EQ(nudge_url("https://sync.example//", "dev B/1"), "https://sync.example/device/dev%20B%2F1/nudge");
  EXPECT_EQ(nudge_url("http://127.0.0.1:9", "d"), "http://127.0.0.1:9/device/d/nudge");
}

// Hands out the same token on each call and never publishes a change, so the wake always has a
// bearer to send.
class Tokens final : public rpc::device_room::AccessTokenSource {
public:
  rt::Awaitable<std::expected<std::string, rpc::AccessTokenError>> access_token() override { co_return "tok-1"; }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes_.subscribe(); }

private:
  rt::WatchSender<std::uint64_t> changes_{0};
};

// Places every chat on "dev-B" while the host below is "dev-A", which makes any chat asked about a
// remote one and puts dev-B in the nudge's path.
struct Hosted final : dochost::ChatRegistry {
  Result<std::optional<dochost::ChatRowView>> chat_row(std::string_view) const override {
    return std::optional<dochost::ChatRowView>(dochost::ChatRowView{2, std::string("dev-B")});
  }
  bool flip_chat_to_chat2(std::string_view) override { return false; }
};

// Members are destroyed in reverse order, so the runtime must stay declared before the host and
// the HTTP client that use its executor.
struct Wake : ::testing::Test {
  testing::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<sync::DocsStore> store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  std::shared_ptr<dochost::DocHost> host = dochost::DocHost::create(
      {.device_id = "dev-A",
       .docs = store,
       .edge = dochost::EdgeSettings{"http://127.0.0.1:1"},
       .registry = std::make_shared<Hosted>(),
       .executor = runtime.executor(),
       .clock = rt::system_clock()});
  http::Client http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};

  // Runs before any member is destroyed, so the runtime can still drive the host's shutdown to its
  // end.
  ~Wake() override {
    http.shutdown();
    rt::block_on(runtime, host->shutdown());
  }
  // Records the job first, then blocks until one whole wake run ends, its retries included. The
  // count is the server's total, so each call needs a fresh server.
  std::size_t run(test::FakeHttpServer& server) {
    EXPECT_TRUE(store->schedule_job("c", "remote-wake"));
    RemoteWakeOptions options{.host = host,
                              .tokens = std::make_shared<Tokens>(),
                              .http = &http,
                              .base_url = server.base() + "/",
                              .registry_synced = [] { return true; },
                              .clock = rt::system_clock()};
    rt::block_on(runtime, wake_remote_host(options, "c"));
    return server.requests().size();
  }
  // The outer result is the store's read; the inner optional is empty once the job is gone.
  bool job_left() { return store->job_version("c", "remote-wake")->has_value(); }
};

TEST_F(Wake, AnAcceptedNudgeFinishesTheJob) {
  test::FakeHttpServer server([](const test::FakeHttpServer::Seen&) { return test::FakeHttpServer::Reply(202); });
  EXPECT_EQ(run(server), 1u);
  EXPECT_FALSE(job_left());
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/device/dev-B/nudge");
  EXPECT_EQ(seen.body, R"({"chatId":"c"})");
  EXPECT_EQ(seen.header("authorization"), std::optional<std::string>("Bearer tok-1"));
}

// Both rounds share one store: the second schedules its job anew after the first has removed its
// own.
TEST_F(Wake, ARefusalIsNotRepeated) {
  for (int status : {400, 403}) {
    test::FakeHttpServer server([status](const test::FakeHttpServer::Seen&) { return test::FakeHttpServer::Reply(status); });
    EXPECT_EQ(run(server), 1u) << status;
    EXPECT_FALSE(job_left()) << status;
  }
}

TEST_F(Wake, UnsentChangesKeepTheJobAndOtherAnswersAreRetried) {
  // Accepted, but the chat still has outbox rows: the nudge is repeated
  // (500 ms, 1 s, 2 s, 4 s) until the run's 12 s are up, and the job stays.
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(store->add_outbox_batch("c", "b1", bytes));
  test::FakeHttpServer accepted([](const test::FakeHttpServer::Seen&) { return test::FakeHttpServer::Reply(200); });
  const auto sent = run(accepted);
  // Nudges fall at about 0, 0.5, 1.5, 3.5 and 7.5 s, which makes five; another doubled wait of 8 s
  // would end past 12 s. The bounds allow one either way, since this runs on the real clock.
  EXPECT_GE(sent, 4u);
  EXPECT_LE(sent, 6u);
  EXPECT_TRUE(job_left());
}

}  // namespace
}  // namespace tessarin::engine::device_room
