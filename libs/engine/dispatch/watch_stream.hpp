// The reply stream of a watch method: the current state of a watch channel
// at once, then one complete snapshot per change. Changes made while the
// consumer is not polling collapse into one item with the latest state;
// when the channel's senders are gone the stream ends after the last
// change (a normal `done`). An item that cannot be built also ends it
// normally, with no error and no log.
//
// One stream per open watch call, polled by that call's task only; it
// holds only the receiver, so a slow client never holds back the writer.
//
// A builder that also has `prepare(const T&)`, giving the item as text (an
// item rpc::PreparedOk with the bytes its value would be written as), lets
// the server send items without building and writing a tree.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

template <class Build, class T>
concept PreparesItems = requires(Build& build, const T& value) {
  { build.prepare(value) } -> std::same_as<rpc::PreparedOk>;
};

// `Build` turns a `const T&` into a json::Value, or a Result<json::Value>.
template <class T, class Build>
class WatchStream final : public rpc::ReplyStream {
public:
  WatchStream(rt::WatchReceiver<T> receiver, Build build) : receiver_(std::move(receiver)), build_(std::move(build)) {
    prepares_items = PreparesItems<Build, T>;
  }

  rt::Awaitable<rpc::StreamStep> next() override {
    auto value = co_await next_state();
    if (!value) co_return std::optional<json::Value>{};
    auto item = build(*value);
    if (!item) {
      finished_ = true;
      co_return std::optional<json::Value>{};
    }
    emitted_ = true;
    co_return std::optional<json::Value>(std::move(*item));
  }

  rt::Awaitable<rpc::PreparedStep> next_prepared() override {
    if constexpr (PreparesItems<Build, T>) {
      auto value = co_await next_state();
      if (!value) co_return std::optional<rpc::PreparedOk>{};
      emitted_ = true;
      co_return std::optional<rpc::PreparedOk>(build_.prepare(*value));
    } else {
      co_return co_await rpc::ReplyStream::next_prepared();
    }
  }

private:
  // The state the next item shows, or nullopt once the stream ended.
  rt::Awaitable<std::optional<T>> next_state() {
    if (finished_) co_return std::nullopt;
    // The first item is the state at the first poll, changed or not.
    if (!emitted_) co_return std::optional<T>(receiver_.get());
    auto value = co_await receiver_.next();
    if (!value) finished_ = true;
    co_return value;
  }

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
