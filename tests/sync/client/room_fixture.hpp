// A chat room client on simulated time against the fake sync service: the
// client's runtime has no worker threads and its clock moves only when the
// test advances it; the fake runs on its own thread, so the test polls the
// runtime until the client reaches the point it waits for.
#pragma once

#include <thread>

#include "base/http/client.hpp"
#include "support/fixed_tokens.hpp"
#include "recording_sink.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "sync/chat/session.hpp"
#include "sync/http/checkpoint_fetch.hpp"
#include "sync/http/room_requests.hpp"

namespace tessarin::sync::testing {

struct RoomFixture : test::SimulatedRuntime {
  test::FakeSync fake;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<test::FixedTokens> tokens = std::make_shared<test::FixedTokens>();
  Budget budget{clock};
  http::Client http_client{ex, http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  std::string room = "c1";
  std::string device = "me";
  std::optional<JoinedRoom> joined;
  std::optional<Result<JoinedRoom>> join_result;
  rt::JoinHandle<void> join_task;

  RoomFixture() { test::LogCapture::instance("debug"); }
  ~RoomFixture() override {
    if (joined) rt::block_on(runtime, joined->close());
    http_client.shutdown();
  }

  JoinOptions options(bool with_http = false, std::uint64_t start_cursor = 0) {
    JoinOptions o{.device = device,
                  .sink = sink,
                  .client = ChatClientOptions{.executor = ex, .clock = clock, .start_cursor = start_cursor, .http = {}}};
    if (with_http)
      o.client.http = std::make_shared<RoomHttpTransport>(RoomHttpOptions{.base = fake.base(),
                                                                          .chat_id = room,
                                                                          .device = device,
                                                                          .host_device = {},
                                                                          .tokens = tokens,
                                                                          .client = &http_client,
                                                                          .budget = &budget,
                                                                          .heavy = false});
    o.connect = [this]() -> rt::Awaitable<Result<RoomConnection>> {
      auto dialer = std::make_shared<RoomDialer>(RoomDialer{fake.room_url(room), device, std::nullopt, tokens});
      DialAddress address = [dialer]() { return dialer->dial_address(); };
      auto connected = co_await connect_room_socket(budget, std::move(address), clock);
      co_return connected;
    };
    o.fetch_checkpoint = [this](std::uint64_t max, std::shared_ptr<CheckpointIntake> into) -> rt::Awaitable<Result<void>> {
      CheckpointFetcher f{fake.base(), room, tokens, &http_client, &budget, false};
      co_return co_await f.fetch_into(max, std::move(into));
    };
    o.jitter = [](rt::Duration) { return rt::Duration(0); };
    return o;
  }

  void start_join(JoinOptions o) {
    join_task = rt::spawn(ex, [this, o = std::move(o)]() mutable -> rt::Awaitable<void> {
      join_result = co_await join_chat_room(std::move(o));
    });
  }
  // Joins and waits for the first outcome; true when it was success.
  bool join(JoinOptions o) {
    start_join(std::move(o));
    if (!run_until([&] { return join_result.has_value(); })) return false;
    if (!*join_result) return false;
    joined.emplace(std::move(**join_result));
    return true;
  }
  ChatClient& client() { return joined->client; }

  template <class F>
  bool run_until(F condition, int rounds = 2000) {
    for (int i = 0; i < rounds; ++i) {
      runtime.run_ready();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }
  // Lets loopback traffic settle: polls for a while without a condition.
  void settle(int rounds = 30) {
    for (int i = 0; i < rounds; ++i) {
      runtime.run_ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::size_t received(std::uint8_t kind) const {
    std::size_t n = 0;
    for (const auto& r : fake.received(room)) n += r.kind == kind ? 1 : 0;
    return n;
  }
  std::vector<std::string> pulls() const {
    std::vector<std::string> out;
    for (const auto& r : fake.received(room))
      if (r.kind == frame_kind::pull) out.push_back(r.header);
    return out;
  }
  std::size_t log_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : test::LogCapture::instance().lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  ChatSyncState state() { return client().with_state([](ChatSyncState& s) { return s; }); }
};

}  // namespace tessarin::sync::testing
