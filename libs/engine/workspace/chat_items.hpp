// The items of one WatchChats stream, built from the chat list after each
// change. As text (the server's prepared items) an item joins the texts the
// list's shared records keep: a chat unchanged since any stream last wrote
// it is not encoded again, also for a new stream. As a value (for next()) a
// chat whose shared record is the one of the last item keeps the value it
// had, so an item after one rename builds one row. Both forms give the same
// bytes. One builder per stream; not shared.
#pragma once

#include <optional>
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
    RecordList<registry::Chat>::Shared chat;
    json::Value value;
  };

  // In id order, as the list is; kept by operator() only.
  std::vector<Row> rows_;
};

}  // namespace tessarin::engine::workspace
