// The items of one WatchChats stream, built from the chat list after each
// change: a chat whose record did not change since the last item keeps the
// JSON it had (as a value for next(), as text for the server's prepared
// items), so an item after one rename builds one row. Both forms give the
// same bytes. One builder per stream; not shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "rpc/prepared_ok.hpp"

namespace tessarin::engine::workspace {

class ChatItems {
public:
  json::Value operator()(const ChatList& list);
  rpc::PreparedOk prepare(const ChatList& list);

private:
  struct Row {
    registry::Chat chat;
    std::optional<json::Value> value;
    std::optional<std::string> text;
  };

  void refresh(const ChatList& list);

  // In id order, as the list is.
  std::vector<Row> rows_;
};

}  // namespace tessarin::engine::workspace
