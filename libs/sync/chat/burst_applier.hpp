// Applies the bursts of a long catch-up on the blocking pool, in the room's
// order, while the session goes on reading and splitting the next ones: the
// catch-up then takes about as long as its imports, and the worker stays
// free for the other chats meanwhile.
//
// One pool job runs at a time and takes every burst queued before it ends,
// so the document is imported into from one thread at a time and a burst
// waits for no hand-over while the job runs. Once a frame tells the session
// to drop the connection, the rest are dropped unapplied. The job owns what
// it touches (a handle of the client, the frames): a session cut short
// leaves it to end on its own.
//
// Used by one session task at a time; the pool job is the only other party.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/runtime/task.hpp"
#include "sync/chat/client.hpp"

namespace tessarin::sync {

class BurstApplier {
public:
  explicit BurstApplier(ChatClient client);
  BurstApplier(const BurstApplier&) = delete;
  BurstApplier& operator=(const BurstApplier&) = delete;

  // Queues a burst behind those queued before.
  void add(std::vector<ChatFrame> frames);
  // Waits until fewer than `bursts` wait for the job: the catch-up reads no
  // further ahead of its imports than that.
  rt::Awaitable<void> room_for(std::size_t bursts);
  // Waits until every queued burst is applied (or dropped); false when a
  // frame told the session to drop the connection.
  rt::Awaitable<bool> finish();
  // A frame told the session to drop the connection: reading on is moot.
  bool failed() const;
  // No burst is queued or being applied.
  bool idle() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::sync
