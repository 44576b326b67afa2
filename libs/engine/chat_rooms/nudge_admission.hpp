// The device room's nudge hook: another device tells this one that a chat
// (or, with "*", the whole account) has work here. The nudge is recorded as
// a durable sync job before the room acknowledges it, so a crash between
// the two loses nothing: the sender nudges again when no ack came.
#pragma once

#include <memory>
#include <string_view>

#include "rpc/device_room/access_token.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::chat_rooms {

class NudgeAdmission {
public:
  explicit NudgeAdmission(std::shared_ptr<sync::DocsStore> store) : store_(std::move(store)) {}

  // "*" (exactly) records the account's "reconcile" job, any other id a
  // "wake" job for that chat. False, logged, when the store refused it.
  bool operator()(std::string_view chat_id) const;

  // As the device room's hook.
  rpc::device_room::NudgeSink sink() const;

private:
  std::shared_ptr<sync::DocsStore> store_;
};

}  // namespace tessarin::engine::chat_rooms
