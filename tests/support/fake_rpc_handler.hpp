// An RPC handler standing in for the engine behind a remote door: answers
// every call with {"method": name} (or fails it when its params hold
// "fail": true), serves methods starting with "Watch" as
// streams it feeds by hand, and counts what reached it.
//
// Header-only. Calls may arrive on any thread; the counters are atomic and
// the stream feeds are guarded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/runtime/channel.hpp"
#include "rpc/handler.hpp"

namespace tessarin::test {

class FakeRpcHandler final : public rpc::RpcHandler {
public:
  std::atomic<int> calls{0};

  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override {
    ++calls;
    if (const json::Value* fail = params.find("fail"); fail && fail->is_bool() && fail->as_bool()) co_return rpc::rpc_fail(rpc::RpcError::message("it failed"));
    if (method.starts_with("Watch")) {
      auto [tx, rx] = rt::unbounded_channel<rpc::RpcResult<json::Value>>();
      tx.try_send(*json::parse(R"({"first":true})"));
      {
        std::lock_guard lock(mutex_);
        feeds_.push_back(std::move(tx));
      }
      co_return rpc::RpcReply(std::make_unique<rpc::ChannelStream>(std::move(rx)));
    }
    json::Object reply;
    reply.set("method", json::Value(method));
    co_return rpc::RpcReply(json::Value(std::move(reply)));
  }

  // Sends one more item on every open stream.
  void feed(const json::Value& item) {
    std::lock_guard lock(mutex_);
    for (auto& f : feeds_) f.try_send(item);
  }

private:
  std::mutex mutex_;
  std::vector<rt::Sender<rpc::RpcResult<json::Value>>> feeds_;
};

}  // namespace tessarin::test
