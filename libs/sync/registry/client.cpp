/*
 * Keeps a local registry replica in step with a server room over a WebSocket link, with HTTP runs
 * as a fallback. join spawns one task and waits for its first outcome; that task gives its hooks
 * to the redial loop, which calls run_link on a connected socket and link_ended afterwards.
 * Batches taken from the replica count as in flight until an ack retires them or clear_in_flight
 * releases them for sending again. The client object keeps the sending ends of the task's
 * channels, and shares presence and status with it.
 */
#include "sync/registry/client.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "rpc/ws/text_pump.hpp"
#include "sync/dial/dial.hpp"
#include "sync/dial/redial.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/registry/frames.hpp"
#include "sync/sync_error.hpp"

namespace tessarin::sync::registry_room {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view target = "tessarin_sync::registry";
// Stands in for the probe deadline while no probe is out, since the select takes a fixed list of
// sources. If it does run out, the loop just goes round.
constexpr rt::Duration parked = std::chrono::seconds(86'400);

using Deadline = rt::DeadlineSource;
using dial::stop_raised;
using dial::StopSource;

// One run of the HTTP fallback: what it shares with the client task.
struct FallbackRun {
  WithReplica replica;
  std::shared_ptr<RegistryHttpFallback> http;
  rt::BroadcastSender<std::uint8_t> events;
  std::shared_ptr<Presence> presence;
  std::shared_ptr<RegistryClientStatus> status;
  // Set by start_fallback before the run is spawned and cleared by the run itself, which keeps two
  // runs from overlapping.
  std::shared_ptr<std::atomic<bool>> running;
  const rt::Clock* clock;

  rt::Awaitable<void> run() {
    // Clears the flag on whichever way out the coroutine takes, the early returns included. Left
    // set, it would keep start_fallback from starting another run.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{*running};
    std::vector<PendingBatch> batches;
    // The batches are taken inside the replica callback and sent outside it, so the replica is not
    // held across an await.
    replica([&](registry::RegistryDoc& doc) { batches = doc.take_unsent_batches(); });
    bool pushed_all = true;
    for (const auto& batch : batches) {
      auto answer = co_await http->push(push_frame(batch));
      // Stopping at the first failure keeps later batches from overtaking this one, and also skips
      // the pull below.
      if (!answer) {
        pushed_all = false;
        break;
      }
      status->last_pushed_at_ms.store(clock->wall_ms());
      auto frame = read_server_frame(*answer);
      // An answer that is no ack leaves its batch unretired without stopping the loop;
      // clear_in_flight below then frees it to be sent again.
      if (auto* ack = frame ? std::get_if<server::Ack>(&*frame) : nullptr) {
        replica([&](registry::RegistryDoc& doc) { doc.retire_acked_batch(ack->batch); });
        status->last_ack_at_ms.store(clock->wall_ms());
        events.send(event::replica_changed);
      }
    }
    // What was not acknowledged goes out again, by socket or by the next run.
    replica([](registry::RegistryDoc& doc) { doc.clear_in_flight(); });
    if (!pushed_all) co_return;
    std::uint64_t since = 0;
    replica([&](registry::RegistryDoc& doc) { since = doc.server_seq(); });
    // Asks for what follows the replica's own sequence number, read after the pushes so that it is
    // current. An answer other than a state frame ends the run with the replica unchanged by the
    // pull.
    auto answer = co_await http->pull(since);
    if (!answer) co_return;
    auto frame = read_server_frame(*answer);
    auto* state = frame ? std::get_if<server::State>(&*frame) : nullptr;
    if (!state) co_return;
    replica([&](registry::RegistryDoc& doc) {
      (void)doc.queue_reseed(state->seq, state->full, state->gc_floor, std::move(state->rows));
    });
    const auto now = clock->now();
    for (auto& [device, at] : state->presence) presence->record(device, at, now);
    status->last_heard_at_ms.store(clock->wall_ms());
    events.send(event::replica_changed);
  }
};

// A task that ends with its owner.
struct OwnedTask {
  rt::JoinHandle<void> handle;
  OwnedTask() = default;
  OwnedTask(OwnedTask&&) noexcept = default;
  OwnedTask& operator=(OwnedTask&& other) noexcept {
    // The task being replaced is ended before its handle is overwritten, so the owner does not
    // lose track of a running task.
    if (handle) handle.abort();
    handle = std::move(other.handle);
    return *this;
  }
  ~OwnedTask() {
    if (handle) handle.abort();
  }
};

// The receiving ends and shared state the task owns.
struct Task {
  RegistryClientOptions options;
  // Held by reference here and by pointer in a fallback run, so the clock has to outlive both.
  const rt::Clock& clock;
  rt::NudgeReceiver push;
  rt::NudgeReceiver probe;
  rt::NudgeReceiver redial;
  rt::Receiver<std::int64_t> beats;
  rt::BroadcastSender<std::uint8_t> events;
  std::shared_ptr<Presence> presence;
  std::shared_ptr<RegistryClientStatus> status;
  rt::WatchReceiver<bool> stop;
  FirstOutcome first;
  std::shared_ptr<std::atomic<bool>> fallback_running = std::make_shared<std::atomic<bool>>(false);
  OwnedTask fallback{};

  // One fallback run, unless one is under way or there is no fallback.
  void start_fallback() {
    // The exchange tests and claims the flag in one step. The check for `http` comes first, so
    // without a fallback the flag is not claimed by a run that will not exist.
    if (!options.http || fallback_running->exchange(true)) return;
    auto run = std::make_shared<FallbackRun>(FallbackRun{.replica = options.replica,
                                                         .http = options.http,
                                                         .events = events,
                                                         .presence = presence,
                                                         .status = status,
                                                         .running = fallback_running,
                                                         .clock = &clock});
    // The previous run has ended (the flag was clear): its handle may go.
    fallback.handle = rt::spawn(options.executor, [run]() -> rt::Awaitable<void> { co_await run->run(); });
  }

  bool first_sent() const { return first.sent(); }
  void send_first(Result<void> outcome) { first.send(std::move(outcome)); }
  void send_event(std::uint8_t code) { events.send(code); }

  // Sends every batch the replica hands over (those not yet in flight, up
  // to one holding a write whose keeping is not yet settled), in order;
  // false at the first failed send.
  rt::Awaitable<bool> push_unsent(RoomConnection& link) {
    // After a failed send the remaining batches stay marked as in flight; callers then end the
    // link, and link_ended releases them.
    std::vector<PendingBatch> batches;
    options.replica([&](registry::RegistryDoc& doc) { batches = doc.take_unsent_batches(); });
    for (const auto& batch : batches) {
      auto sent = co_await link.out.send(push_frame(batch));
      if (!sent) co_return false;
      status->last_pushed_at_ms.store(clock.wall_ms());
    }
    co_return true;
  }

  // Moves the rows out of `state`, so a caller must not read them afterwards. `count_full` is true
  // for the handshake's state alone, which keeps later state frames out of the full_states count
  // and the re-seeding log.
  void apply_state(server::State& state, bool count_full) {
    registry::ReseedOutcome outcome{};
    options.replica([&](registry::RegistryDoc& doc) {
      outcome = doc.queue_reseed(state.seq, state.full, state.gc_floor, std::move(state.rows));
    });
    if (count_full && state.full) status->full_states.fetch_add(1);
    if (count_full && outcome == registry::ReseedOutcome::Requeued)
      LOG_INFO(target, "registry: server behind local state; re-seeding");
    const auto now = clock.now();
    for (auto& [device, at] : state.presence) presence->record(device, at, now);
  }

  using Link = dial::LinkEnd;

  // One link from the hello to its end.
  rt::Awaitable<Link> run_link(RoomConnection& link) {
    // Read when the link starts, so a redial asks from where the replica stands by then and not
    // from where the last link began.
    std::optional<std::uint64_t> cursor;
    options.replica([&](registry::RegistryDoc& doc) { cursor = hello_cursor(doc); });
    if (!co_await link.out.send(hello_frame(cursor, options.device))) {
      LOG_WARN(target, "registry: no state frame within deadline");
      co_return Link::ended;
    }
    rt::Notify never;
    // The handshake: the first state frame, other frames dropped.
    std::optional<server::State> state;
    {
      rt::Select select;
      // Set once for the whole handshake: other frames arriving meanwhile do not extend the wait.
      const auto until = clock.now() + options.times.state_wait;
      while (!state) {
        const auto which = co_await select.ready(link.in, Deadline{clock, until, never}, StopSource{stop});
        if (which == 2) {
          if (stop_raised(stop)) co_return Link::stop;
          continue;
        }
        if (which == 1) break;
        auto text = link.in.try_recv();
        if (!text) {
          // Nothing to take while the receiver still reports ready means that it is closed, so the
          // link is over. Without this test the select would return at once again and again.
          if (link.in.ready_now()) break;
          continue;
        }
        if (*text == "pong") continue;
        auto frame = read_server_frame(*text);
        if (!frame) {
          LOG_WARN(target, "registry: bad frame during handshake", {"error", std::string(frame.error().message())});
          // Leaves `state` empty, so the handshake ends below as if the deadline had passed, with
          // the second warning logged as well.
          break;
        }
        if (auto* s = std::get_if<server::State>(&*frame)) state = std::move(*s);
      }
    }
    if (!state) {
      LOG_WARN(target, "registry: no state frame within deadline");
      co_return Link::ended;
    }
    // The replica takes the state before the status says connected and the events go out, so a
    // listener that reacts to them finds the new rows in place.
    apply_state(*state, true);
    status->connected.store(true);
    status->ever_connected.store(true);
    status->synced.store(true);
    status->last_heard_at_ms.store(clock.wall_ms());
    status->retry_at_ms.store(0);
    status->set_last_error(std::nullopt);
    // The first link answers the join and later ones count as reconnects. With a fallback the join
    // was answered before the first dial, so there the first link is counted too.
    if (!first_sent())
      send_first({});
    else
      status->reconnects.fetch_add(1);
    send_event(event::connected);
    send_event(event::replica_changed);
    // Writes made while no link was up go out here, without waiting for a nudge.
    if (!co_await push_unsent(link)) co_return Link::ended;

    // Connected.
    auto last_activity = clock.now();
    // Set while a probe awaits a sign of life and empty otherwise; an arriving frame other than
    // "pong" clears it.
    std::optional<rt::Instant> probe_deadline;
    rt::Select select;
    auto send_probe = [&]() -> rt::Awaitable<bool> {
      status->probes_sent.fetch_add(1);
      if (!co_await link.out.send(probe_frame())) co_return false;
      // Further probes keep the first one's deadline. With a wait of 10 s and probes at 0 s and 6
      // s, the link is still given up at 10 s; moving the deadline would let repeated probes keep
      // a dead link open.
      if (!probe_deadline) probe_deadline = clock.now() + options.times.probe_wait;
      co_return true;
    };
    for (;;) {
      // Worked out again on each turn, because frames and idle probes move last_activity.
      const auto probe_at = last_activity + options.times.probe_interval;
      const auto deadline_at = probe_deadline ? *probe_deadline : clock.now() + parked;
      // The cases below are the positions in this list: 0 inbound text, 1 push, 2 beats, 3
      // requested probe, 4 redial, 5 idle probe due, 6 probe deadline, 7 stop. A new source in the
      // middle renumbers those after it.
      const auto which = co_await select.ready(link.in, push, beats, probe, redial, Deadline{clock, probe_at, never},
                                               Deadline{clock, deadline_at, never}, StopSource{stop});
      switch (which) {
        case 0: {
          auto text = link.in.try_recv();
          if (!text) {
            if (link.in.ready_now()) co_return Link::ended;
            break;
          }
          // A bare "pong" is not counted as activity: it neither puts off the next idle probe nor
          // answers one that is out.
          if (*text == "pong") break;
          // Done before parsing, since the arrival of text is what shows the link alive, whatever
          // the frame holds.
          last_activity = clock.now();
          probe_deadline.reset();
          auto frame = read_server_frame(*text);
          if (!frame) {
            LOG_WARN(target, "registry: unparseable frame", {"error", std::string(frame.error().message())});
            co_return Link::ended;
          }
          if (auto* s = std::get_if<server::State>(&*frame)) {
            apply_state(*s, false);
            send_event(event::replica_changed);
          } else if (auto* r = std::get_if<server::Rows>(&*frame)) {
            bool gap = false;
            // The rows are stored even when a gap is reported. The link then ends so that the next
            // hello fetches a state, which can fill in what was missed.
            options.replica([&](registry::RegistryDoc& doc) { gap = doc.store_room_rows(r->seq, std::move(r->rows)); });
            status->last_heard_at_ms.store(clock.wall_ms());
            send_event(event::replica_changed);
            if (gap) {
              LOG_WARN(target, "registry: broadcast seq gap; resyncing", {"seq", r->seq});
              co_return Link::ended;
            }
          } else if (auto* a = std::get_if<server::Ack>(&*frame)) {
            options.replica([&](registry::RegistryDoc& doc) { doc.retire_acked_batch(a->batch); });
            status->last_ack_at_ms.store(clock.wall_ms());
            send_event(event::replica_changed);
          } else if (auto* p = std::get_if<server::Presence>(&*frame)) {
            presence->record(p->device, p->at, clock.now());
            send_event(event::presence_changed);
          } else if (std::get_if<server::ProbeOk>(&*frame)) {
            status->last_heard_at_ms.store(clock.wall_ms());
          } else if (auto* e = std::get_if<server::Rejected>(&*frame)) {
            status->rejected_frames.fetch_add(1);
            LOG_WARN(target, "registry: server rejected a frame", {"code", e->code}, {"message", e->message});
          }
          break;
        }
        // The nudge is taken before the batches are sent, so one that arrives during the sends
        // stays queued and brings another round. It carries no data; the replica says what is
        // unsent.
        case 1:
          (void)push.try_take();
          if (!co_await push_unsent(link)) co_return Link::ended;
          break;
        case 2: {
          auto beat = beats.try_recv();
          if (!beat) break;
          if (!co_await link.out.send(presence_frame(*beat))) co_return Link::ended;
          break;
        }
        case 3:
          (void)probe.try_take();
          if (!co_await send_probe()) co_return Link::ended;
          break;
        case 4:
          (void)redial.try_take();
          LOG_INFO(target, "registry: redial requested");
          // Returns `ended` and not `stop`, so the redial loop goes through its back-off and dials
          // again.
          co_return Link::ended;
        case 5:
          if (!co_await send_probe()) co_return Link::ended;
          // Sending a probe counts as activity for the timer. Otherwise probe_at would stay in the
          // past and a new probe would go out on each turn until a frame came.
          last_activity = clock.now();
          break;
        case 6:
          // Without a probe out it was the parked timer that fired, and there is nothing to give
          // up on.
          if (!probe_deadline) break;
          LOG_WARN(target, "registry: probe unanswered past deadline; redialing");
          co_return Link::ended;
        case 7:
          if (stop_raised(stop)) co_return Link::stop;
          break;
      }
    }
  }

  rt::Awaitable<void> run() {
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    dial::RedialLoop loop{.room = "registry",
                          .log_target = target,
                          .clock = clock,
                          .executor = options.executor,
                          .connect = options.connect,
                          .dial_wait = options.times.dial_wait,
                          .stop = stop,
                          .first = first,
                          .dial_attempts = status->dial_attempts,
                          .has_fallback = options.http != nullptr,
                          .start_fallback = [this] { start_fallback(); },
                          .run_link = [this](RoomConnection& link) { return run_link(link); },
                          .link_ended = [this] { return link_ended(); },
                          .dial_failed = [this](std::string text) { status->set_last_error(std::move(text)); },
                          .retry_at_ms = &status->retry_at_ms};
    // The hooks hold a plain `this`; it stays valid because join keeps the Task in a shared_ptr
    // captured by the spawned body.
    co_await dial::run_redial_loop(std::move(loop));
  }

  // The link's end: whatever was in flight goes out again. Whether it had
  // connected.
  bool link_ended() {
    options.replica([](registry::RegistryDoc& doc) { doc.clear_in_flight(); });
    // Reads and clears the flag in one step. It is false for a link that failed its handshake, so
    // such a link does not reset the back-off, though it does count as a disconnect.
    const bool was_connected = status->connected.exchange(false);
    status->disconnects.fetch_add(1);
    status->set_last_error("connection dropped");
    send_event(event::disconnected);
    return was_connected;
  }
};

}  // namespace

void RegistryClientStatus::set_last_error(std::optional<std::string> text) {
  // The text cannot be an atomic like the counters, so the task's writes and other callers' reads
  // meet under this mutex; last_error returns a copy for the same reason.
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}

std::optional<std::string> RegistryClientStatus::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

std::optional<std::uint64_t> hello_cursor(const registry::RegistryDoc& doc) {
  // No cursor is sent for a replica that holds nothing yet. One with sequence 0 but a pending
  // write gives the cursor 0, which tells the two apart in the hello.
  if (doc.server_seq() == 0 && doc.pending().empty() && doc.revision() == 0) return std::nullopt;
  return doc.server_seq();
}

// What join hands to the constructor: the sending ends whose receivers the Task owns, the state
// both share, and the handle of the task.
struct RegistryClient::Parts {
  rt::NudgeSender push;
  rt::NudgeSender probe;
  rt::NudgeSender redial;
  rt::Sender<std::int64_t> beats;
  rt::BroadcastSender<std::uint8_t> events;
  std::shared_ptr<Presence> presence;
  std::shared_ptr<RegistryClientStatus> status;
  rt::WatchSender<bool> stop;
  rt::JoinHandle<void> task;
};

RegistryClient::RegistryClient(Parts parts)
    : push_(std::move(parts.push)),
      probe_(std::move(parts.probe)),
      redial_(std::move(parts.redial)),
      beats_(std::move(parts.beats)),
      events_(std::move(parts.events)),
      presence_(std::move(parts.presence)),
      status_(std::move(parts.status)),
      stop_(std::move(parts.stop)),
      task_(std::move(parts.task)) {}

RegistryClient::~RegistryClient() {
  // A destructor cannot await, so the task is signalled and aborted without waiting for its end. A
  // caller that needs it finished awaits close first.
  stop_.send(true);
  if (task_) task_.abort();
}

rt::Awaitable<void> RegistryClient::close() {
  stop_.send(true);
  // A second close finds the handle cleared and returns at once. The client must stay alive until
  // close returns, since its members are used after the join.
  if (!task_) co_return;
  (void)co_await task_.join();
  task_ = {};
}

RegistryStats RegistryClient::stats() const {
  const auto& s = *status_;
  // A negative time is raised to 0 before the cast, where -1 would turn into the largest 64-bit
  // value. The fields are loaded one after another, so together they need not show a single
  // moment.
  return RegistryStats{.last_pushed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.last_pushed_at_ms.load())),
                       .last_ack_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.last_ack_at_ms.load())),
                       .rejoins = s.reconnects.load(),
                       .probes = s.probes_sent.load(),
                       .full_resyncs = s.full_states.load(),
                       .disconnects = s.disconnects.load(),
                       .rejected = s.rejected_frames.load(),
                       .connected = s.connected.load(),
                       .synced = s.synced.load()};
}

rt::Awaitable<Result<std::shared_ptr<RegistryClient>>> RegistryClient::join(RegistryClientOptions options) {
  const rt::Clock& clock = options.clock;
  auto push = rt::channel<std::monostate>(1);
  auto probe = rt::channel<std::monostate>(1);
  auto redial = rt::channel<std::monostate>(1);
  auto beats = rt::channel<std::int64_t>(4);
  rt::BroadcastSender<std::uint8_t> events(256);
  auto presence = std::make_shared<Presence>();
  auto status = std::make_shared<RegistryClientStatus>();
  rt::WatchSender<bool> stop(false);
  auto first = rt::oneshot<Result<void>>();
  // Copied out because `options` is moved into the Task before the spawn needs the executor.
  const rt::Executor executor = options.executor;
  auto task = std::make_shared<Task>(Task{.options = std::move(options),
                                          .clock = clock,
                                          .push = rt::NudgeReceiver(std::move(push.receiver)),
                                          .probe = rt::NudgeReceiver(std::move(probe.receiver)),
                                          .redial = rt::NudgeReceiver(std::move(redial.receiver)),
                                          .beats = std::move(beats.receiver),
                                          .events = events,
                                          .presence = presence,
                                          .status = status,
                                          .stop = stop.subscribe(),
                                          .first = {std::move(first.sender)}});
  auto body = [task]() -> rt::Awaitable<void> { co_await task->run(); };
  auto handle = rt::spawn(executor, std::move(body));
  // The outer result is empty when the sender went away unused, as when the task ended without an
  // outcome; the inner one is the join's own success or failure.
  auto outcome = co_await first.receiver.recv();
  if (!outcome) co_return fail(shut_down_error());
  if (!*outcome) {
    // No client exists yet that could end the task, so the signal is raised here before the error
    // is returned.
    stop.send(true);
    co_return fail(std::move(outcome->error()));
  }
  co_return std::make_shared<RegistryClient>(Parts{.push = rt::NudgeSender(std::move(push.sender)),
                                                   .probe = rt::NudgeSender(std::move(probe.sender)),
                                                   .redial = rt::NudgeSender(std::move(redial.sender)),
                                                   .beats = std::move(beats.sender),
                                                   .events = std::move(events),
                                                   .presence = std::move(presence),
                                                   .status = std::move(status),
                                                   .stop = std::move(stop),
                                                   .task = std::move(handle)});
}

rt::Awaitable<Result<RoomConnection>> connect_registry_socket(DialAddress address, const rt::Clock& clock) {
  auto url = co_await address();
  if (!url) co_return fail(std::move(url.error()));
  // Kept because the address is moved into the dial, while the error text needs it to name the
  // origin.
  const std::string address_text = *url;
  auto socket = co_await dial::dial(std::move(*url), clock);
  // Named by the server's origin only: the query holds the token.
  if (!socket) co_return fail(websocket_error(describe_http_error(socket.error(), address_text)));
  // The pump's coroutine holds the socket too, so the socket lives on after this function returns,
  // for as long as the pump runs.
  auto shared_socket = std::shared_ptr<rpc::ws::Socket>(std::move(*socket));
  shared_socket->set_idle_timeout(std::chrono::duration_cast<std::chrono::seconds>(room_socket_lease));
  // Each direction queues up to 256 messages between the link and the pump.
  auto outbound = rt::channel<std::string>(256);
  auto inbound = rt::channel<std::string>(256);
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  auto body = [s = shared_socket, in = std::move(inbound.sender),
               out = std::move(outbound.receiver)]() mutable -> rt::Awaitable<void> {
    (void)co_await rpc::ws::pump_text(*s, std::move(in), std::move(out));
  };
  // The pump runs on the awaiting task's executor, and its handle goes into the RoomConnection
  // beside the channel ends that feed it.
  auto pump = rt::spawn(executor, std::move(body));
  co_return RoomConnection(std::move(outbound.sender), std::move(inbound.receiver), std::move(pump));
}

}  // namespace tessarin::sync::registry_room
