// A relayed one-shot call whose link closes before the answer, in simulated
// time: it carries a resend key; without a link to send it on again it
// fails with the text that it may have been applied; with one, it is sent
// again under the same key within its deadline and answered there.
#include <gtest/gtest.h>

#include "base/runtime/notify.hpp"
#include "engine/dispatch/relay.hpp"
#include "support.hpp"

namespace tessarin::engine::dispatch {
namespace {

using testing::text_of;
using namespace std::chrono_literals;

// The other device's engine: records each call's resend key, and answers
// {"key": key} unless it holds its calls.
class KeyedPeer final : public rpc::RpcHandler {
public:
  bool hold = false;
  std::vector<std::optional<std::string>> keys;

  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override {
    co_return co_await answer(std::nullopt);
  }
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_resendable(std::string key, std::string, json::Value) override {
    co_return co_await answer(std::move(key));
  }

private:
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> answer(std::optional<std::string> key) {
    keys.push_back(key);
    if (hold) {
      rt::Notify never;
      co_await never.notified();
    }
    json::Object o;
    o.set("key", key ? json::Value(*key) : json::Value(nullptr));
    co_return rpc::RpcReply(json::Value(std::move(o)));
  }
};

// A link to a KeyedPeer over in-memory queues that the test can cut.
struct CuttableLink {
  std::shared_ptr<KeyedPeer> peer = std::make_shared<KeyedPeer>();
  std::shared_ptr<rpc::Client> client;
  rt::JoinHandle<void> server;

  explicit CuttableLink(const rt::Executor& ex) {
    auto to_server = rt::channel<std::string>(256);
    auto to_client = rt::channel<std::string>(256);
    client = rpc::Client::start(ex, to_server.sender, std::move(to_client.receiver));
    server = rt::spawn(ex, rpc::serve_frames(peer, to_client.sender, std::move(to_server.receiver)));
  }
  // The frame loop ends: its end of both queues goes, and the client sees
  // its connection close.
  void cut() { server.abort(); }
  ~CuttableLink() {
    client.reset();
    server.abort();
  }
};

struct RelayCut : engine::testing::SimulatedRuntime {
  const api::MethodInfo& method = api::method_info(api::Method::QueueMessage);
  int hook_runs = 0;

  rt::JoinHandle<CallResult> relay(std::shared_ptr<rpc::Client> client, Relink relink = {}) {
    return start([this, client, relink]() mutable {
      return call_device_with_deadline(std::move(client), "host-P", method, testing::parse(R"({"chatId":"c1"})"),
                                       [this] { ++hook_runs; }, clock, std::move(relink));
    });
  }
};

const std::string maybe_applied =
    "err: transport: link to device host-P closed before it answered QueueMessage; the call may have been applied "
    "there";

TEST_F(RelayCut, ACutCallWithNoLinkToResendOnSaysItMayHaveBeenApplied) {
  struct Case {
    std::string name;
    bool with_relink;
  };
  for (const auto& c : std::vector<Case>{{"no relink", false}, {"the host does not come back", true}}) {
    SCOPED_TRACE(c.name);
    hook_runs = 0;
    CuttableLink link(ex);
    link.peer->hold = true;
    Relink none;
    if (c.with_relink)
      none = [](std::shared_ptr<rpc::Client>) -> rt::Awaitable<std::shared_ptr<rpc::Client>> { co_return nullptr; };
    auto h = relay(link.client, none);
    ASSERT_EQ(link.peer->keys.size(), 1u);
    ASSERT_TRUE(link.peer->keys[0]);
    EXPECT_EQ(link.peer->keys[0]->size(), 36u);
    link.cut();
    runtime.run_ready();
    ASSERT_TRUE(h.is_finished());
    EXPECT_EQ(text_of(*finish(h)), maybe_applied);
    EXPECT_EQ(hook_runs, 1);
  }
}

TEST_F(RelayCut, ACutCallIsSentAgainUnderItsKeyOverTheNextLink) {
  CuttableLink first(ex), second(ex);
  first.peer->hold = true;
  rt::Notify relinked;
  std::vector<const rpc::Client*> cut_clients;
  Relink relink = [&](std::shared_ptr<rpc::Client> cut) -> rt::Awaitable<std::shared_ptr<rpc::Client>> {
    cut_clients.push_back(cut.get());
    co_await relinked.notified();
    co_return second.client;
  };
  auto h = relay(first.client, relink);
  first.cut();
  runtime.run_ready();
  // Waiting for the next link, within the deadline.
  EXPECT_FALSE(h.is_finished());
  clock.advance(20s);
  relinked.notify_one();
  runtime.run_ready();
  ASSERT_TRUE(h.is_finished());
  ASSERT_EQ(second.peer->keys.size(), 1u);
  EXPECT_EQ(second.peer->keys[0], first.peer->keys.at(0));
  EXPECT_EQ(text_of(*finish(h)), R"({"key":")" + *first.peer->keys[0] + R"("})");
  EXPECT_EQ(cut_clients, std::vector<const rpc::Client*>{first.client.get()});
  EXPECT_EQ(hook_runs, 0);
}

TEST_F(RelayCut, TheDeadlineCountsFromTheFirstSendingAndACutOneSaysItMayHaveBeenApplied) {
  CuttableLink first(ex);
  first.peer->hold = true;
  rt::Notify never;
  Relink relink = [&](std::shared_ptr<rpc::Client>) -> rt::Awaitable<std::shared_ptr<rpc::Client>> {
    co_await never.notified();
    co_return nullptr;
  };
  auto h = relay(first.client, relink);
  clock.advance(10s);
  first.cut();
  runtime.run_ready();
  clock.advance(20s - 1ms);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1ms);
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(text_of(*finish(h)), maybe_applied);
  EXPECT_EQ(hook_runs, 1);
}

TEST_F(RelayCut, EachRelayedCallHasAKeyOfItsOwn) {
  CuttableLink link(ex);
  auto a = relay(link.client);
  auto b = relay(link.client);
  EXPECT_EQ(text_of(*finish(a)).size(), text_of(*finish(b)).size());
  ASSERT_EQ(link.peer->keys.size(), 2u);
  EXPECT_NE(link.peer->keys[0], link.peer->keys[1]);
}

}  // namespace
}  // namespace tessarin::engine::dispatch
