/*
 * Takes the frames a chat room's server sends, imports their rows through the sink and keeps the
 * cursor, the sequence up to which rows are held without a gap. Rows from a live session and from
 * a catch-up burst meet in apply_row_renumbered(), and acks of our own pushes go through
 * apply_ack(). A push is written to the sink, queued as pending and announced by a nudge, then
 * stays queued until it is acknowledged or permanently rejected. All copies of a client share one
 * state behind a mutex, with atomic counters beside it. A frame handler that returns false ends
 * the connection.
 */
#include "sync/chat/client.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "base/log/log.hpp"
#include "sync/chat/http_fallback.hpp"

namespace tessarin::sync {

namespace {

constexpr std::string_view target = "tessarin_sync::chat_client";
constexpr rt::Duration remove_retry_hold = std::chrono::seconds(5);
constexpr rt::Duration quota_hold_for = std::chrono::seconds(5);

// Stops at the largest value instead of wrapping to 0, which would make every later sequence look
// like a gap.
std::uint64_t successor(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

std::uint64_t random_u64() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

// Replaces every figure, so head_seq may also go down here, while a probe reply can only raise it.
// The cursor is not touched.
void ChatSyncState::store_header(const StateHeader& h) {
  state_known = true;
  head_seq = h.head_seq;
  seq_floor = h.seq_floor;
  checkpoint_seq = h.checkpoint_seq;
  checkpoint_size = h.checkpoint_size;
  row_count = h.row_count;
  row_bytes = h.row_bytes;
}

// std::hash promises equal results only within one run of the program, so digests must not be
// stored and compared after a restart.
std::size_t row_digest(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// True when a sequence already seen comes back with other bytes. With a witness for 7 of digest A,
// a row 7 of digest B contradicts it, while 7 with A or an unknown 8 does not. The room_renumbered
// mark it leaves makes later rows and acks stop moving the cursor. The caller holds the mutex.
bool ChatSyncState::check_witness(const RowWitness& seen) {
  auto contradicts = [&](const RowWitness& w) { return w.seq == seen.seq && w.digest != seen.digest; };
  if (!(cursor_witness && contradicts(*cursor_witness)) && std::ranges::none_of(own_rows, contradicts)) return false;
  room_renumbered = true;
  return true;
}

void ChatSyncState::remember_own_row(const RowWitness& row) {
  // A duplicate ack names the sequence the room gave the batch before.
  if (std::ranges::find(own_rows, row) != own_rows.end()) return;
  // The list is bounded and the oldest witness goes first, so a contradiction with a row pushed
  // long ago may go unnoticed.
  own_rows.push_back(row);
  if (own_rows.size() > max_own_witnesses) own_rows.pop_front();
}

// Gives 0 when no own row is remembered.
std::uint64_t ChatSyncState::highest_own_row() const {
  std::uint64_t highest = 0;
  for (const auto& w : own_rows) highest = std::max(highest, w.seq);
  return highest;
}

// Maps the id to its order number, then searches the queue by halves, which needs `pending` sorted
// by order. The caller holds the mutex for as long as it uses the iterator.
std::deque<PendingPush>::iterator ChatSyncState::find_pending(std::string_view batch_id) {
  auto id = pending_ids.find(std::string(batch_id));
  if (id == pending_ids.end()) return pending.end();
  auto it = std::lower_bound(pending.begin(), pending.end(), id->second,
                             [](const PendingPush& p, std::uint64_t order) { return p.order < order; });
  // The search stops at the first order not below the wanted one, which may be another batch:
  // looking for 6 among 3, 5 and 8 lands on 8.
  return it != pending.end() && it->order == id->second ? it : pending.end();
}

bool ChatSyncState::retire(std::string_view batch_id) {
  auto entry = find_pending(batch_id);
  if (entry == pending.end()) return false;
  // The id goes only after the lookup, which depends on it. Queue and id map must lose the entry
  // together.
  pending_ids.erase(std::string(batch_id));
  // Acks come in push order: the entry is nearly always the oldest.
  if (entry == pending.begin()) pending.pop_front();
  else pending.erase(entry);
  return true;
}

// A random wait from 0 to `d` inclusive, in whole milliseconds. The added 1 keeps the divisor
// above zero when `d` is under a millisecond, and the wait is then 0. `d` must not be negative.
rt::Duration backoff_jitter(rt::Duration d) {
  const auto m = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return std::chrono::milliseconds(random_u64() % (m + 1));
}

// Splits each channel: the sending ends go into the shared state for any copy of the client, the
// receiving ends into the inbox for whoever runs the session. The clock is kept by address and
// must outlive the client.
std::pair<ChatClient, ChatClientInbox> ChatClient::create(std::shared_ptr<ChatSyncSink> sink,
                                                          ChatClientOptions options) {
  auto outbox = rt::nudge_channel();
  auto probe = rt::nudge_channel();
  auto redial = rt::nudge_channel();
  auto presence = rt::channel<PresenceItem>(16);
  auto shared = std::make_shared<ChatClientShared>(std::move(outbox.sender), std::move(probe.sender),
                                                   std::move(redial.sender), std::move(presence.sender));
  shared->sink = std::move(sink);
  shared->executor = options.executor;
  shared->clock = &options.clock.get();
  shared->http = std::move(options.http);
  shared->fallback_period = options.fallback_period;
  shared->state.cursor = options.start_cursor;
  ChatClientInbox inbox{std::move(outbox.receiver), std::move(probe.receiver), std::move(redial.receiver),
                        std::move(presence.receiver)};
  return {ChatClient(std::move(shared)), std::move(inbox)};
}

void ChatClient::push_update(std::string batch_id, std::string bytes) {
  auto& s = *shared_;
  // Written before it is queued, so that a batch is on record before it can be sent. A failed
  // write does not stop the push: the entry is queued as not persisted and with_pending_entry()
  // tries again.
  auto persisted = s.sink->persist_batch(batch_id, bytes);
  if (!persisted)
    LOG_ERROR(target, "chat2: outbox write failed; retaining batch for retry", {"err", persisted.error().message()});
  // An update of exactly the cap still passes. A larger one never enters the queue; the sink is
  // told that its content needs a checkpoint instead.
  if (bytes.size() > max_row_bytes) {
    LOG_ERROR(target,
              "chat2: update exceeds the row cap; not queued (post-strip updates are KB-scale — this is an "
              "upstream bug)",
              {"bytes", bytes.size()});
    s.counters.rejected.fetch_add(1);
    (void)s.sink->mark_needs_checkpoint(batch_id);
    send_event(chat_event::batch_rejected);
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    s.state.enqueue(std::move(batch_id), std::move(bytes), persisted.has_value());
  }
  // Sent after the lock is released, so the woken task does not run straight into it.
  s.outbox_nudge.nudge();
}

// These batches came from the sink's record, so they are queued as persisted and not written
// again. No nudge is sent here.
void ChatClient::replay_persisted(std::vector<ReplayBatch> batches) {
  std::lock_guard lock(shared_->mutex);
  for (auto& b : batches) shared_->state.enqueue(std::move(b.batch_id), std::move(b.bytes), true);
}

void ChatClient::poke() {
  {
    std::lock_guard lock(shared_->mutex);
    // Counted before the nudge, so whoever it wakes already sees the new count.
    ++shared_->state.poke_count;
  }
  shared_->redial_nudge.nudge();
}

void ChatClient::probe_now() { shared_->probe_nudge.nudge(); }

void ChatClient::raise_catch_up_target() {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->state.catch_up_target;
  }
  // Wakes the session's loop, which then pulls to catch up.
  shared_->outbox_nudge.nudge();
}

// Never waits: when the item cannot be sent at once, for instance because 16 are already queued,
// the answer is false.
bool ChatClient::queue_presence(PresenceItem item) {
  return shared_->presence.try_send(std::move(item)) == rt::TrySend::sent;
}

ChatSyncStatus ChatClient::status() const {
  ChatSyncStatus out;
  {
    std::lock_guard lock(shared_->mutex);
    const auto& st = shared_->state;
    out.cursor = st.cursor;
    out.state_known = st.state_known;
    // Until a state header has arrived the room's figures keep their defaults, and state_known
    // tells the two cases apart.
    if (st.state_known) {
      out.head_seq = st.head_seq;
      out.seq_floor = st.seq_floor;
      out.checkpoint_seq = st.checkpoint_seq;
      out.checkpoint_size = st.checkpoint_size;
      out.row_count = st.row_count;
      out.row_bytes = st.row_bytes;
    }
    out.pending_pushes = st.pending.size();
  }
  const auto& c = shared_->counters;
  out.connected = c.connected.load();
  out.rejoins = c.rejoins.load();
  out.disconnects = c.disconnects.load();
  out.rejected = c.rejected.load();
  out.server_resets = c.server_resets.load();
  return out;
}

bool ChatClient::is_caught_up() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.is_caught_up();
}

bool ChatClient::cursor_confirmed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.cursor_confirmed();
}

rt::BroadcastReceiver<ChatClientEvent> ChatClient::subscribe_events() const { return shared_->events.subscribe(); }

// Brings the stored header up to date without waiting for the server: the log now starts at the
// checkpoint and its row totals begin again at zero. Without a stored header there is nothing to
// correct.
void ChatClient::record_checkpoint(std::uint64_t seq, std::uint64_t size) {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (!st.state_known) return;
  st.seq_floor = seq;
  st.checkpoint_seq = seq;
  st.checkpoint_size = size;
  st.row_count = 0;
  st.row_bytes = 0;
}

void ChatClient::apply_row(std::string_view bytes, std::uint64_t seq, bool replay) {
  (void)apply_row_renumbered(bytes, seq, replay);
}

// Works in three steps: it picks the new cursor under the lock, imports without it, then commits
// under it again. With the cursor at 10, row 11 moves it to 11, row 9 leaves it, and row 13 marks
// a gap and leaves it too. The row is imported in each case. True means the room has renumbered.
bool ChatClient::apply_row_renumbered(std::string_view bytes, std::uint64_t seq, bool replay) {
  auto& s = *shared_;
  std::uint64_t new_cursor = 0;
  std::uint64_t sink_seq = seq;
  const RowWitness seen{seq, row_digest(bytes)};
  {
    std::lock_guard lock(s.mutex);
    auto& st = s.state;
    if (st.room_renumbered) {
      // The room's numbering is not the one the cursor counts in: the row
      // imports, the cursor waits for the next session's fresh start.
      new_cursor = st.cursor;
      sink_seq = st.cursor;
    } else if (st.check_witness(seen)) {
      LOG_WARN(target,
               "chat2: the room sent other bytes under a sequence already taken; it lost rows and numbers anew",
               {"seq", seq}, {"cursor", st.cursor});
      new_cursor = st.cursor;
      sink_seq = st.cursor;
    } else if (seq > successor(st.cursor)) {
      st.gap = true;
      ++st.gap_count;
      new_cursor = st.cursor;
      // The sink is given the held cursor, not the row's own number, so it cannot record a
      // position beyond the missing rows.
      sink_seq = st.cursor;
    } else {
      new_cursor = std::max(st.cursor, seq);
    }
  }
  // The mutex is free during the import, so pushes and status queries need not wait for it. The
  // cursor may move meanwhile, which is why it is compared again below.
  const bool parked = replay ? s.sink->apply_replay_row(bytes, sink_seq) : s.sink->apply_row(bytes, sink_seq);
  std::lock_guard lock(s.mutex);
  auto& st = s.state;
  // The sink lacks history this row builds on. The cursor stays, even for the row next in line,
  // and the raised generation asks for a newer checkpoint.
  if (parked) {
    st.missing_history = true;
    ++st.missing_history_count;
    ++st.checkpoint_refresh_generation;
    LOG_WARN(target, "chat2: missing causal history; holding cursor and refreshing checkpoint", {"seq", seq},
             {"cursor", st.cursor});
  } else {
    st.cursor = std::max(st.cursor, new_cursor);
    // Only the row the cursor stands on becomes its witness; a repeat of 9 while the cursor is at
    // 10 must not replace the witness for 10.
    if (st.cursor == seq && !st.room_renumbered) st.cursor_witness = seen;
  }
  return st.room_renumbered;
}

// Empty when the row header cannot be read, false when the room has renumbered, true otherwise. It
// moves the header out of the frame, so a frame can be taken only once.
std::optional<bool> ChatClient::take_row(ChatFrame& frame, bool replay) {
  auto header = frame.row ? Result<RowHeader>(std::move(*frame.row)) : read_row_header(std::move(frame.header));
  if (!header) return std::nullopt;
  bool use_replay = replay;
  if (!use_replay) {
    std::lock_guard lock(shared_->mutex);
    // Rows of a running backfill count as replay even on the live path, until rows_done ends it.
    use_replay = shared_->state.backfill_rows;
  }
  return !apply_row_renumbered(frame.payload, header->seq, use_replay);
}

// Sends one event for all the burst's rows rather than one for each. It is sent even if a later
// frame breaks off the burst, because the rows before it are already imported. An empty burst
// returns true and sends nothing.
bool ChatClient::apply_catch_up(std::vector<ChatFrame>& frames) {
  bool rows = false;
  bool keep = true;
  for (auto& frame : frames) {
    if (frame.kind == frame_kind::row) {
      const auto taken = take_row(frame, true);
      rows = rows || taken.has_value();
      keep = taken.value_or(false);
    } else {
      keep = apply_server_frame(std::move(frame), true);
    }
    if (!keep) break;
  }
  if (rows) send_event(chat_event::rows_applied);
  return keep;
}

bool ChatClient::apply_server_frame(ChatFrame frame, bool replay) {
  auto& s = *shared_;
  switch (frame.kind) {
    case frame_kind::state: {
      auto header = read_state_header(frame.header);
      // An unreadable state header is passed over and the last one stays in force, whereas an
      // unreadable row or ack ends the connection.
      if (!header) return true;
      std::lock_guard lock(s.mutex);
      s.state.store_header(*header);
      return true;
    }
    case frame_kind::row: {
      const auto taken = take_row(frame, replay);
      if (!taken) return false;
      send_event(chat_event::rows_applied);
      return *taken;
    }
    case frame_kind::rows_done: {
      std::lock_guard lock(s.mutex);
      s.state.backfill_pending = false;
      s.state.backfill_rows = false;
      return true;
    }
    case frame_kind::ack: {
      auto header = read_ack_header(frame.header);
      if (!header) return false;
      apply_ack(*header);
      return !renumbered();
    }
    case frame_kind::presence:
      send_event(chat_event::presence);
      return true;
    case frame_kind::probe_ok: {
      auto header = read_probe_ok_header(frame.header);
      std::lock_guard lock(s.mutex);
      // Only raises the head, so a reply older than what is already known cannot take it back.
      if (header && s.state.state_known) s.state.head_seq = std::max(s.state.head_seq, header->head_seq);
      return true;
    }
    case frame_kind::error:
      return error_frame(read_error_header(frame.header));
    default:
      LOG_DEBUG(target, "chat2: ignoring unknown frame type", {"kind", static_cast<int>(frame.kind)});
      return true;
  }
}

void ChatClient::apply_ack(const AckHeader& header) {
  auto& s = *shared_;
  std::uint64_t cursor = 0;
  {
    std::lock_guard lock(s.mutex);
    auto& st = s.state;
    std::optional<RowWitness> pushed;
    // The digest is taken before the entry is retired, since its bytes go with it. An ack for a
    // batch no longer queued gives no witness.
    if (auto entry = st.find_pending(header.batch_id); entry != st.pending.end())
      pushed = RowWitness{header.seq, row_digest(entry->bytes)};
    // The entry leaves the queue only once the sink has dropped its record. If that fails it stays
    // pending, with a hold of five seconds before the next try.
    if (s.sink->remove_batch(header.batch_id)) st.retire(header.batch_id);
    else st.hold_until = s.clock->now() + remove_retry_hold;
    if (st.room_renumbered) {
      // Counted anew by the next session.
    } else if (pushed && st.check_witness(*pushed)) {
      LOG_WARN(target,
               "chat2: the room acknowledged a push under a sequence already taken; it lost rows and numbers anew",
               {"seq", header.seq}, {"cursor", st.cursor});
    } else {
      // With the cursor at 10, an ack for 12 shows that row 11 was missed: the cursor waits for
      // the backfill, but the own row 12 is still remembered below as a witness.
      if (header.seq > successor(st.cursor)) {
        st.gap = true;
        ++st.gap_count;
        LOG_WARN(target, "chat2: ack gap detected; holding cursor and requesting backfill", {"seq", header.seq},
                 {"cursor", st.cursor});
      } else {
        st.cursor = std::max(st.cursor, header.seq);
        if (pushed && st.cursor == header.seq) st.cursor_witness = pushed;
      }
      if (pushed && header.seq != 0) st.remember_own_row(*pushed);
    }
    // An ack shows that the room takes pushes again, so the rest need not sit out the quota hold.
    // The flag stays until the queue is empty, and each ack until then lifts the hold anew.
    if (st.quota_hold) {
      if (st.pending.empty()) st.quota_hold = false;
      else st.hold_until = s.clock->now();
    }
    cursor = st.cursor;
  }
  // The sink learns the cursor, not the acknowledged number: after a gap at 10 it hears 10 even
  // when the ack said 12.
  s.sink->note_acked_seq(cursor);
  send_event(chat_event::rows_applied);
}

bool ChatClient::error_frame(const ErrorHeader& header) {
  auto& s = *shared_;
  s.counters.rejected.fetch_add(1);
  // Sending the same bytes again would meet the same refusal, so these batches are retired rather
  // than retried.
  const bool permanent = header.code == "empty" || header.code == "bad_push" || header.code == "too_large";
  if (permanent && !header.batch_id.empty()) {
    // The obligation is stored before the batch is retired. If storing fails, the batch stays
    // queued and the connection ends, so its content is not forgotten.
    if (auto marked = s.sink->mark_needs_checkpoint(header.batch_id); !marked) {
      LOG_ERROR(target, "chat2: cannot persist checkpoint obligation", {"err", marked.error().message()});
      return false;
    }
    bool removed = false;
    {
      std::lock_guard lock(s.mutex);
      removed = s.state.retire(header.batch_id);
    }
    // The event is sent only if the batch was still queued, so a repeated rejection is not
    // announced twice.
    if (removed) {
      LOG_ERROR(target, "chat2: batch permanently rejected — retired from the replay queue", {"code", header.code},
                {"batch_id", header.batch_id});
      send_event(chat_event::batch_rejected);
    }
  } else if (header.code == "quota") {
    std::lock_guard lock(s.mutex);
    // The batch stays queued for a later try, and an ack can end the hold before its five seconds
    // are over.
    s.state.quota_hold = true;
    s.state.hold_until = s.clock->now() + quota_hold_for;
  }
  LOG_WARN(target, "chat2: server rejected a frame", {"code", header.code}, {"message", header.message});
  return true;
}

// False only when the write fails again; a batch that is gone or already persisted needs nothing.
// The mutex is held through the write, so the entry cannot be retired under the iterator.
bool ChatClient::with_pending_entry(std::string_view batch_id) {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  auto it = s.state.find_pending(batch_id);
  if (it == s.state.pending.end() || it->persisted) return true;
  if (auto r = s.sink->persist_batch(it->batch_id, it->bytes); !r) {
    LOG_ERROR(target, "chat2: outbox retry failed", {"err", r.error().message()});
    return false;
  }
  it->persisted = true;
  return true;
}

void ChatClient::reconcile_legacy_cursor(std::uint64_t checkpoint_seq, std::uint64_t checkpoint_size) {
  auto& s = *shared_;
  // The first call uses up the one attempt, whether or not it finds anything to repair.
  if (s.legacy_repair_done.exchange(true)) return;
  if (s.sink->cursor_verified()) return;
  // A checkpoint of size 0 counts as none. A cursor of 55 with a checkpoint at 40 goes back to 40,
  // or to 0 without one; a cursor of 30 is left alone.
  const std::uint64_t to = checkpoint_size != 0 ? checkpoint_seq : 0;
  std::uint64_t from = 0;
  {
    std::lock_guard lock(s.mutex);
    from = s.state.cursor;
    if (from <= to) return;
    s.state.cursor = to;
  }
  LOG_INFO(target, "chat2: one-time legacy cursor repair", {"from", from}, {"to", to});
  s.sink->set_cursor(0);
}

void ChatClient::start_http_fallback() {
  auto& s = *shared_;
  // The exchange lets one caller through, so repeated or simultaneous calls start a single task.
  if (!s.http || s.fallback_started.exchange(true)) return;
  auto handle = rt::spawn(s.executor, http_fallback_task(*this));
  std::lock_guard lock(s.fallback_mutex);
  s.fallback = std::move(handle);
}

// Tells whether the fallback was ever started; stop() does not reset it.
bool ChatClient::http_fallback_running() const { return shared_->fallback_started.load(); }

void ChatClient::stop() {
  rt::JoinHandle<void> fallback;
  {
    std::lock_guard lock(shared_->fallback_mutex);
    // The handle is moved out under the lock and aborted after it, so the abort never runs with
    // the mutex held.
    fallback = std::move(shared_->fallback);
  }
  if (fallback) fallback.abort();
}

}  // namespace tessarin::sync
