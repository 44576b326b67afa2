// Shared pieces of the RPC tests: a handler with a few test methods, a
// server on 127.0.0.1 at a kernel-chosen port, and the raw socket helpers of
// tests/support/raw_websocket.hpp for looking at the exact bytes on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "rpc/handler.hpp"
#include "rpc/server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_websocket.hpp"

namespace tessarin::rpc::testing {

inline const std::string test_token = std::string(64, 'a');

// Polls `condition` every 5 ms for up to ten seconds, for state that another
// thread reaches; true as soon as it holds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Parses JSON text the test wrote itself, so it is known to be valid.
inline json::Value parse(std::string_view text) { return *json::parse(text); }

// Methods:
//   Echo          ok = params
//   Fail          err = params.text as a Message
//   Count         stream of params.n items 0..n-1, then done
//   CountTracked  the same, counting the streams the server let go
//   CountThenFail stream of params.n items, then the error "stream broke"
//   Big           ok = a string of params.bytes "x" characters
//   Prepared      ok = params, as a prepared reply (PreparedOk)
//   Hang          waits until cancelled (counts starts and cancellations)
//   HangStream    stream of one item, then waits until cancelled
//   OpensWithOk   stream of one item, opened with {"ok":{"stream":true}}
//   anything else UnknownMethod
class TestHandler final : public RpcHandler {
public:
  std::atomic<int> hang_started{0};
  std::atomic<int> hang_cancelled{0};
  std::atomic<int> streams_released{0};  // HangStream streams destroyed
  std::atomic<int> tracked_released{0};  // CountTracked streams destroyed

  rt::Awaitable<RpcResult<RpcReply>> handle_request(std::string method, json::Value params) override;
};

// A real server on 127.0.0.1:0 on a runtime with worker threads.
struct ServerFixture : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::uint16_t port = 0;
  rt::JoinHandle<void> server;

  void SetUp() override;
  void TearDown() override;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

using ::tessarin::test::LogCapture;
using ::tessarin::test::RawConnection;
using ::tessarin::test::RawFrame;
using ::tessarin::test::upgrade_request;

// The shared raw client, upgraded with the test token unless told otherwise.
struct RawWebSocket : ::tessarin::test::RawWebSocket {
  explicit RawWebSocket(std::uint16_t port, std::string_view token = test_token)
      : ::tessarin::test::RawWebSocket(port, token) {}
};

}  // namespace tessarin::rpc::testing
