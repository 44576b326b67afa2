// The requests beside the room socket: the one-line text of a failed HTTP
// request, the dial address, the fallback's pull and push, the health probe
// and the checkpoint download, against the fake sync service.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/runtime/system_events.hpp"
#include "base/runtime/task.hpp"
#include "support/fixed_tokens.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "sync/budget/budget.hpp"
#include "sync/chat/http_fallback.hpp"
#include "sync/http/checkpoint_fetch.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/http/room_requests.hpp"

namespace tessarin::sync {
namespace {

TEST(DescribeHttpError, OriginThenTheMessageChain) {
  struct Case {
    const char* name;
    Error error;
    std::optional<std::string_view> url;
    const char* want;
  };
  const Case cases[] = {
      {"no URL", Error("Couldn't connect to server").context("send failed"), std::nullopt,
       "send failed: Couldn't connect to server"},
      {"default https port", Error("bad"), "https://Sync.Example.com:443/chat2/c/rows?token=secret",
       "https://sync.example.com: bad"},
      {"default http port", Error("bad"), "http://h:80/x", "http://h: bad"},
      {"other port", Error("refused").context("connect").context("send"), "http://127.0.0.1:8443/a?b=c",
       "http://127.0.0.1:8443: send: connect: refused"},
      {"the URL taken out of the message", Error("failed to fetch https://h/x?token=t"), "https://h/x?token=t",
       "https://h: failed to fetch "},
      {"opaque origin", Error("bad"), "mailto:a@b", "null: bad"},
      {"IPv6 host", Error("bad"), "https://[::1]:9000/p", "https://[::1]:9000: bad"},
  };
  rt::SimClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget{clock};
    EXPECT_EQ(describe_http_error(budget, c.error, c.url), c.want);
    EXPECT_FALSE(budget.stats().resource_paused);
  }
  Budget budget{clock};
  EXPECT_EQ(describe_http_error(budget, Error::io(EMFILE).context("connect"), "http://h:1/p"),
            "http://h:1: connect: io: Too many open files (os error 24)");
  EXPECT_TRUE(budget.stats().resource_paused) << "describing a descriptor exhaustion pauses admission";
}

TEST(RoomDialAddress, CredentialsAreEncodedAndTheHostDeviceComesLast) {
  struct Case {
    const char* name;
    std::string token;
    std::string device;
    std::optional<std::string> host;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "t1", "dev", std::nullopt, "ws://h/chat2/c/ws?token=t1&device=dev"},
      {"no device", "t1", "", std::nullopt, "ws://h/chat2/c/ws?token=t1"},
      {"reserved characters", "a&b#c=d", "d&e#f", std::nullopt, "ws://h/chat2/c/ws?token=a%26b%23c%3Dd&device=d%26e%23f"},
      {"host device", "t1", "dev", "host dev&1", "ws://h/chat2/c/ws?token=t1&device=dev&hostDevice=host+dev%261"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = room_dial_address("ws://h/chat2/c/ws", c.token, c.device, c.host);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

struct RoomHttp : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  http::Client client{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  test::FakeSync fake;
  std::shared_ptr<test::FixedTokens> tokens = std::make_shared<test::FixedTokens>();
  rt::SimClock clock;
  Budget budget{clock};

  RoomHttpTransport transport(std::optional<std::string> host = std::nullopt) {
    return RoomHttpTransport({.base = fake.base() + "//",
                              .chat_id = "c1",
                              .device = "dev 1",
                              .host_device = std::move(host),
                              .tokens = tokens,
                              .client = &client,
                              .budget = &budget,
                              .heavy = false});
  }
  CheckpointFetcher fetcher() {
    return CheckpointFetcher{.base = fake.base(), .chat_id = "c1", .tokens = tokens, .client = &client, .budget = &budget, .heavy = true};
  }
  template <class T>
  auto run(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work));
  }
  void TearDown() override { client.shutdown(); }
};

TEST_F(RoomHttp, PullAndPushCarryTheirQueryAndTheBearer) {
  auto t = transport("host-9");
  fake.add_row("c1", "other", "r1");
  auto pushed = run(t.push_batch("b 1", "local"));
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(*pushed, R"({"batchId":"b 1","seq":2,"dup":false})");
  auto again = run(t.push_batch("b 1", "local"));
  EXPECT_EQ(*again, R"({"batchId":"b 1","seq":2,"dup":true})");

  auto body = run(t.pull_rows(0));
  ASSERT_TRUE(body);
  auto frames = split_framed_body(*body);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].payload, "r1");
  EXPECT_EQ((*frames)[1].payload, "local");
  EXPECT_EQ((*frames)[2].kind, frame_kind::rows_done);

  auto seen = fake.http_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/chat2/c1/rows?batchId=b+1&device=dev+1&hostDevice=host-9");
  EXPECT_EQ(seen[2].target, "/chat2/c1/rows?after=0&device=dev+1");
  EXPECT_EQ(seen[2].authorization, "Bearer tok&en#1");
  EXPECT_EQ(budget.stats().http, 0u) << "every permit went back";
}

TEST_F(RoomHttp, FailuresKeepTheirKindsAndNeverTheQuery) {
  auto t = transport();
  fake.answer_status("/chat2/c1/rows", 409);
  auto refused = run(t.push_batch("b", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "protocol: chat push http 409");
  fake.answer_status("/chat2/c1/rows", 500);
  EXPECT_EQ(run(t.pull_rows(3)).error().message(), "protocol: chat pull http 500");

  tokens->signed_out = true;
  EXPECT_EQ(run(t.pull_rows(0)).error().message(), "auth: signed out");
  tokens->signed_out = false;

  RoomHttpTransport dead({.base = "http://127.0.0.1:1", .chat_id = "c1", .device = "d", .host_device = {},
                          .tokens = tokens, .client = &client, .budget = &budget, .heavy = false});
  auto down = run(dead.pull_rows(0));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), ErrorKind::Transport);
  EXPECT_TRUE(down.error().message().starts_with("websocket: http://127.0.0.1:1: ")) << down.error().message();
  EXPECT_EQ(down.error().message().find("after="), std::string::npos);
}

TEST_F(RoomHttp, HealthProbeAnnouncesReachabilityOnlyOn2xx) {
  auto reachable = rt::subscribe_network_reachable();
  const auto url = health_probe_url(fake.base() + "/");
  EXPECT_EQ(url, fake.base() + "/health");
  for (int status : {204, 503}) {
    SCOPED_TRACE(status);
    fake.set_health_status(status);
    run(run_health_probe(client, url));
    bool heard = false;
    while (reachable.try_recv()) heard = true;
    EXPECT_EQ(heard, status == 204);
  }
}

TEST_F(RoomHttp, CheckpointResumesWithARangeAfterADroppedStream) {
  const std::string bytes(3000, 'c');
  fake.set_checkpoint("c1", test::FakeSync::Checkpoint{bytes, 7, "7", ""});
  fake.cut_checkpoint_after(1000);
  auto got = run(fetcher().fetch(bytes.size()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytes);
  auto seen = fake.http_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[1].range, "bytes=1000-");
  EXPECT_EQ(budget.stats().http, 0u);
}

TEST_F(RoomHttp, CheckpointOutcomes) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t max_bytes;
    std::optional<std::string> want;  // nullopt: the error below
    const char* error;
  };
  const Case cases[] = {
      {"no checkpoint", [&] { fake.set_checkpoint("c1", std::nullopt); }, 3000, std::nullopt, "protocol: no checkpoint"},
      {"other status", [&] { fake.answer_status("/chat2/c1/checkpoint", 503); }, 3000, std::nullopt,
       "protocol: checkpoint HTTP 503"},
      {"larger than announced", [] {}, 2999, std::nullopt, "protocol: checkpoint exceeds 2999 bytes"},
      {"a 206 from elsewhere starts again from 0",
       [&] {
         fake.cut_checkpoint_after(1000);
         fake.misplace_next_range(5);
       },
       3000, bytes, ""},
      {"exhausted by transport failures",
       [&] { fake.answer_status("/chat2/c1/checkpoint", 0, 0); }, 3000, std::nullopt,
       "protocol: checkpoint fetch exhausted resume attempts: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_checkpoint("c1", test::FakeSync::Checkpoint{bytes, 7, "7", ""});
    c.arrange();
    auto got = run(fetcher().fetch(c.max_bytes));
    fake.answer_status("/chat2/c1/checkpoint", 0, -1);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
    }
  }
}

TEST_F(RoomHttp, AReplacedCheckpointRestartsFromZero) {
  const std::string first(3000, '1');
  const std::string second(2000, '2');
  fake.set_checkpoint("c1", test::FakeSync::Checkpoint{first, 7, "7", ""});
  // The first attempt breaks; by the second the room serves a new one.
  fake.cut_checkpoint_after(1000, test::FakeSync::Checkpoint{second, 9, "9", ""});
  auto got = run(fetcher().fetch(5000));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, second);
  auto seen = fake.http_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].range, "bytes=1000-") << "the second attempt resumes, and sees the new identity";
  EXPECT_EQ(seen[2].range, "") << "the attempt after the replacement asks from 0";
}

}  // namespace
}  // namespace tessarin::sync
