// What the device room needs from the account's sign-in: the access token
// of the moment and a signal when the credentials change.
//
// Implementations are shared by the host session and the peer link table
// and must accept calls from any task at any time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/error.hpp"

namespace tessarin::rpc::device_room {

class AccessTokenSource {
public:
  virtual ~AccessTokenSource() = default;
  virtual rt::Awaitable<std::expected<std::string, AccessTokenError>> access_token() = 0;
  // A receiver that wakes on every later change of the credentials.
  virtual rt::WatchReceiver<std::uint64_t> subscribe() = 0;
};

// Told about a nudge for a chat id; true when it was recorded and may be
// acknowledged. Called from the room loop: it must not wait on the room.
using NudgeSink = std::function<bool(std::string_view chat_id)>;

}  // namespace tessarin::rpc::device_room
