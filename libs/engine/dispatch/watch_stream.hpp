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
//
// A stream of whole lists may be spaced (`ItemSpacing`): an item is taken
// no sooner than the spacing after the one before it was, and the changes
// made meanwhile collapse into it. A burst of changes then costs each
// watcher one list however fast the writer publishes, and the writer never
// waits for a watcher's spacing.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

template <class Build, class T>
concept PreparesItems = requires(Build& build, const T& value) {
  { build.prepare(value) } -> std::same_as<rpc::PreparedOk>;
};

// The least time between the items of one stream, on `clock` (which must
// outlive the stream); none: items as fast as the stream is polled.
struct ItemSpacing {
  const rt::Clock* clock = nullptr;
  rt::Duration least{};
};

// `Build` turns a `const T&` into a json::Value, or a Result<json::Value>.
template <class T, class Build>
class WatchStream final : public rpc::ReplyStream {
public:
  WatchStream(rt::WatchReceiver<T> receiver, Build build, ItemSpacing spacing = {})
      : receiver_(std::move(receiver)), build_(std::move(build)), spacing_(spacing) {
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
    if (!emitted_) {
      if (spacing_.clock) taken_ = spacing_.clock->now();
      co_return std::optional<T>(receiver_.get());
    }
    auto value = co_await receiver_.next();
    if (!value) {
      finished_ = true;
      co_return value;
    }
    if (spacing_.clock) {
      const auto due = taken_ + spacing_.least;
      if (spacing_.clock->now() < due) {
        if (!co_await spacing_.clock->wait_until(due)) {
          finished_ = true;
          co_return std::nullopt;
        }
        // The newest state: what changed during the wait is in it.
        value = receiver_.get();
      }
      taken_ = spacing_.clock->now();
    }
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
  ItemSpacing spacing_;
  rt::Instant taken_{};  // when the last item's state was taken, with a spacing
  bool emitted_ = false;
  bool finished_ = false;
};

template <class T, class Build>
rpc::ReplyStreamPtr make_watch_stream(rt::WatchReceiver<T> receiver, Build build, ItemSpacing spacing = {}) {
  return std::make_unique<WatchStream<T, Build>>(std::move(receiver), std::move(build), spacing);
}

}  // namespace tessarin::engine::dispatch
