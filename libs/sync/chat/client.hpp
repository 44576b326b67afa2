// The client of one chat's room: its shared state (cursor, the stored state
// header, the pending ring of local batches waiting for their ack, flags the
// session and the frame handler share), its counters and events, and the
// operations other code performs on it: queueing a local update, pokes,
// status, the effect of every server frame, the row application, and the
// start and stop of its HTTP fallback task.
//
// A ChatClient is a handle; copies share everything. Every operation may be
// called from any task: the state sits behind one plain mutex held only for
// short reads and writes (never across a wait), except that an ack's outbox
// removal and a pending batch's late persist run under it, so that store and
// ring change as one step for other readers. Counters are atomics; events,
// nudges and the fallback's start never block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json/record.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/nudge.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "sync/chat/frames.hpp"
#include "sync/chat/sink.hpp"

namespace tessarin::sync {

// A batch is longer than the room takes as one row above this; it then
// travels only inside a checkpoint.
inline constexpr std::size_t max_row_bytes = 0xff000;
// How many of this device's acknowledged pushes are kept as witnesses.
inline constexpr std::size_t max_own_witnesses = 8;

struct PendingPush {
  std::string batch_id;
  std::string bytes;
  bool persisted = false;
  // Rises with every entry queued: a session that pushed up to an entry
  // has pushed every older one.
  std::uint64_t order = 0;
};

// A room sequence number and a digest of the bytes stored under it.
struct RowWitness {
  std::uint64_t seq = 0;
  std::size_t digest = 0;
  friend bool operator==(const RowWitness&, const RowWitness&) = default;
};
std::size_t row_digest(std::string_view bytes);

struct ChatSyncState {
  bool state_known = false;
  std::uint64_t head_seq = 0;
  std::uint64_t seq_floor = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t checkpoint_size = 0;
  std::uint64_t row_count = 0;
  std::uint64_t row_bytes = 0;
  std::deque<PendingPush> pending;
  // The batch ids in `pending`, each with its entry's order: `pending` is
  // sorted by order, so an entry is found by a binary search rather than a
  // walk, which made every ack and push cost the whole backlog.
  std::unordered_map<std::string, std::uint64_t> pending_ids;
  std::uint64_t next_order = 1;
  // When set, the deadline of the session's retransmit timer.
  std::optional<rt::Instant> hold_until;
  std::uint64_t cursor = 0;
  // Raised by the owner for each new wake job; reached by the session.
  std::uint64_t catch_up_target = 0;
  std::uint64_t caught_up_to = 0;
  std::uint64_t gap_count = 0;
  std::uint64_t poke_count = 0;
  std::uint64_t missing_history_count = 0;
  // Bumped with every refused row, so that a checkpoint taken for an older
  // refusal does not clear a newer one.
  std::uint64_t checkpoint_refresh_generation = 0;
  bool live = false;
  // This connection's catch-up reached the room's head (rows may still be
  // parked): the cursor counts in the numbering the room has now.
  bool caught_up_here = false;
  // The room refused a push for quota: the session sends no queued batch.
  bool quota_hold = false;
  bool gap = false;
  bool backfill_pending = false;
  bool backfill_rows = false;
  // A row was refused for missing causal history: the cursor is held and
  // the next session takes the room's checkpoint.
  bool missing_history = false;
  // The row the cursor stands on, as this client took it (applied, or
  // pushed and acknowledged). A room that restarted without its rows hands
  // the same sequence numbers out again for other rows; seeing one of them
  // is how a client notices when the room's head has already grown past its
  // cursor again.
  std::optional<RowWitness> cursor_witness;
  // This device's latest acknowledged pushes, oldest first. Whatever moved
  // the cursor (rows, a checkpoint, a hold on parked rows), the device whose
  // rows a room forgot notices it by these: the room's head below one of
  // them, or other bytes under one's sequence number.
  std::deque<RowWitness> own_rows;
  // A row or an ack contradicted the witness: the room numbers anew, and
  // the next session treats it as fresh.
  bool room_renumbered = false;
  // What was parked when a repair round last ended in a reset for it: the
  // same rows still parked after that reset's full pull are missing from
  // the room itself, and only their author can give them back.
  std::size_t parked_reset_for = 0;

  // Appends unless the id is queued already; whether it did.
  bool enqueue(std::string batch_id, std::string bytes, bool persisted) {
    if (!pending_ids.try_emplace(batch_id, next_order).second) return false;
    pending.push_back({std::move(batch_id), std::move(bytes), persisted, next_order++});
    return true;
  }
  // The queued entry of `batch_id`, or `pending.end()`.
  std::deque<PendingPush>::iterator find_pending(std::string_view batch_id);
  // Removes the entry of `batch_id`; whether one was there.
  bool retire(std::string_view batch_id);
  // Keeps a state frame's numbers (and marks them known).
  void store_header(const StateHeader& header);
  // Compares a row the room sent (or acknowledged) with the witness; a
  // contradiction sets `room_renumbered`. Whether it contradicted.
  bool check_witness(const RowWitness& seen);
  // Keeps an acknowledged push of this device as a witness.
  void remember_own_row(const RowWitness& row);
  // The highest sequence number among this device's witnesses (0: none).
  std::uint64_t highest_own_row() const;
  // Bumped whenever the witnesses are forgotten: an answer asked for
  // before then speaks of the numbering the client has left.
  std::uint64_t numbering = 0;
  // Forgets every witness: they count in a numbering the room left.
  void forget_witnesses() {
    cursor_witness.reset();
    own_rows.clear();
    ++numbering;
  }

  bool is_caught_up() const {
    return live && !missing_history && !gap && caught_up_to >= catch_up_target;
  }
  // The cursor counts in the room's present numbering as far as this
  // client can tell: this connection caught up and nothing contradicted it
  // since.
  bool cursor_confirmed() const { return caught_up_here && !room_renumbered; }
};

struct ChatSyncCounters {
  std::atomic<std::uint64_t> rejoins{0};
  std::atomic<std::uint64_t> disconnects{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> server_resets{0};
  std::atomic<std::uint64_t> dial_attempts{0};
  std::atomic<bool> connected{false};
};

struct ChatSyncStatus {
  bool connected = false;
  std::uint64_t cursor = 0;
  std::uint64_t head_seq = 0;
  std::uint64_t seq_floor = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t checkpoint_size = 0;
  std::uint64_t row_count = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t pending_pushes = 0;
  std::uint64_t rejoins = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rejected = 0;
  std::uint64_t server_resets = 0;
  bool state_known = false;
};
TESSARIN_JSON_RECORD(ChatSyncStatus, "ChatSyncStatus",
  (connected, "connected", required),
  (cursor, "cursor", required),
  (head_seq, "headSeq", required),
  (seq_floor, "seqFloor", required),
  (checkpoint_seq, "checkpointSeq", required),
  (checkpoint_size, "checkpointSize", required),
  (row_count, "rowCount", required),
  (row_bytes, "rowBytes", required),
  (pending_pushes, "pendingPushes", required),
  (rejoins, "rejoins", required),
  (disconnects, "disconnects", required),
  (rejected, "rejected", required),
  (server_resets, "serverResets", required),
  (state_known, "stateKnown", required));

namespace chat_event {
inline constexpr std::uint8_t connected = 0;
inline constexpr std::uint8_t caught_up = 1;
inline constexpr std::uint8_t rows_applied = 2;
inline constexpr std::uint8_t disconnected = 3;
inline constexpr std::uint8_t presence = 4;
inline constexpr std::uint8_t server_lost_state = 5;
inline constexpr std::uint8_t batch_rejected = 6;
}  // namespace chat_event

struct ChatClientEvent {
  std::uint8_t kind = 0;
  // Caught up: the head the catch-up reached; 0 otherwise.
  std::uint64_t value = 0;
};

// The room's HTTP routes for when the WebSocket is down. Both answer the
// response body (bodies: libs/sync/FORMAT.md).
class ChatHttpTransport {
public:
  virtual ~ChatHttpTransport() = default;
  virtual rt::Awaitable<Result<std::string>> pull_rows(std::uint64_t after) = 0;
  virtual rt::Awaitable<Result<std::string>> push_batch(std::string batch_id, std::string bytes) = 0;
};

struct PresenceItem {
  std::uint64_t at = 0;
  std::string bytes;
};

// The receiving ends the session task waits on; the client keeps the
// sending ends.
struct ChatClientInbox {
  rt::NudgeReceiver outbox;
  rt::NudgeReceiver probe;
  rt::NudgeReceiver redial;
  rt::Receiver<PresenceItem> presence;
};

struct ChatClientOptions {
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  std::uint64_t start_cursor = 0;
  std::shared_ptr<ChatHttpTransport> http;  // none: no HTTP fallback
  // The fallback's pause between rounds while the socket is down.
  rt::Duration fallback_period = std::chrono::seconds(2);
};

class ChatClient;

// What every copy of a client handle shares.
struct ChatClientShared {
  ChatClientShared(rt::NudgeSender outbox, rt::NudgeSender probe, rt::NudgeSender redial,
                   rt::Sender<PresenceItem> presence_items)
      : outbox_nudge(std::move(outbox)),
        probe_nudge(std::move(probe)),
        redial_nudge(std::move(redial)),
        presence(std::move(presence_items)) {}

  std::shared_ptr<ChatSyncSink> sink;
  rt::Executor executor;
  const rt::Clock* clock;
  std::shared_ptr<ChatHttpTransport> http;
  rt::Duration fallback_period;
  mutable std::mutex mutex;
  ChatSyncState state;
  ChatSyncCounters counters;
  rt::BroadcastSender<ChatClientEvent> events{256};
  rt::NudgeSender outbox_nudge;
  rt::NudgeSender probe_nudge;
  rt::NudgeSender redial_nudge;
  rt::Sender<PresenceItem> presence;
  std::atomic<bool> legacy_repair_done{false};
  std::atomic<bool> fallback_started{false};
  std::mutex fallback_mutex;
  rt::JoinHandle<void> fallback;
};

class ChatClient {
public:
  // A client over `sink`, and the receiving ends for its session task.
  static std::pair<ChatClient, ChatClientInbox> create(std::shared_ptr<ChatSyncSink> sink, ChatClientOptions options);

  // Queues one local update for the room (durable outbox first).
  void push_update(std::string batch_id, std::string bytes);
  // Fills the ring from batches the outbox already holds.
  void replay_persisted(std::vector<ReplayBatch> batches);
  void poke();
  // Asks the session for an immediate probe.
  void probe_now();
  // A new wake job: the session catches up to it (a pull when live).
  void raise_catch_up_target();
  bool queue_presence(PresenceItem item);
  ChatSyncStatus status() const;
  bool is_caught_up() const;
  // Whether a checkpoint may name the cursor as the rows it covers
  // (`ChatSyncState::cursor_confirmed`).
  bool cursor_confirmed() const;
  rt::BroadcastReceiver<ChatClientEvent> subscribe_events() const;
  // After a successful checkpoint upload (only once the state is known).
  void record_checkpoint(std::uint64_t seq, std::uint64_t size);

  // One decoded server frame; false tells the session to drop the
  // connection. Taken by value: a row's header and bytes are read by moving
  // them, not copying.
  bool apply_server_frame(ChatFrame frame, bool replay);
  // A catch-up burst's frames in order, each as apply_server_frame(frame,
  // true) takes it, with one rows_applied event for all of its rows rather
  // than one each (the events' ring holds 256, and a long catch-up would
  // push out every other event). False once a frame tells the session to
  // drop the connection; the frames after it are not applied.
  bool apply_catch_up(std::vector<ChatFrame>& frames);
  // The row application shared by row frames and the HTTP fallback.
  void apply_row(std::string_view bytes, std::uint64_t seq, bool replay);
  // Persists the pending entry `batch_id` when it is not yet (under the
  // state lock); false only when that write failed.
  bool with_pending_entry(std::string_view batch_id);
  // The ack steps, for ack frames and the fallback's push answers.
  void apply_ack(const AckHeader& header);
  // A row or an ack showed that the room numbers its rows anew.
  bool renumbered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.room_renumbered;
  }
  // Once per client: a cursor that was never verified is lowered to the
  // checkpoint's sequence (0 without a checkpoint).
  void reconcile_legacy_cursor(std::uint64_t checkpoint_seq, std::uint64_t checkpoint_size);

  // Starts the HTTP push and pull fallback unless it runs or there is no
  // transport; it ends by itself once the socket is connected again.
  void start_http_fallback();
  bool http_fallback_running() const;
  // Called by the fallback task as it ends.
  void http_fallback_ended() { shared_->fallback_started.store(false); }
  // Aborts the fallback task; the session task is its owner's to stop.
  void stop();

  // The shared parts, for the session task and tests.
  template <class F>
  auto with_state(F&& fn) const {
    std::lock_guard lock(shared_->mutex);
    return fn(shared_->state);
  }
  ChatSyncCounters& counters() const { return shared_->counters; }
  ChatSyncSink& sink() const { return *shared_->sink; }
  const rt::Clock& clock() const { return *shared_->clock; }
  const rt::Executor& executor() const { return shared_->executor; }
  void send_event(std::uint8_t kind, std::uint64_t value = 0) const { shared_->events.send({kind, value}); }
  bool has_http_fallback() const { return shared_->http != nullptr; }
  ChatHttpTransport* http_transport() const { return shared_->http.get(); }
  rt::Duration fallback_period() const { return shared_->fallback_period; }

private:
  explicit ChatClient(std::shared_ptr<ChatClientShared> shared) : shared_(std::move(shared)) {}
  bool error_frame(const ErrorHeader& header);
  // A row frame's row, without the event: nullopt when its header does not
  // read (nothing applied), else whether the session keeps the connection
  // (not when the room numbers anew).
  std::optional<bool> take_row(ChatFrame& frame, bool replay);
  // apply_row, telling whether the room numbers anew afterwards.
  bool apply_row_renumbered(std::string_view bytes, std::uint64_t seq, bool replay);

  std::shared_ptr<ChatClientShared> shared_;
};


// A random duration from zero to `d` inclusive, in whole milliseconds.
rt::Duration backoff_jitter(rt::Duration d);

}  // namespace tessarin::sync
