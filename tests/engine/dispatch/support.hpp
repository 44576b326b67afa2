// Pieces the dispatcher's tests share: fake registry and paired-host views,
// another device reached over an in-memory link (a real RPC client and
// frame loop on channels), and helpers to run a call in simulated time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/notify.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/passed_error.hpp"
#include "engine/dispatch/views.hpp"
#include "engine/support.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace tessarin::engine::dispatch::testing {

inline json::Value parse(std::string_view text) { return *json::parse(text); }

// What a call gave, as text: the `ok` value, "stream", or "err: " and the
// error's display text.
inline std::string text_of(const CallResult& r) {
  if (!r) return "err: " + r.error().text();
  if (const auto* v = std::get_if<json::Value>(&*r)) return json::write(*v);
  return "stream";
}

struct FakeRegistry final : RegistryView {
  std::map<std::string, ChatRowHost, std::less<>> chats;
  std::vector<DeviceSummary> device_rows;
  proto::MeshSettings mesh;

  std::optional<ChatRowHost> chat_row(std::string_view chat_id) const override {
    auto it = chats.find(chat_id);
    if (it == chats.end()) return std::nullopt;
    return it->second;
  }
  std::vector<DeviceSummary> devices() const override { return device_rows; }
  proto::MeshSettings mesh_settings() const override { return mesh; }
};

struct FakePeers final : RemotePeers {
  std::map<std::string, std::string, std::less<>> chats;  // chat id -> hosting paired computer
  std::vector<DeviceSummary> device_list;
  std::map<std::string, std::shared_ptr<rpc::Client>, std::less<>> links;  // paired host -> live link (or null)

  std::optional<std::string> chat_host(std::string_view chat_id) const override {
    auto it = chats.find(chat_id);
    if (it == chats.end()) return std::nullopt;
    return it->second;
  }
  std::vector<DeviceSummary> devices() const override { return device_list; }
  bool is_paired_host(std::string_view id) const override { return links.contains(id); }
  std::shared_ptr<rpc::Client> live_client(std::string_view id) override {
    auto it = links.find(id);
    return it == links.end() ? nullptr : it->second;
  }
  Error unreachable_error(std::string_view id) const override {
    return unreachable(std::string(id) + " is offline (Direct Link)");
  }
};

// Another device's engine: answers every call with {"method", "params"} as
// it received them, streams one item for a stream method, and never
// answers while `hang` is set.
class PeerEngine final : public rpc::RpcHandler {
public:
  bool hang = false;
  std::vector<std::string> calls;

  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override {
    calls.push_back(method);
    if (hang) {
      rt::Notify never;
      co_await never.notified();
    }
    json::Object seen;
    seen.set("method", json::Value(method));
    seen.set("params", std::move(params));
    if (const auto* info = api::find_method(method); info && info->stream()) {
      auto items = rt::unbounded_channel<rpc::RpcResult<json::Value>>();
      (void)items.sender.try_send(json::Value(std::move(seen)));
      // The sender stays open: the stream goes on until it is cancelled.
      auto keep = std::make_shared<rt::Sender<rpc::RpcResult<json::Value>>>(std::move(items.sender));
      kept_.push_back(keep);
      co_return rpc::RpcReply(std::make_unique<rpc::ChannelStream>(std::move(items.receiver)));
    }
    co_return rpc::RpcReply(json::Value(std::move(seen)));
  }

private:
  std::vector<std::shared_ptr<rt::Sender<rpc::RpcResult<json::Value>>>> kept_;
};

// A link to a PeerEngine over in-memory queues: a real client on one end,
// the real frame loop on the other.
struct PeerLink {
  std::shared_ptr<PeerEngine> engine = std::make_shared<PeerEngine>();
  std::shared_ptr<rpc::Client> client;
  rt::JoinHandle<void> server;

  explicit PeerLink(const rt::Executor& ex) {
    auto to_server = rt::channel<std::string>(256);
    auto to_client = rt::channel<std::string>(256);
    client = rpc::Client::start(ex, to_server.sender, std::move(to_client.receiver));
    server = rt::spawn(ex, rpc::serve_frames(engine, to_client.sender, std::move(to_server.receiver)));
  }
  ~PeerLink() {
    client.reset();
    server.abort();
  }
};

inline rt::Awaitable<CallResult> echo(std::string name, json::Value params) {
  json::Object o;
  o.set("ranHere", json::Value(std::move(name)));
  o.set("params", std::move(params));
  co_return rpc::RpcReply(json::Value(std::move(o)));
}

// An arm that answers {"ranHere": method, "params": params}.
inline Arm echo_arm(std::string name) {
  return Arm{api::ReplyKind::Unary, [name](api::CallEnvelope call) { return echo(name, std::move(call.params)); }};
}

}  // namespace tessarin::engine::dispatch::testing
