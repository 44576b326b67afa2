// The reply stream of a watch method: the current state of a watch channel
// at once, then one complete snapshot per change. Changes made while the
// consumer is not polling collapse into one item with the latest state;
// when the channel's senders are gone the stream ends after the last
// change (a normal `done`). An item that cannot be built also ends it
// normally, with no error and no log.
//
// One stream per open watch call, polled by that call's task only; it
// holds only the receiver, so a slow client never holds back the writer.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

// `Build` turns a `const T&` into a json::Value, or a Result<json::Value>.
template <class T, class Build>
class WatchStream final : public rpc::ReplyStream {
public:
  WatchStream(rt::WatchReceiver<T> receiver, Build build) : receiver_(std::move(receiver)), build_(std::move(build)) {}

  rt::Awaitable<rpc::StreamStep> next() override {
    if (finished_) co_return std::optional<json::Value>{};
    std::optional<T> value;
    if (!emitted_) {
      // The first item is the state at the first poll, changed or not.
      value = receiver_.get();
    } else {
      value = co_await receiver_.next();
      if (!value) {
        finished_ = true;
        co_return std::optional<json::Value>{};
      }
    }
    auto item = build(*value);
    if (!item) {
      finished_ = true;
      co_return std::optional<json::Value>{};
    }
    emitted_ = true;
    co_return std::optional<json::Value>(std::move(*item));
  }

private:
  std::optional<json::Value> build(const T& value) {
    using Out = std::invoke_result_t<Build&, const T&>;
    if constexpr (std::is_same_v<Out, json::Value>) {
      return build_(value);
    } else {
      auto r = build_(value);
      if (!r) return std::nullopt;
      return std::move(*r);
    }
  }

  rt::WatchReceiver<T> receiver_;
  Build build_;
  bool emitted_ = false;
  bool finished_ = false;
};

template <class T, class Build>
rpc::ReplyStreamPtr make_watch_stream(rt::WatchReceiver<T> receiver, Build build) {
  return std::make_unique<WatchStream<T, Build>>(std::move(receiver), std::move(build));
}

}  // namespace tessarin::engine::dispatch
