// The chat room's HTTP push and pull fallback: while the client's socket is
// down it pushes the pending batches one by one and pulls the rows after
// the cursor, through the client's ChatHttpTransport, and ends once the
// socket is connected again (or when the client stops it).
//
// One task per client at a time (ChatClient::start_http_fallback); it
// touches the client only through its thread-safe operations.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "sync/chat/frames.hpp"

namespace tessarin::sync {

class ChatClient;

rt::Awaitable<void> http_fallback_task(ChatClient client);

// The rows answer of the fallback's pull: messages, each behind its length
// as 32-bit little-endian (FORMAT.md); nullopt when it does not split.
std::optional<std::vector<ChatFrame>> split_framed_body(std::string_view body);
// Builds such a body (the room's side).
std::string framed_body(const std::vector<std::string>& messages);

}  // namespace tessarin::sync
