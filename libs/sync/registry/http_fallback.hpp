// The registry room over single HTTP requests, for while its socket is
// down: the push of one prepared "push" frame ("POST …/registry/{org}/push",
// answered by its "ack" frame) and the pull of what came after a sequence
// ("GET …/registry/{org}/rows?since=N&beat=1", answered by a "state" frame).
// The HTTP address comes from the room's WebSocket address: the scheme
// ws/wss becomes http/https, the leaf "ws" becomes the request's, and the
// "token" query pair leaves the address for an "authorization: Bearer"
// header.
//
// Shared by the client task; both requests may run at once. Failures are
// texts for the client task, never logged here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/http/client.hpp"
#include "sync/chat/room_socket.hpp"

namespace tessarin::sync::registry_room {

struct RegistryHttpAddress {
  std::string url;  // without the token
  std::optional<std::string> token;
};

// "ws url without /ws leaf" when the room's path does not end in "/ws".
Result<RegistryHttpAddress> registry_http_url(std::string_view room_url, std::string_view leaf);

class RegistryHttpFallback {
public:
  RegistryHttpFallback(DialAddress room_url, http::Client* client) : room_url_(std::move(room_url)), client_(client) {}

  rt::Awaitable<Result<std::string>> pull(std::uint64_t since);
  rt::Awaitable<Result<std::string>> push(std::string body);

private:
  rt::Awaitable<Result<std::string>> send(http::Request request, std::optional<std::string> token,
                                          std::string_view failure_prefix);
  DialAddress room_url_;
  http::Client* client_;
};

}  // namespace tessarin::sync::registry_room
