// The requests a chat room client makes beside its socket: the dial
// address (the room's WebSocket address with the account's credentials in
// its query), and the HTTP fallback's pull of rows and push of one batch
// under "{base}/chat2/{room}/rows".
//
// Plain values and one transport object; every request goes through the
// admission budget's http pool and the engine's HTTP client, and may run
// from any task. No query (the token is in it) reaches a log line or an
// error text: failures name the server's origin only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/http/client.hpp"
#include "rpc/device_room/access_token.hpp"
#include "sync/budget/budget.hpp"
#include "sync/chat/client.hpp"

namespace tessarin::sync {

using rpc::device_room::AccessTokenSource;

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// as %XX.
std::string percent_encode(std::string_view text);

struct RoomDialer {
  std::string room_url;  // ws:// or wss://
  std::string device;    // may be empty
  std::optional<std::string> host_device;
  std::shared_ptr<AccessTokenSource> tokens;

  // The address to dial: "?token=" and the token, "&device=" and the
  // device id when there is one, both percent-encoded, and "hostDevice"
  // as the last pair when a host device is set.
  rt::Awaitable<Result<std::string>> dial_address() const;
};

// The dial address from a token already in hand (the rule above).
Result<std::string> room_dial_address(std::string_view room_url, std::string_view token, std::string_view device,
                                      const std::optional<std::string>& host_device);

struct RoomHttpOptions {
  std::string base;  // the sync service's address
  std::string chat_id;
  std::string device;
  std::optional<std::string> host_device;
  std::shared_ptr<AccessTokenSource> tokens;
  http::Client* client = nullptr;
  Budget* budget = nullptr;  // none: the process's
  bool heavy = false;
};

class RoomHttpTransport final : public ChatHttpTransport {
public:
  explicit RoomHttpTransport(RoomHttpOptions options);

  std::string rows_url() const;
  rt::Awaitable<Result<std::string>> pull_rows(std::uint64_t after) override;
  rt::Awaitable<Result<std::string>> push_batch(std::string batch_id, std::string bytes) override;

private:
  rt::Awaitable<Result<std::string>> send(http::Request request, std::string_view failure_prefix);
  RoomHttpOptions options_;
};

}  // namespace tessarin::sync
