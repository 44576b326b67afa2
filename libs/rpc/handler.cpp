/*
 * Gives a stream step its default text form, built on next(), and the channel-fed stream, where
 * the first close or error element is final.
 */
#include "rpc/handler.hpp"

#include <cstring>

#include "base/json/text.hpp"

namespace tessarin::rpc {

rt::Awaitable<PreparedStep> ReplyStream::next_prepared() {
  auto step = co_await next();
  if (!step) co_return std::unexpected(std::move(step.error()));
  if (!*step) co_return std::optional<PreparedOk>{};
  // Written out first, because build_item needs the exact size before it makes its buffer.
  const std::string text = json::write(**step);
  co_return std::optional<PreparedOk>(
      PreparedOk::build_item(text.size(), [&](char* out) { std::memcpy(out, text.data(), text.size()); }));
}

rt::Awaitable<StreamStep> ChannelStream::next() {
  if (ended_) co_return std::nullopt;
  auto step = co_await items_.recv();
  if (!step) {
    // Later calls return the end without touching the channel again.
    ended_ = true;
    co_return std::nullopt;
  }
  if (!*step) {
    ended_ = true;
    items_.close();
    co_return std::unexpected(std::move(step->error()));
  }
  co_return std::optional<json::Value>(std::move(**step));
}

}  // namespace tessarin::rpc
