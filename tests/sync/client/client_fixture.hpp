// A chat client over a recording sink on simulated time, with its inbox
// and an events subscription: the client's own tests and those of what
// drives it without a room.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "recording_sink.hpp"
#include "support/log_capture.hpp"
#include "support/sim_runtime.hpp"
#include "sync/chat/client.hpp"

namespace tessarin::sync::testing {

struct ClientFixture : test::SimulatedRuntime {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::optional<ChatClient> client;
  std::optional<ChatClientInbox> inbox;
  std::optional<rt::BroadcastReceiver<ChatClientEvent>> events;

  void SetUp() override {
    test::LogCapture::instance("debug");
    auto [c, i] = ChatClient::create(sink, {.executor = ex, .clock = clock, .start_cursor = 0, .http = {}});
    client.emplace(c);
    inbox.emplace(std::move(i));
    events.emplace(client->subscribe_events());
  }
  // The kinds of the events sent since the last call.
  std::vector<std::uint8_t> drain_events() {
    std::vector<std::uint8_t> out;
    while (auto item = events->try_recv())
      if (auto* e = std::get_if<ChatClientEvent>(&*item)) out.push_back(e->kind);
    return out;
  }
};

}  // namespace tessarin::sync::testing
