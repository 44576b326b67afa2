// The input a chat's agent waits on (a permission request or a question),
// as a running engine's WatchDocMessages stream shows it to a client: the
// request id and the id of its first question, for tests that answer it.
//
// Header-only and free of any test framework; used from the client's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/text.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::test {

// Request id, first question's id.
using PendingInput = std::pair<std::string, std::string>;

// Opens a watch of `chat`'s messages as stream `watch` and reads it until a
// message holds an input; both ids empty when none showed within `limit`.
// The watch is cancelled before returning.
inline PendingInput pending_input_ids(RpcClient& client, std::uint64_t watch, std::string_view chat,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  client.send(watch, "WatchDocMessages", R"({"chatId":")" + std::string(chat) + R"("})");
  PendingInput found;
  const std::regex pattern(R"re("requestId":"([^"]+)","questions":\[\{"id":"([^"]+)")re");
  (void)client.item_where(
      watch,
      [&](const json::Value& item) {
        std::smatch m;
        const std::string text = json::write(item);
        if (!std::regex_search(text, m, pattern)) return false;
        found = {m[1], m[2]};
        return true;
      },
      limit);
  client.cancel(watch);
  return found;
}

}  // namespace tessarin::test
