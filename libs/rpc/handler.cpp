#include "rpc/handler.hpp"

namespace tessarin::rpc {

rt::Awaitable<StreamStep> ChannelStream::next() {
  if (ended_) co_return std::nullopt;
  auto step = co_await items_.recv();
  if (!step) {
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
