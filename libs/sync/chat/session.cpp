#include "sync/chat/session.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include "base/log/log.hpp"
#include "base/runtime/abort_on_exit.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "sync/chat/burst_applier.hpp"
#include "sync/dial/redial.hpp"
#include "sync/sync_error.hpp"

namespace tessarin::sync {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view target = "tessarin_sync::chat_client";
constexpr rt::Duration parked = std::chrono::seconds(86'400);
constexpr int max_gap_repairs = 3;
// How far below the cursor a witness may stand to be checked on a rejoin.
constexpr std::uint64_t max_witness_lag = 32;
// Frames of a catch-up split and applied together, at most (the socket
// reads as many ahead).
constexpr std::size_t catch_up_burst = 256;
// Bursts of at least this many frames are applied on the blocking pool;
// smaller ones (a short catch-up) on the worker, where the hand-over would
// cost more than it frees, unless the pool is still applying bursts.
constexpr std::size_t pooled_burst = 32;
// How many bursts may wait for the pool before the catch-up reads on.
constexpr std::size_t bursts_ahead = 4;

using Deadline = rt::DeadlineSource;

// Ready when the stop signal changed.
struct StopSource {
  const rt::WatchReceiver<bool>& stop;
  bool ready_now() const { return stop.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return stop.wait_ready(); }
};

bool stop_raised(rt::WatchReceiver<bool>& stop) {
  (void)stop.has_changed();
  return stop.get() || stop.is_closed();
}

enum class Got { message, closed, deadline, stop };
struct Next {
  Got got;
  std::string message;
};

// A message already read ahead, taken without waiting (and without a
// coroutine of its own: a catch-up burst costs no timer and no frame per
// row); nullopt when none is queued. The stop signal is looked at only when
// it changed.
std::optional<Next> ready_message(ChatClientConfig& config, RoomConnection& conn) {
  auto ready = conn.in.try_recv();
  if (!ready) return std::nullopt;
  if (config.stop.ready_now() && stop_raised(config.stop)) return Next{Got::stop, {}};
  return Next{Got::message, std::move(*ready)};
}

// The next message before `at`, watching the stop signal.
rt::Awaitable<Next> next_message(ChatClientConfig& config, RoomConnection& conn, rt::Instant at,
                                 const rt::Notify& never) {
  if (auto ready = ready_message(config, conn)) co_return std::move(*ready);
  rt::Select select;
  const auto& clock = config.client.clock();
  for (;;) {
    const auto which = co_await select.ready(conn.in, Deadline{clock, at, never}, StopSource{config.stop});
    if (which == 0) {
      auto m = conn.in.try_recv();
      if (!m) {
        if (conn.in.ready_now()) co_return Next{Got::closed, {}};
        continue;
      }
      co_return Next{Got::message, std::move(*m)};
    }
    if (which == 1) co_return Next{Got::deadline, {}};
    if (stop_raised(config.stop)) co_return Next{Got::stop, {}};
  }
}

// A batch id of its own for each restore push.
std::string restore_batch_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char hex[16];
  const auto end = std::to_chars(hex, hex + sizeof hex, generator(), 16).ptr;
  return "restore-" + std::string(hex, end);
}

struct Session {
  ChatClientConfig& config;
  RoomConnection& conn;
  FirstOutcome& first;
  ChatClient& client;
  const rt::Clock& clock;
  rt::Notify never;
  // Entries up to this order were pushed on this connection (the ring is
  // in push order, so this stands for the set of pushed ids).
  std::uint64_t sent_through = 0;

  Session(ChatClientConfig& c, RoomConnection& rc, FirstOutcome& f)
      : config(c), conn(rc), first(f), client(c.client), clock(c.client.clock()) {}

  rt::Awaitable<bool> send(std::string frame) { co_return (co_await conn.out.send(std::move(frame))).has_value(); }

  rt::Awaitable<bool> flush_unsent() {
    struct Entry {
      std::string id;
      std::string bytes;
      std::uint64_t order;
    };
    auto entries = client.with_state([&](ChatSyncState& st) {
      std::vector<Entry> out;
      if (st.quota_hold) return out;
      auto first = std::partition_point(st.pending.begin(), st.pending.end(),
                                        [&](const PendingPush& p) { return p.order <= sent_through; });
      for (auto it = first; it != st.pending.end(); ++it) out.push_back({it->batch_id, it->bytes, it->order});
      return out;
    });
    for (auto& e : entries) {
      if (!client.with_pending_entry(e.id)) co_return false;
      if (!co_await send(push_frame(e.id, e.bytes))) co_return false;
      sent_through = e.order;
    }
    co_return true;
  }

  // Pushes what the document holds beyond `frontier` (empty: all of it):
  // rows the room forgot come back from every device that had them.
  void restore_lost_rows(std::string_view frontier) {
    auto bytes = client.sink().export_unsynced(frontier);
    if (!bytes) {
      LOG_WARN(target, "chat2: cannot export the document for a room that lost rows",
               {"error", std::string(bytes.error().message())});
      return;
    }
    if (bytes->empty()) return;
    LOG_INFO(target, "chat2: pushing the document's changes back to a room that lost rows", {"bytes", bytes->size()});
    client.push_update(restore_batch_id(), std::move(*bytes));
  }

  // Takes every frame read ahead into `buffered`; false when one does not
  // parse (then the session redials).
  bool buffer_frames(std::optional<std::string> first, std::vector<ChatFrame>& buffered, std::string_view during) {
    for (auto m = std::move(first); m; m = conn.in.try_recv()) {
      auto frame = split_frame(std::move(*m));
      if (!frame) {
        LOG_WARN(target, "chat2: unparseable frame during checkpoint catch-up", {"during", during});
        return false;
      }
      buffered.push_back(std::move(*frame));
    }
    return true;
  }

  rt::Awaitable<std::optional<SessionOutcome>> catch_up_from_checkpoint(std::uint64_t seq, std::uint64_t size,
                                                                        std::uint64_t cursor,
                                                                        std::vector<ChatFrame>& buffered);
  rt::Awaitable<std::optional<SessionOutcome>> import_checkpoint(std::shared_ptr<CheckpointIntake> intake,
                                                                 std::uint64_t cursor,
                                                                 std::vector<ChatFrame>& buffered);
  rt::Awaitable<SessionOutcome> run();
  rt::Awaitable<SessionOutcome> stream(rt::Instant last_heard);

  // run's stages, in the order it runs them.
  struct BeforeHello {
    std::uint64_t cursor;
    std::uint64_t own_row;
  };
  struct AtHello {
    std::uint64_t cursor;
    bool refresh;
    std::uint64_t refresh_generation;
    std::uint64_t wake_target;
  };
  // Where the pull starts, and whether the room's checkpoint comes first.
  struct Resume {
    std::uint64_t checkpoint_cursor = 0;
    bool need_checkpoint = false;
    std::uint64_t pulled_from = 0;
    bool exclude_own = false;
  };
  rt::Awaitable<std::expected<ChatFrame, SessionOutcome>> state_frame();
  bool take_room_state(const StateHeader& header, const BeforeHello& before_hello);
  void mark_connected(const StateHeader& header);
  Resume resume_point(const StateHeader& header, const std::string& frontier, bool lost_state, const AtHello& at_hello);
  bool replay_buffered(std::vector<ChatFrame>& buffered, const AtHello& at_hello, std::optional<std::uint64_t>& head);
  rt::Awaitable<std::expected<std::uint64_t, SessionOutcome>> catch_up_rows();
  bool parked_after_repair(std::uint64_t head, std::uint64_t pulled_from);
  void mark_caught_up(std::uint64_t head, const AtHello& at_hello);

  // stream's state and steps.
  struct Streaming {
    rt::Instant last_heard;
    std::optional<rt::Instant> probe_deadline{};
    std::optional<rt::Instant> wake_deadline{};
    std::uint64_t wake_target = 0;
    std::optional<rt::Instant> backfill_wait{};
    int gap_repairs = 0;
    // A probe sent for a parked row's repair: its answer ends the session.
    bool repair_probe = false;
  };
  std::optional<std::uint64_t> wake_pull(Streaming& s);
  bool take_streamed_frame(Streaming& s, std::string message);
  rt::Awaitable<bool> retransmit_front();
};

rt::Awaitable<SessionOutcome> Session::run() {
  const auto before_hello = client.with_state([](ChatSyncState& st) {
    st.backfill_pending = false;
    st.backfill_rows = false;
    return BeforeHello{st.cursor, st.highest_own_row()};
  });
  if (!co_await send(hello_frame(before_hello.cursor, config.device))) co_return SessionOutcome::redial;
  auto state = co_await state_frame();
  if (!state) co_return state.error();
  auto header = read_state_header(state->header);
  if (!header) {
    LOG_WARN(target, "chat2: malformed state header");
    co_return SessionOutcome::redial;
  }
  const std::string frontier = state->payload;
  const bool lost_state = take_room_state(*header, before_hello);
  mark_connected(*header);
  const auto at_hello = client.with_state([](ChatSyncState& st) {
    return AtHello{st.cursor, st.missing_history, st.checkpoint_refresh_generation, st.catch_up_target};
  });
  const auto resume = resume_point(*header, frontier, lost_state, at_hello);
  if (!co_await send(pull_frame(resume.pulled_from, resume.exclude_own))) co_return SessionOutcome::redial;
  sent_through = 0;
  if (!co_await flush_unsent()) co_return SessionOutcome::redial;

  std::vector<ChatFrame> buffered;
  if (resume.need_checkpoint) {
    if (auto ended = co_await catch_up_from_checkpoint(header->checkpoint_seq, header->checkpoint_size,
                                                       resume.checkpoint_cursor, buffered))
      co_return *ended;
  }
  std::optional<std::uint64_t> head;
  if (!replay_buffered(buffered, at_hello, head)) co_return SessionOutcome::redial;
  if (!head) {
    auto caught = co_await catch_up_rows();
    if (!caught) co_return caught.error();
    head = *caught;
  }
  if (at_hello.refresh && !lost_state && parked_after_repair(*head, resume.pulled_from))
    co_return SessionOutcome::redial;
  mark_caught_up(*head, at_hello);
  co_return co_await stream(clock.now());
}

// The state frame, within its deadline; other frames before it are dropped.
rt::Awaitable<std::expected<ChatFrame, SessionOutcome>> Session::state_frame() {
  std::optional<ChatFrame> state;
  const auto state_by = clock.now() + config.times.state_wait;
  for (;;) {
    auto next = co_await next_message(config, conn, state_by, never);
    if (next.got == Got::stop) co_return std::unexpected(SessionOutcome::stop);
    if (next.got != Got::message) break;
    auto frame = split_frame(next.message);
    if (!frame) {
      LOG_WARN(target, "chat2: bad frame during handshake");
      break;
    }
    if (frame->kind == frame_kind::state) {
      state = std::move(frame);
      break;
    }
  }
  if (!state) {
    LOG_WARN(target, "chat2: no state frame within deadline");
    co_return std::unexpected(SessionOutcome::redial);
  }
  co_return std::move(*state);
}

// The state frame's header taken in; true when the room lost state this
// device holds (then everything is pulled and pushed anew).
bool Session::take_room_state(const StateHeader& header, const BeforeHello& before_hello) {
  // The state frame answers the hello: acks the HTTP fallback took since
  // then may name rows past its head without the room having lost any.
  const std::uint64_t hello_cursor = before_hello.cursor;
  const auto cursor = client.with_state([&](ChatSyncState& st) {
    st.store_header(header);
    st.backfill_pending = false;
    st.backfill_rows = false;
    return st.cursor;
  });
  // The room lost rows this device holds: its head fell below the cursor
  // or below a push of this device it had acknowledged before the hello,
  // or (once its head grew past them again) it sent other bytes under a
  // sequence number this client had taken.
  const bool behind = header.head_seq < std::min(cursor, hello_cursor) || header.head_seq < before_hello.own_row;
  const bool renumbered = client.with_state([&](ChatSyncState& st) {
    const bool seen = std::exchange(st.room_renumbered, false);
    if (behind || seen) {
      // Lowered before the owner hears of the reset: the old cursor counts
      // in a numbering the room no longer has.
      st.cursor = 0;
      st.forget_witnesses();
    }
    return seen;
  });
  const bool lost_state = behind || renumbered;
  if (lost_state) {
    client.sink().set_cursor(0);
    client.counters().server_resets.fetch_add(1);
    if (behind)
      LOG_WARN(target,
               "chat2: server lost state (headSeq < cursor) — treating as fresh; host should re-seed via checkpoint",
               {"cursor", cursor}, {"head_seq", header.head_seq});
    else
      LOG_WARN(target,
               "chat2: server lost state (rows numbered anew) — treating as fresh; host should re-seed via checkpoint",
               {"cursor", cursor}, {"head_seq", header.head_seq});
    client.send_event(chat_event::server_lost_state);
    // Everything, not only what lies past the room checkpoint's frontier:
    // the seed checkpoint a device posts for the reset replaces the room's,
    // and may be exported before that device took the old one in.
    restore_lost_rows({});
  }
  return lost_state;
}

void Session::mark_connected(const StateHeader& header) {
  client.reconcile_legacy_cursor(header.checkpoint_seq, header.checkpoint_size);
  client.counters().connected.store(true);
  if (first.sent()) client.counters().rejoins.fetch_add(1);
  client.send_event(chat_event::connected);
}

// Where to resume: the cursor, or the checkpoint when the document does
// not hold it yet (or a refused row asked for a fresh one). A checkpoint
// past the room's head names sequence numbers the room has not handed
// out: it was posted against a numbering the room since lost. Its changes
// still import, but the cursor never moves to its sequence.
Session::Resume Session::resume_point(const StateHeader& header, const std::string& frontier, bool lost_state,
                                      const AtHello& at_hello) {
  Resume out;
  const bool checkpoint_numbered = header.checkpoint_seq <= header.head_seq;
  if (header.checkpoint_size != 0 && !checkpoint_numbered)
    LOG_WARN(target, "chat2: the room's checkpoint stands past its head; resuming by rows",
             {"checkpoint_seq", header.checkpoint_seq}, {"head_seq", header.head_seq});
  out.checkpoint_cursor = checkpoint_numbered ? header.checkpoint_seq : 0;
  std::uint64_t start = lost_state ? 0 : at_hello.cursor;
  if (header.checkpoint_size != 0) {
    if (!at_hello.refresh && client.sink().covers_frontier(frontier)) {
      start = std::max(start, out.checkpoint_cursor);
    } else {
      if (checkpoint_numbered) start = header.checkpoint_seq;
      out.need_checkpoint = true;
    }
  }
  // After a reset every row the room holds comes again: its checkpoint may
  // have been posted by a device that had not noticed the reset yet, and
  // would stand for rows it never held. Otherwise the pull starts one row
  // below the lowest witness the room's head reached, near enough to the
  // resume point: the row coming back unchanged shows the room kept its
  // numbering.
  const auto verify_from = client.with_state([&](ChatSyncState& st) -> std::optional<std::uint64_t> {
    st.cursor = start;
    if (lost_state || start == 0) return std::nullopt;
    std::optional<std::uint64_t> lowest;
    auto consider = [&](const RowWitness& w) {
      if (w.seq == 0 || w.seq > header.head_seq || w.seq > start || start - w.seq > max_witness_lag) return;
      lowest = std::min(lowest.value_or(w.seq), w.seq);
    };
    if (st.cursor_witness) consider(*st.cursor_witness);
    for (const auto& w : st.own_rows) consider(w);
    if (!lowest) return std::nullopt;
    return *lowest - 1;
  });
  out.pulled_from = lost_state ? 0 : verify_from.value_or(start);
  out.exclude_own = config.caught_up_once && !at_hello.refresh && !verify_from;
  return out;
}

// Drain what arrived meanwhile: replay rows until the first rows-done,
// whose head lands in `head`. False when the session redials.
bool Session::replay_buffered(std::vector<ChatFrame>& buffered, const AtHello& at_hello,
                              std::optional<std::uint64_t>& head) {
  client.with_state([&](ChatSyncState& st) {
    if (st.checkpoint_refresh_generation == at_hello.refresh_generation) st.missing_history = false;
  });
  for (auto& frame : buffered) {
    if (frame.kind == frame_kind::rows_done && !head) {
      auto done = read_rows_done_header(frame.header);
      if (!done) return false;
      head = done->head_seq;
      continue;
    }
    if (!client.apply_server_frame(std::move(frame), !head)) return false;
  }
  return true;
}

// The rows up to the room's rows-done, within the catch-up wait; its head.
rt::Awaitable<std::expected<std::uint64_t, SessionOutcome>> Session::catch_up_rows() {
  std::optional<std::uint64_t> head;
  const auto wait_until = clock.now() + config.times.catch_up_wait;
  // The frames read ahead are split first and then applied, a burst at a
  // time: one pass through the header parsing, then one through the
  // imports, each with its code at hand. A large burst is applied on the
  // blocking pool while the worker reads and splits the next one, so a
  // long catch-up takes about as long as its imports and leaves the
  // worker to the other chats; bursts are applied one after another, in
  // the room's order. Taking stops after the rows-done frame, so whatever
  // follows it is the live stream's.
  std::vector<ChatFrame> burst;
  // The rows-done frame, once taken; `ends` with none: a frame that did
  // not parse.
  std::optional<ChatFrame> done;
  bool ends = false;
  auto take = [&](std::string message) {
    auto frame = split_frame(std::move(message));
    if (frame && frame->kind != frame_kind::rows_done) {
      burst.push_back(std::move(*frame));
      return true;
    }
    ends = true;
    done = std::move(frame);
    return false;
  };
  BurstApplier applier(client);
  bool failed = false;
  while (!head && !failed) {
    auto next = co_await next_message(config, conn, wait_until, never);
    if (next.got == Got::stop) {
      (void)co_await applier.finish();
      co_return std::unexpected(SessionOutcome::stop);
    }
    if (next.got != Got::message) {
      failed = true;
      break;
    }
    burst.clear();
    bool stopped = false;
    for (bool more = take(std::move(next.message)); more && burst.size() < catch_up_burst;) {
      auto ready = ready_message(config, conn);
      if (!ready) break;
      if (ready->got == Got::stop) {
        stopped = true;
        break;
      }
      more = take(std::move(ready->message));
    }
    if (stopped) {
      (void)co_await applier.finish();
      co_return std::unexpected(SessionOutcome::stop);
    }
    // A small burst while the pool still works goes behind it too: applied
    // here, it would first wait for the pool to run dry. While the HTTP
    // fallback still runs (it ends once it sees the socket connected),
    // everything is applied here: the fallback applies the rows it pulls
    // on this worker, and the two must not apply rows at the same time.
    const bool pooled = burst.size() >= pooled_burst || (!burst.empty() && !applier.idle());
    if (pooled && !client.http_fallback_running()) {
      co_await applier.room_for(bursts_ahead);
      applier.add(std::move(burst));
      burst = {};
      if (applier.failed()) {
        failed = true;
        break;
      }
    } else if (!co_await applier.finish() || !client.apply_catch_up(burst)) {
      failed = true;
      break;
    }
    if (!ends) continue;
    if (!co_await applier.finish() || !done) {
      failed = true;
      break;
    }
    if (auto rows_done = read_rows_done_header(done->header)) head = rows_done->head_seq;
    else failed = true;
  }
  if (failed) {
    (void)co_await applier.finish();
    LOG_WARN(target, "chat2: backfill did not complete");
    co_return std::unexpected(SessionOutcome::redial);
  }
  co_return *head;
}

// A repair round that caught up with rows still parked: the room does not
// hold their history in the numbering the cursor counts in. Either it
// lost rows without this client noticing, or the cursor (or a checkpoint
// it moved to) skipped rows of a numbering the room began anew; both
// are taken as a reset. Once per parked set: the same rows still parked
// after that reset's full pull wait for their author to push them back.
bool Session::parked_after_repair(std::uint64_t head, std::uint64_t pulled_from) {
  const auto parked_now = client.sink().parked_changes();
  const bool reset = client.with_state([&](ChatSyncState& st) {
    if (parked_now == 0 || st.gap || parked_now == st.parked_reset_for) return false;
    st.parked_reset_for = parked_now;
    st.room_renumbered = true;
    return true;
  });
  if (reset)
    LOG_WARN(target, "chat2: rows still parked after a repair round; taking the room as numbered anew",
             {"head_seq", head}, {"pulled_from", pulled_from});
  return reset;
}

// Caught up: the first outcome is sent, and the client goes live unless
// history is still missing.
void Session::mark_caught_up(std::uint64_t head, const AtHello& at_hello) {
  config.caught_up_once = true;
  first.send({});
  const bool live = client.with_state([&](ChatSyncState& st) {
    st.caught_up_here = true;
    if (st.missing_history) return false;
    st.live = true;
    if (!st.gap && st.cursor >= head) st.caught_up_to = std::max(st.caught_up_to, at_hello.wake_target);
    return true;
  });
  if (live) client.send_event(chat_event::caught_up, head);
}

// The room's checkpoint, fetched while the rows after it stream in (they
// wait in `buffered`), then imported; an outcome when the session ends here.
rt::Awaitable<std::optional<SessionOutcome>> Session::catch_up_from_checkpoint(std::uint64_t seq, std::uint64_t size,
                                                                               std::uint64_t cursor,
                                                                               std::vector<ChatFrame>& buffered) {
  LOG_INFO(target, "chat2: fetching checkpoint (rows streaming in parallel)", {"checkpoint_seq", seq},
           {"checkpoint_size", size});
  // The sink reads the checkpoint as it arrives, with the blocking pool
  // beside the download for what it makes of the bytes.
  auto intake = client.sink().checkpoint_intake();
  intake->offload([ex = client.executor()](std::function<void()> job) { rt::post_blocking(ex, std::move(job)); });
  auto result = rt::channel<Result<void>>(1);
  auto fetch = rt::spawn(client.executor(), [fetcher = config.fetch_checkpoint, size, intake,
                                             tx = std::move(result.sender)]() mutable -> rt::Awaitable<void> {
    (void)tx.try_send(co_await fetcher(size, intake));
  });
  const rt::AbortOnExit abort_fetch{fetch.abort_handle()};
  rt::Select select;
  const auto give_up_at = clock.now() + config.times.checkpoint_wait;
  for (;;) {
    const auto which =
        co_await select.ready(result.receiver, Deadline{clock, give_up_at, never}, StopSource{config.stop}, conn.in);
    switch (which) {
      case 0: {
        auto fetched = result.receiver.try_recv();
        if (!fetched) continue;
        if (!*fetched) {
          LOG_WARN(target, "chat2: checkpoint fetch failed", {"error", std::string(fetched->error().message())});
          co_return SessionOutcome::redial;
        }
        co_return co_await import_checkpoint(std::move(intake), cursor, buffered);
      }
      case 1:
        LOG_WARN(target, "chat2: checkpoint fetch timed out; redialing");
        co_return SessionOutcome::redial;
      case 2:
        if (stop_raised(config.stop)) co_return SessionOutcome::stop;
        break;
      case 3: {
        auto m = conn.in.try_recv();
        if (!m) {
          if (conn.in.ready_now()) co_return SessionOutcome::redial;
          break;
        }
        // Everything read ahead is taken in one turn of the select.
        if (!buffer_frames(std::move(m), buffered, "fetch")) co_return SessionOutcome::redial;
        break;
      }
    }
  }
}

// A large checkpoint takes tens of milliseconds to import: on the blocking
// pool, while the worker goes on serving the other chats and reading this
// room, so the rows behind the checkpoint are off the socket by the time it
// is in. The session leaves only once the import has ended (its outcome
// moves the cursor), whatever it saw meanwhile: a stop, a closed socket, a
// bad frame.
rt::Awaitable<std::optional<SessionOutcome>> Session::import_checkpoint(std::shared_ptr<CheckpointIntake> intake,
                                                                        std::uint64_t cursor,
                                                                        std::vector<ChatFrame>& buffered) {
  auto imported = rt::channel<Result<void>>(1);
  // The import owns what it touches: the session's task may be cut short
  // while the pool runs it.
  auto import = rt::spawn(client.executor(), [client = client, intake = std::move(intake), cursor,
                                              tx = std::move(imported.sender)]() mutable -> rt::Awaitable<void> {
    (void)client;  // holds the sink the intake imports into
    auto apply = [&intake, cursor] { return intake->apply(cursor); };
    (void)tx.try_send(co_await rt::run_blocking(std::move(apply)));
  });
  const rt::AbortOnExit abort_import{import.abort_handle()};
  std::optional<SessionOutcome> ending;
  // A closed socket is read no further; the catch-up after the import
  // finds it closed, as it would have without reading ahead.
  bool reading = true;
  std::optional<Result<void>> outcome;
  rt::Select select;
  while (!outcome) {
    if (ending || !reading) {
      outcome = co_await imported.receiver.recv();
      if (!outcome) outcome.emplace(fail(shut_down_error()));
      break;
    }
    const auto which = co_await select.ready(imported.receiver, StopSource{config.stop}, conn.in);
    if (which == 0) {
      outcome = imported.receiver.try_recv();
    } else if (which == 1) {
      if (stop_raised(config.stop)) ending = SessionOutcome::stop;
    } else if (auto m = conn.in.try_recv()) {
      if (!buffer_frames(std::move(m), buffered, "import")) ending = SessionOutcome::redial;
    } else if (conn.in.ready_now()) {
      reading = false;
    }
  }
  if (!*outcome) {
    LOG_WARN(target, "chat2: checkpoint import failed", {"error", std::string(outcome->error().message())});
    co_return SessionOutcome::redial;
  }
  client.with_state([&](ChatSyncState& st) { st.cursor = std::max(st.cursor, cursor); });
  client.send_event(chat_event::rows_applied);
  co_return ending;
}

rt::Awaitable<SessionOutcome> Session::stream(rt::Instant last_heard) {
  Streaming s{.last_heard = last_heard};
  rt::Select select;
  auto& inbox = config.inbox;

  auto probe = [&]() -> rt::Awaitable<bool> {
    if (!co_await send(probe_frame())) co_return false;
    if (!s.probe_deadline) s.probe_deadline = clock.now() + config.times.probe_wait;
    co_return true;
  };
  // After every frame: a flagged gap gets a backfill pull, three per session.
  auto repair_gap = [&]() -> rt::Awaitable<bool> {
    struct Look {
      bool redial = false;
      bool acks_due = false;
      bool gap = false;
      std::uint64_t cursor = 0;
    };
    auto look = client.with_state([&](ChatSyncState& st) {
      Look l;
      if (st.missing_history) {
        // The repair is a new session; pushes sent on this one get their
        // acks first, or the next session would send them again and leave
        // as early. The room answers in order: once a probe sent now is
        // answered, acks still missing are not coming.
        l.acks_due = !st.quota_hold && !st.pending.empty() && st.pending.front().order <= sent_through;
        l.redial = !l.acks_due;
        return l;
      }
      if (st.backfill_pending) return l;
      l.gap = std::exchange(st.gap, false);
      l.cursor = st.cursor;
      if (l.gap) {
        st.backfill_pending = true;
        st.backfill_rows = true;
      }
      return l;
    });
    if (look.redial) co_return false;
    if (look.acks_due) {
      if (s.repair_probe) co_return true;
      s.repair_probe = true;
      co_return co_await probe();
    }
    if (!look.gap) co_return true;
    if (++s.gap_repairs > max_gap_repairs) {
      LOG_WARN(target, "chat2: gap repairs exhausted; redialing for a full catch-up");
      co_return false;
    }
    LOG_INFO(target, "chat2: backfilling over a row gap", {"after", look.cursor}, {"attempt", s.gap_repairs});
    co_return co_await send(pull_frame(look.cursor, false));
  };

  // A row parked during the catch-up gets its repair now, not on whatever
  // frame comes next.
  if (!co_await repair_gap()) co_return SessionOutcome::redial;
  for (;;) {
    if (auto cursor = wake_pull(s)) {
      if (!co_await send(pull_frame(*cursor, false))) co_return SessionOutcome::redial;
      s.wake_deadline = clock.now() + config.times.catch_up_wait;
    }

    const auto now = clock.now();
    const std::optional<rt::Instant> catch_up_at = s.wake_deadline ? s.wake_deadline : s.backfill_wait;
    const auto retransmit_at = client.with_state([](ChatSyncState& st) { return st.hold_until; });
    const rt::Instant idle_at = s.last_heard + config.times.idle_probe;
    (void)now;
    (void)parked;
    // The four deadlines share one timer: the loop waits again after every
    // frame, and arming a timer per deadline each time cost more than
    // importing a streamed row.
    std::optional<rt::Instant> soonest = idle_at;
    for (const auto& at : {catch_up_at, retransmit_at, s.probe_deadline})
      if (at && *at < *soonest) soonest = at;
    const auto ready = co_await select.ready(conn.in, inbox.outbox, inbox.presence, inbox.probe,
                                             Deadline{clock, soonest, never}, inbox.redial, StopSource{config.stop});
    // Back to one case per source, the deadline's by which one is due.
    std::size_t which = ready;
    if (ready == 4) {
      const auto due_now = clock.now();
      auto due = [&](const std::optional<rt::Instant>& at) { return at && due_now >= *at; };
      if (due(catch_up_at)) which = 4;
      else if (due(retransmit_at)) which = 6;
      else if (due_now >= idle_at) which = 7;
      else if (due(s.probe_deadline)) which = 8;
      else continue;
    } else if (ready == 6) {
      which = 9;
    }
    switch (which) {
      case 0: {
        auto m = conn.in.try_recv();
        if (!m) {
          if (conn.in.ready_now()) co_return SessionOutcome::redial;
          break;
        }
        if (!take_streamed_frame(s, std::move(*m))) co_return SessionOutcome::redial;
        if (!co_await repair_gap()) co_return SessionOutcome::redial;
        break;
      }
      case 1:
        (void)inbox.outbox.try_take();
        if (!co_await flush_unsent()) co_return SessionOutcome::redial;
        break;
      case 2: {
        auto item = inbox.presence.try_recv();
        if (item && !co_await send(presence_frame(item->at, item->bytes))) co_return SessionOutcome::redial;
        break;
      }
      case 3:
        (void)inbox.probe.try_take();
        if (!co_await probe()) co_return SessionOutcome::redial;
        break;
      case 4:
        LOG_WARN(target, "chat2: wake catch-up timed out; redialing");
        co_return SessionOutcome::redial;
      case 5:
        (void)inbox.redial.try_take();
        LOG_INFO(target, "chat2: redial requested");
        co_return SessionOutcome::redial;
      case 6:
        if (!co_await retransmit_front()) co_return SessionOutcome::redial;
        break;
      case 7:
        if (!co_await probe()) co_return SessionOutcome::redial;
        s.last_heard = clock.now();
        break;
      case 8:
        LOG_WARN(target, "chat2: probe unanswered past deadline; redialing");
        co_return SessionOutcome::redial;
      case 9:
        if (stop_raised(config.stop)) co_return SessionOutcome::stop;
        break;
    }
  }
}

// A wake job newer than what was caught up to: the cursor to pull from,
// unless a backfill is outstanding (then it is waited for, at most the
// catch-up wait).
std::optional<std::uint64_t> Session::wake_pull(Streaming& s) {
  struct Wake {
    bool pull = false;
    std::uint64_t cursor = 0;
    std::uint64_t target = 0;
  };
  if (s.wake_deadline) {
    s.backfill_wait.reset();
    return std::nullopt;
  }
  auto wake = client.with_state([&](ChatSyncState& st) {
    Wake w;
    if (st.caught_up_to >= st.catch_up_target) return w;
    w.target = st.catch_up_target;
    if (!st.backfill_pending) {
      st.backfill_pending = true;
      w.pull = true;
      w.cursor = st.cursor;
    }
    return w;
  });
  if (wake.pull) {
    s.backfill_wait.reset();
    s.wake_target = wake.target;
    return wake.cursor;
  }
  if (wake.target != 0) {
    if (!s.backfill_wait) s.backfill_wait = clock.now() + config.times.catch_up_wait;
  } else {
    s.backfill_wait.reset();
  }
  return std::nullopt;
}

// A frame of the live stream applied; a rows-done that answers the wake
// pull settles it. False when the session redials.
bool Session::take_streamed_frame(Streaming& s, std::string message) {
  s.last_heard = clock.now();
  s.probe_deadline.reset();
  auto frame = split_frame(std::move(message));
  if (!frame) {
    LOG_WARN(target, "chat2: unparseable frame");
    return false;
  }
  const auto kind = frame->kind;
  std::optional<RowsDoneHeader> done;
  if (kind == frame_kind::rows_done)
    if (auto h = read_rows_done_header(frame->header)) done = *h;
  if (!client.apply_server_frame(std::move(*frame), false)) return false;
  if (s.repair_probe && kind == frame_kind::probe_ok) return false;
  if (done && std::exchange(s.wake_deadline, std::nullopt)) {
    client.with_state([&](ChatSyncState& st) {
      if (st.cursor < done->head_seq) {
        st.gap = true;
        ++st.gap_count;
      } else if (!st.missing_history && !st.gap) {
        st.caught_up_to = std::max(st.caught_up_to, s.wake_target);
      }
    });
  }
  return true;
}

// The retransmit hold ran out: the oldest pending push goes again.
rt::Awaitable<bool> Session::retransmit_front() {
  struct Front {
    std::string id;
    std::string bytes;
  };
  auto front = client.with_state([](ChatSyncState& st) -> std::optional<Front> {
    st.hold_until.reset();
    if (st.pending.empty()) return std::nullopt;
    return Front{st.pending.front().batch_id, st.pending.front().bytes};
  });
  if (!front) co_return true;
  if (!client.with_pending_entry(front->id)) co_return false;
  co_return co_await send(push_frame(front->id, front->bytes));
}

}  // namespace

rt::Awaitable<SessionOutcome> run_chat_session(ChatClientConfig& config, RoomConnection& connection,
                                               FirstOutcome& first) {
  Session session(config, connection, first);
  co_return co_await session.run();
}

rt::Awaitable<void> run_chat_client(ChatClientConfig config, rt::OneshotSender<Result<void>> first_outcome) {
  auto& client = config.client;
  FirstOutcome first{std::move(first_outcome)};
  auto link_ended = [&client] {
    const bool was_connected = client.counters().connected.exchange(false);
    if (was_connected) client.with_state([](ChatSyncState& st) { ++st.poke_count; });
    client.with_state([](ChatSyncState& st) {
      st.live = false;
      st.caught_up_here = false;
    });
    client.counters().disconnects.fetch_add(1);
    client.send_event(chat_event::disconnected);
    return was_connected;
  };
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  dial::RedialLoop loop{.room = "chat2",
                        .log_target = target,
                        .clock = client.clock(),
                        .executor = client.executor(),
                        .connect = config.connect,
                        .dial_wait = config.times.dial_wait,
                        .stop = config.stop,
                        .first = first,
                        .dial_attempts = client.counters().dial_attempts,
                        .has_fallback = client.has_http_fallback(),
                        .start_fallback = [&client] { client.start_http_fallback(); },
                        .run_link = [&](RoomConnection& connection) -> rt::Awaitable<dial::LinkEnd> {
                          const auto outcome = co_await run_chat_session(config, connection, first);
                          co_return outcome == SessionOutcome::stop ? dial::LinkEnd::stop
                                                                    : dial::LinkEnd::ended;
                        },
                        .link_ended = link_ended,
                        .jitter = config.jitter};
  co_await dial::run_redial_loop(std::move(loop));
}

JoinedRoom::~JoinedRoom() {
  if (task_) {
    stop_.send(true);
    client.stop();
  }
}

rt::Awaitable<void> JoinedRoom::close() {
  if (!task_) co_return;
  stop_.send(true);
  (void)co_await task_.join();
  task_ = {};
  client.stop();
}

void JoinedRoom::abort() {
  if (!task_) return;
  stop_.send(true);
  task_.abort();
  task_ = {};
  client.stop();
}

rt::Awaitable<Result<JoinedRoom>> join_chat_room(JoinOptions options) {
  // The outbox is the store's: read on the blocking pool, never on a worker.
  auto read_outbox = [sink = options.sink] { return sink->outbox_for_replay(); };
  auto replay = co_await rt::run_blocking(std::move(read_outbox));
  if (!replay) co_return fail(protocol_error(replay.error().message()));
  auto [client, inbox] = ChatClient::create(options.sink, std::move(options.client));
  client.replay_persisted(std::move(*replay));
  rt::WatchSender<bool> stop(false);
  ChatClientConfig config{.device = std::move(options.device),
                          .client = client,
                          .inbox = std::move(inbox),
                          .connect = std::move(options.connect),
                          .fetch_checkpoint = std::move(options.fetch_checkpoint),
                          .stop = stop.subscribe(),
                          .times = options.times,
                          .jitter = std::move(options.jitter)};
  auto first = rt::oneshot<Result<void>>();
  auto task = rt::spawn(client.executor(), run_chat_client(std::move(config), std::move(first.sender)));
  auto outcome = co_await first.receiver.recv();
  if (!outcome) co_return fail(shut_down_error());
  if (!*outcome) {
    stop.send(true);
    co_return fail(std::move(outcome->error()));
  }
  co_return JoinedRoom(client, std::move(stop), std::move(task));
}

}  // namespace tessarin::sync
