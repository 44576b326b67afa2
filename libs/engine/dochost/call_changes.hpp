// `CallChanges`: what a call that changes a chat holds over its change, so
// that what it answers ok is stored and what it is refused never happens.
//
// For the whole job of the call (one blocking job, on one thread) it holds
// the chat's `change_hold`, so no save of the chat runs meanwhile. For a
// chat whose changes go to the durable outbox it also keeps each change the
// call makes through the chat's document before the change is committed
// (`doc::ChatDoc::keep_changes` with `sync::LocalUpdatePublisher::keep`):
// the change is stored as an outbox batch first, and one that cannot be
// stored is refused before it exists, so no other device, agent or store
// ever meets it and nothing has to be taken back. A chat without that
// outbox (the older generation, which hands no change to a room as it is
// made) is kept as before: its change is committed, `durable` saves a
// snapshot, and a call it refuses takes the change back (`ahead` false).
//
// The call waits for the store only until its deadline, taken as it starts
// (`sync::call_store_deadline`): the chat's open, the wait for the hold (a
// snapshot save of the chat holds it over its store write), every
// statement of the job and the kept change's own wait end by then, and a
// call that met the deadline while a save held the chat is refused before
// it changes anything.
#pragma once

#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "doc/chat/chat_doc.hpp"
#include "sync/store/local_updates.hpp"

namespace tessarin::engine::dochost {

class DocHost;
class OpenChat;

class CallChanges {
public:
  // On the thread of the call's job, before its first change; the job's
  // store calls end by `until`.
  CallChanges(DocHost& host, OpenChat& chat, rt::Instant until);
  CallChanges(const CallChanges&) = delete;
  CallChanges& operator=(const CallChanges&) = delete;

  // Whether the call holds the chat's changes: not when its deadline passed
  // while a save held them, and then it must change nothing.
  Result<void> held() const;
  // Whether each change is stored before it is made.
  bool ahead() const noexcept { return scope_.has_value(); }
  // The call's acknowledgement point, after its changes: ahead, they are
  // stored already and only the note of the chat's waiting work is
  // written; otherwise `DocHost::make_durable`.
  Result<void> durable();

private:
  DocHost& host_;
  OpenChat& chat_;
  // First, so that it bounds the wait for the hold and ends last.
  sync::LockWait::Until bounded_;
  std::unique_lock<std::recursive_timed_mutex> hold_;
  std::optional<doc::ChatDoc::KeptChanges> scope_;
};

}  // namespace tessarin::engine::dochost
