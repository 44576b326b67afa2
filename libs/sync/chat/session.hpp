// The chat room client task: `run_chat_client` dials the room again and
// again (back-off 250 ms doubling to 16 s, cut short by the wake and
// reachable notices), reports its first outcome to the owner, keeps the
// HTTP fallback going while the socket is down, and runs one
// `run_chat_session` per connection: hello and state, the start point (with
// the room's checkpoint fetched while rows stream when the document cannot
// catch up by rows alone, read by the sink as it arrives and imported on
// the blocking pool while the room is still read), the resend of
// unacknowledged batches, the catch-up, then the live stream with gap
// repair, wake catch-up, probes and the retransmit timer.
//
// One task; every wait is a fair select over its sources. It reaches the
// chat only through the client (its state lock held for short steps only)
// and the client's sink. Timeouts run on the config's clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/oneshot.hpp"
#include "base/runtime/watch.hpp"
#include "sync/chat/client.hpp"
#include "sync/chat/room_socket.hpp"
#include "sync/dial/redial.hpp"

namespace tessarin::sync {

// Downloads the room checkpoint, at most the given size, into the intake.
using FetchCheckpoint =
    std::function<rt::Awaitable<Result<void>>(std::uint64_t max_bytes, std::shared_ptr<CheckpointIntake> into)>;

struct ChatSessionTimes {
  rt::Duration state_wait = std::chrono::seconds(15);
  rt::Duration checkpoint_wait = std::chrono::seconds(300);
  rt::Duration catch_up_wait = std::chrono::seconds(120);
  rt::Duration probe_wait = std::chrono::seconds(10);
  rt::Duration idle_probe = std::chrono::seconds(900);
  rt::Duration dial_wait = std::chrono::seconds(20);
};

struct ChatClientConfig {
  std::string device;
  ChatClient client;
  ChatClientInbox inbox;
  ConnectRoom connect;
  FetchCheckpoint fetch_checkpoint;
  rt::WatchReceiver<bool> stop;
  ChatSessionTimes times{};
  // Draws the back-off jitter; the default is uniform (tests pin it).
  std::function<rt::Duration(rt::Duration)> jitter = backoff_jitter;
  bool caught_up_once = false;
};

enum class SessionOutcome { redial, stop };

rt::Awaitable<SessionOutcome> run_chat_session(ChatClientConfig& config, RoomConnection& connection,
                                               FirstOutcome& first);

rt::Awaitable<void> run_chat_client(ChatClientConfig config, rt::OneshotSender<Result<void>> first_outcome);

// A joined room: the client handle, the stop signal and the client task.
// Not copyable; close() (or dropping it) stops the task.
class JoinedRoom {
public:
  JoinedRoom(ChatClient c, rt::WatchSender<bool> s, rt::JoinHandle<void> t)
      : client(std::move(c)), stop_(std::move(s)), task_(std::move(t)) {}
  JoinedRoom(JoinedRoom&&) noexcept = default;
  JoinedRoom& operator=(JoinedRoom&&) noexcept = default;
  JoinedRoom(const JoinedRoom&) = delete;
  JoinedRoom& operator=(const JoinedRoom&) = delete;
  ~JoinedRoom();

  ChatClient client;
  // Raises the stop signal, waits for the client task, stops the fallback.
  rt::Awaitable<void> close();
  // Ends the client task where it stands, for an owner that gave up on
  // close(): the task's waits are cut short, its fallback stopped.
  void abort();

private:
  rt::WatchSender<bool> stop_;
  rt::JoinHandle<void> task_;
};

struct JoinOptions {
  std::string device;
  std::shared_ptr<ChatSyncSink> sink;
  ChatClientOptions client;  // its start cursor, clock, executor and transport
  ConnectRoom connect;
  FetchCheckpoint fetch_checkpoint;
  ChatSessionTimes times{};
  std::function<rt::Duration(rt::Duration)> jitter = backoff_jitter;
};

// Builds the client (its ring filled from the sink's outbox, as persisted),
// starts its task and resolves with the room once the first outcome is
// success; with the task's error; or "client is shut down" when the task
// ended without one.
rt::Awaitable<Result<JoinedRoom>> join_chat_room(JoinOptions options);

}  // namespace tessarin::sync
