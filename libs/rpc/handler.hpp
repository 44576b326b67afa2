// The interface through which every RPC transport hands a call to the
// engine, and the reply a call gives.
//
// A handler is shared (std::shared_ptr) by every connection and request task
// and must accept calls from any task at any time, concurrently. A call is
// one coroutine: the transport awaits handle_request in the call's own task;
// aborting that task (a cancel frame, a closed connection) cuts the call
// short at the wait it is in, and releasing a returned stream stops the work
// behind it. The engine's gates (one that holds calls until the engine is
// ready, one that answers some methods itself) implement
// `engine::dispatch::CallHandler`, an RpcHandler whose door makes the call's
// envelope once and hands it from gate to gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "rpc/error.hpp"
#include "rpc/prepared_ok.hpp"

namespace tessarin::rpc {

// One step of a stream: an item (a value), the end (nullopt), or the error
// the stream ended with (the server then writes an `err` frame instead of
// `done`).
using StreamStep = RpcResult<std::optional<json::Value>>;
// The same step with the item already written as JSON text (an `item`
// PreparedOk).
using PreparedStep = RpcResult<std::optional<PreparedOk>>;

// A stream of JSON values, consumed by one task. Destroying it stops the
// producer behind it.
class ReplyStream {
public:
  virtual ~ReplyStream() = default;
  // The next step; after the end or an error every later call gives the end.
  virtual rt::Awaitable<StreamStep> next() = 0;
  // For streams that set `prepares_items`: the next step with its item as
  // text, the same bytes next() would give as a tree. The server's frame
  // loop reads those streams through this; a consumer that wants values
  // (a relay) keeps calling next(). One of the two is used per stream.
  virtual rt::Awaitable<PreparedStep> next_prepared();
  bool prepares_items = false;

  // Whether the server opens the stream with {"ok":{"stream":true}} before
  // its first item, for the methods whose callers wait for that sign. The
  // handler that knows the method sets it.
  bool opens_with_ok = false;
};

using ReplyStreamPtr = std::unique_ptr<ReplyStream>;

// The success outcome of a call: one value (an `ok` frame), a stream
// (`item` frames closed by `done`), or one value already written as text
// (an `ok` frame too, for large values; prepared_ok.hpp).
using RpcReply = std::variant<json::Value, ReplyStreamPtr, PreparedOk>;

class RpcHandler {
public:
  virtual ~RpcHandler() = default;
  // One call. `params` is null when the frame gave none.
  virtual rt::Awaitable<RpcResult<RpcReply>> handle_request(std::string method, json::Value params) = 0;
  // A call whose frame carried a resend key (ClientFrame::resend_key): the
  // caller may send it again, under the same key, after a cut connection. A
  // handler that remembers keys answers such a resend with the first call's
  // outcome; by default the key is ignored.
  virtual rt::Awaitable<RpcResult<RpcReply>> handle_resendable(std::string resend_key, std::string method,
                                                               json::Value params) {
    (void)resend_key;
    return handle_request(std::move(method), std::move(params));
  }
};

// A stream fed through a channel by a producer task: items are sent as
// values, an RpcError element ends the stream with that error, and the
// channel's close ends it normally. Destroying the stream aborts the
// producer (so a producer that waits on something else stops too).
class ChannelStream final : public ReplyStream {
public:
  ChannelStream(rt::Receiver<RpcResult<json::Value>> items, rt::AbortHandle producer = {})
      : items_(std::move(items)), producer_(std::move(producer)) {}
  ~ChannelStream() override { producer_.abort(); }
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;

  rt::Awaitable<StreamStep> next() override;

private:
  rt::Receiver<RpcResult<json::Value>> items_;
  rt::AbortHandle producer_;
  bool ended_ = false;
};

}  // namespace tessarin::rpc
