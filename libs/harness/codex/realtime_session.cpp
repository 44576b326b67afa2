/*
 * Runs one voice session as a single loop that handles one thing at a time: stop, a command, a
 * message from the app server, the end of a pending start, or a poll of the host's audio. A start
 * runs in its own spawned task, so the loop stays free to pass it the "started" and "sdp"
 * notifications it waits for; its outcome comes back through the `done` channel. A start is
 * accepted only while no other start, client media or host is active. When the loop ends, it drops
 * what is active, asks the server to stop if something may still run, and waits for the hosts'
 * reapers.
 */
#include "harness/codex/realtime_session.hpp"

#include "base/runtime/deadline.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/token_source.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::harness::codex_voice {

namespace {

using Answer = std::expected<std::string, VoiceReason>;
using HostStarted = std::expected<std::unique_ptr<VoiceHost>, VoiceReason>;
// How a pending start ended: the client path's answer, or the host path's host.
using StartOutcome = std::variant<Answer, HostStarted>;

constexpr auto host_poll_period = std::chrono::milliseconds(100);

// A notification without a string "threadId" matches no thread.
bool matches_thread(const json::Value& params, std::string_view thread_id) {
  const auto* thread = params.find("threadId");
  return thread && thread->is_string() && thread->as_string() == thread_id;
}

// The client-media start, against its cancellation token.
rt::Awaitable<Answer> start_client_media(JsonRpcClient client, std::string thread_id, RealtimeContext context,
                                         const rt::Clock* clock, std::shared_ptr<std::atomic<bool>> realtime_started,
                                         std::string offer, std::string session_id, std::optional<std::string> voice,
                                         std::shared_ptr<StartSignals> signals) {
  auto check = check_availability(client, context, *clock);
  auto voices = co_await std::move(check);
  if (!voices) co_return std::unexpected(voices.error());
  // No chosen voice passes; a chosen one must be in the list the server offers.
  if (voice && std::ranges::find(*voices, *voice) == voices->end()) co_return std::unexpected(VoiceReason::Unsupported);
  auto params = start_params(thread_id, offer, session_id, voice);
  // Set before the request goes out, so a stop that comes while the reply is still pending knows
  // the server may already have a session to end.
  realtime_started->store(true);
  // State comes in as parameters, which are kept in the coroutine's frame; captures would live in
  // the closure object instead.
  auto exchange = [](JsonRpcClient c, json::Value p, std::shared_ptr<StartSignals> s) -> rt::Awaitable<Answer> {
    auto request = c.request("thread/realtime/start", std::move(p));
    auto started_reply = co_await std::move(request);
    if (!started_reply) co_return std::unexpected(VoiceReason::Protocol);
    // "started" and the answer each have their own oneshot, so neither can be taken for the other.
    // An empty receive means the sending side went away without a value.
    auto started = co_await s->started.recv();
    if (!started) co_return std::unexpected(VoiceReason::Protocol);
    auto answer = co_await s->answer.recv();
    if (!answer || answer->empty() || answer->size() > max_sdp_bytes) co_return std::unexpected(VoiceReason::Protocol);
    co_return std::move(*answer);
  };
  auto op = exchange(client, std::move(params), signals);
  // The 90 seconds cover the reply, "started" and the answer together, but not the availability
  // check above. Running out is reported as `Protocol`.
  auto bounded = rt::with_timeout(*clock, std::chrono::seconds(90), std::move(op));
  auto answered = co_await std::move(bounded);
  if (!answered) co_return std::unexpected(VoiceReason::Protocol);
  co_return std::move(*answered);
}

// A start in progress, as the loop sees it. The alternative held by `reply` tells the kind of
// start: `Answer` for client media, a bare `VoiceReason` for a host. `started` and `answer` are
// cleared once used, so a repeated notification sends nothing twice.
struct Pending {
  std::variant<rt::OneshotSender<Answer>, rt::OneshotSender<VoiceReason>> reply;
  std::optional<rt::OneshotSender<bool>> started;
  std::optional<rt::OneshotSender<std::string>> answer;
  rt::CancellationToken cancel;
  rt::JoinHandle<void> task;
};

class Task {
public:
  explicit Task(VoiceTaskInputs in) : in_(std::move(in)) {
    // With a flag from the caller, both sides see the same running state; otherwise the task keeps
    // its own.
    if (in_.realtime_running) realtime_started_ = in_.realtime_running;
  }

  rt::Awaitable<void> run() {
    auto done = rt::channel<StartOutcome>(1);
    done_tx_ = std::move(done.sender);
    rt::Receiver<StartOutcome> done_rx = std::move(done.receiver);
    rt::TokenSource stopped{in_.stop};
    rt::Notify never;
    rt::Select select;
    for (;;) {
      // Built anew on each pass, because the handlers move or clear `next_poll_`.
      rt::DeadlineSource tick{in_.clock.get(), next_poll_, never};
      // The result is the position of the source in this argument list: 0 stop, 1 commands, 2
      // incoming, 3 the start's outcome, 4 the tick. Changing the order means changing the
      // branches below.
      const std::size_t which = co_await select.ready(stopped, in_.commands, in_.incoming, done_rx, tick);
      if (which == 0) break;
      if (which == 4) {
        co_await on_tick();
        continue;
      }
      if (which == 1) {
        auto command = in_.commands.try_recv();
        if (!command) {
          // An empty receive ends the loop only if the channel is closed; otherwise it just waits
          // again.
          if (in_.commands.is_closed()) break;
          continue;
        }
        co_await on_command(std::move(*command));
      } else if (which == 2) {
        auto message = in_.incoming.try_recv();
        if (!message) {
          if (in_.incoming.is_closed()) break;
          continue;
        }
        if (std::holds_alternative<JsonRpcClosed>(*message)) break;
        if (auto* note = std::get_if<JsonRpcNotification>(&*message)) co_await on_notification(*note);
      } else {
        // No check for a closed channel is needed, since `done_tx_` keeps a sender alive as long
        // as this object.
        auto outcome = done_rx.try_recv();
        if (outcome) on_start_end(std::move(*outcome));
      }
    }
    co_await shut_down();
    // The hosts' reapers end with their lifetimes, all cancelled by now.
    co_await reapers_.wait();
  }

private:
  void publish(VoiceEvent event) { in_.events.send(std::move(event)); }

  rt::Awaitable<void> on_command(VoiceCommand command) {
    if (auto* prepare = std::get_if<PrepareVoice>(&command)) {
      auto lookup = prepare->skip_host_lookup ? std::function<std::optional<VoiceReason>()>{} : in_.lookup_host;
      auto check = check_availability(in_.client, in_.context, in_.clock.get(), std::move(lookup));
      auto voices = co_await std::move(check);
      prepare->reply.send(std::move(voices));
    } else if (auto* host = std::get_if<StartHostMedia>(&command)) {
      // Checked before the busy test, so a missing launcher is reported even while another session
      // is active.
      if (!in_.host_launcher.find || !in_.host_launcher.command) {
        host->reply.send(VoiceReason::NativeRuntimeUnavailable);
        co_return;
      }
      // These three cover a session that is starting or running in either way.
      if (client_media_ || host_ || pending_) {
        host->reply.send(VoiceReason::Busy);
        co_return;
      }
      // Changed only after the refusals above, so a refused start leaves the generation and
      // session id of the running one alone.
      generation_ = host->generation;
      audio_sequence_ = 0;
      realtime_session_id_ = host->realtime_session_id;
      auto started = rt::oneshot<bool>();
      auto answer = rt::oneshot<std::string>();
      // The receivers go to the start task; the senders stay in `pending_`, where
      // `on_notification` uses them.
      auto signals = std::make_shared<StartSignals>(StartSignals{std::move(started.receiver), std::move(answer.receiver)});
      // The same token cancels the start and serves as the launched host's lifetime.
      rt::CancellationToken cancel;
      HostStart start{.client = in_.client,
                      .thread_id = in_.thread_id,
                      .context = in_.context,
                      .clock = in_.clock,
                      .realtime_started = realtime_started_,
                      .realtime_session_id = host->realtime_session_id,
                      .voice = host->voice,
                      .signals = signals,
                      .lifetime = cancel,
                      .launcher = in_.host_launcher,
                      .reapers = &reapers_};
      auto op = start_host_media(std::move(start));
      auto executor = co_await boost::asio::this_coro::executor;
      // An awaitable can only be moved; holding it through a shared pointer keeps the closure
      // copyable.
      auto body = [op = std::make_shared<rt::Awaitable<HostStarted>>(std::move(op)), cancel,
                   done = done_tx_]() mutable -> rt::Awaitable<void> {
        // A start cancelled before it finished is reported as `InvalidLease`.
        auto cancellable = rt::with_cancel(cancel, std::move(*op));
        auto outcome = co_await std::move(cancellable);
        HostStarted result = outcome ? std::move(*outcome) : HostStarted(std::unexpected(VoiceReason::InvalidLease));
        (void)co_await done.send(StartOutcome(std::move(result)));
      };
      auto task = rt::spawn(executor, std::move(body));
      // `run` reads the outcome only after this handler returns, so `pending_` is in place even if
      // the task ends at once.
      pending_.emplace(Pending{std::move(host->reply), std::move(started.sender), std::move(answer.sender), cancel,
                               std::move(task)});
    } else if (auto* client = std::get_if<StartClientMedia>(&command)) {
      if (client_media_ || host_ || pending_) {
        client->reply.send(std::unexpected(VoiceReason::Busy));
        co_return;
      }
      generation_ = client->generation;
      audio_sequence_ = 0;
      realtime_session_id_ = client->realtime_session_id;
      auto started = rt::oneshot<bool>();
      auto answer = rt::oneshot<std::string>();
      auto signals = std::make_shared<StartSignals>(StartSignals{std::move(started.receiver), std::move(answer.receiver)});
      rt::CancellationToken cancel;
      // The start gets a plain pointer to the clock, which must outlive it.
      auto op = start_client_media(in_.client, in_.thread_id, in_.context, &in_.clock.get(), realtime_started_,
                                   std::move(client->offer), client->realtime_session_id, client->voice, signals);
      auto executor = co_await boost::asio::this_coro::executor;
      auto body = [op = std::make_shared<rt::Awaitable<Answer>>(std::move(op)), cancel,
                   done = done_tx_]() mutable -> rt::Awaitable<void> {
        auto cancellable = rt::with_cancel(cancel, std::move(*op));
        auto outcome = co_await std::move(cancellable);
        Answer result = outcome ? std::move(*outcome) : Answer(std::unexpected(VoiceReason::InvalidLease));
        (void)co_await done.send(StartOutcome(std::move(result)));
      };
      auto task = rt::spawn(executor, std::move(body));
      pending_.emplace(Pending{std::move(client->reply), std::move(started.sender), std::move(answer.sender), cancel,
                               std::move(task)});
    } else if (auto* mute = std::get_if<SetMicrophoneMuted>(&command)) {
      // Stays `Busy` without a host, as muting goes through the host alone.
      VoiceReason result = VoiceReason::Busy;
      if (host_) {
        auto op = host_->set_microphone_muted(mute->muted);
        result = co_await std::move(op);
      }
      mute->reply.send(result);
      if (result != VoiceReason::None) {
        drop_host();
        publish(Ended{generation_, VoiceReason::Protocol});
      }
    } else if (auto* stop = std::get_if<StopVoice>(&command)) {
      const bool was_started = realtime_started_->load();
      drop_pending(VoiceReason::InvalidLease);
      drop_host();
      client_media_ = false;
      // No start request was sent, or its session has already closed, so there is nothing to stop
      // at the server.
      if (!was_started) {
        publish(Ended{generation_, VoiceReason::None});
        stop->reply.send(VoiceReason::None);
        co_return;
      }
      auto stopping = stop_realtime(in_.client, in_.thread_id, in_.clock.get());
      (void)co_await std::move(stopping);
      // Up to 3 s for the app server's "closed"; what comes meanwhile is passed on.
      const auto until = in_.clock.get().now() + std::chrono::seconds(3);
      // `until` is fixed, so messages do not extend the wait: one that arrives after 1 s leaves 2
      // s for the rest.
      for (;;) {
        auto next = in_.incoming.recv();
        auto bounded = rt::with_timeout(in_.clock.get(), until - in_.clock.get().now(), std::move(next));
        auto message = co_await std::move(bounded);
        // The outer value is missing on a timeout, the inner one when the channel has closed.
        if (!message || !*message) break;
        auto* note = std::get_if<JsonRpcNotification>(&**message);
        if (!note || !matches_thread(note->params, in_.thread_id)) continue;
        if (note->method == "thread/realtime/closed") {
          const auto* reason = note->params.find("reason");
          // Only a close with the reason "requested" answers this stop. One with another reason
          // goes on to the translation below, and the wait continues.
          if (reason && reason->is_string() && reason->as_string() == "requested") {
            realtime_started_->store(false);
            break;
          }
        }
        if (auto event = translate_notification(in_.thread_id, note->method, note->params, generation_, audio_sequence_))
          publish(std::move(*event));
      }
      publish(Ended{generation_, VoiceReason::None});
      stop->reply.send(VoiceReason::None);
    }
  }

  static void reply_to(Pending& pending, VoiceReason reason) {
    if (auto* client = std::get_if<rt::OneshotSender<Answer>>(&pending.reply))
      client->send(std::unexpected(reason));
    else
      std::get<rt::OneshotSender<VoiceReason>>(pending.reply).send(reason);
  }

  // Cancelling the start's token also ends a host it has launched.
  void drop_pending(VoiceReason reason) {
    if (!pending_) return;
    pending_->cancel.cancel();
    pending_->task.abort();
    // The reply has to go out before the reset, which destroys its sender.
    reply_to(*pending_, reason);
    pending_.reset();
  }

  // Clearing `next_poll_` along with the host turns the audio poll off.
  void drop_host() {
    host_.reset();
    next_poll_.reset();
  }

  void on_start_end(StartOutcome outcome) {
    // `drop_pending` has already answered a start it dropped, so an outcome that finds nothing
    // pending is discarded, along with a host it may hold.
    if (!pending_) return;
    std::optional<VoiceReason> failed;
    if (auto* answer = std::get_if<Answer>(&outcome)) {
      if (*answer) {
        client_media_ = true;
        // An `Answer` comes from a client start, whose `reply` holds this alternative; a mismatch
        // would throw.
        std::get<rt::OneshotSender<Answer>>(pending_->reply).send(std::move(*answer));
      } else {
        failed = answer->error();
      }
    } else if (auto& host = std::get<HostStarted>(outcome)) {
      drop_host();
      host_ = std::move(*host);
      // The first poll comes one period after the host is up, not at once.
      next_poll_ = in_.clock.get().now() + host_poll_period;
      std::get<rt::OneshotSender<VoiceReason>>(pending_->reply).send(VoiceReason::None);
    } else {
      // `host` from the condition above is still in scope here and holds the error.
      failed = host.error();
    }
    if (failed) {
      reply_to(*pending_, *failed);
      publish(Ended{generation_, *failed});
    }
    // The token is not cancelled here: a host that has just started lives by it and must survive
    // the end of its start.
    pending_.reset();
  }

  // Every 100 ms while a host runs: its peaks, or the end of its session.
  rt::Awaitable<void> on_tick() {
    if (!host_) {
      next_poll_.reset();
      co_return;
    }
    auto op = host_->inspect_audio();
    auto peaks = co_await std::move(op);
    // A failed poll ends the session with the host's own reason.
    if (!peaks) {
      drop_host();
      publish(Ended{generation_, peaks.error()});
      co_return;
    }
    // The next poll keeps to whole periods: if it was due at 1000 ms and this one ends at 1250 ms,
    // it steps through 1100 and 1200 to 1300 ms.
    publish(AudioLevels{generation_, peaks->microphone, peaks->speaker});
    // Ticks missed while the poll ran are skipped, not caught up.
    const auto now = in_.clock.get().now();
    while (next_poll_ && *next_poll_ <= now) *next_poll_ += host_poll_period;
  }

  rt::Awaitable<void> on_notification(const JsonRpcNotification& note) {
    const bool mine = matches_thread(note.params, in_.thread_id);
    // Comes before the early returns below, so the flag is cleared even when no session is active
    // here.
    if (note.method == "thread/realtime/closed" && mine) realtime_started_->store(false);
    // Not tied to a thread: an account change ends whatever voice session there is and publishes
    // `Ended` even when there is none.
    if (note.method == "account/updated") {
      drop_host();
      drop_pending(VoiceReason::ChatgptRequired);
      client_media_ = false;
      publish(Ended{generation_, VoiceReason::ChatgptRequired});
      co_return;
    }
    // While a start is pending, these two notifications feed the start and are not translated into
    // events.
    if (mine && pending_) {
      if (note.method == "thread/realtime/sdp") {
        const auto* sdp = note.params.find("sdp");
        // An empty or oversized answer is passed over and the start keeps waiting. The first
        // usable one is sent, and later ones are ignored.
        if (sdp && sdp->is_string() && !sdp->as_string().empty() && sdp->as_string().size() <= max_sdp_bytes &&
            pending_->answer) {
          pending_->answer->send(sdp->as_string());
          pending_->answer.reset();
        }
        co_return;
      }
      if (note.method == "thread/realtime/started") {
        const auto* version = note.params.find("version");
        const auto* session = note.params.find("realtimeSessionId");
        // Both the version and the session id must fit. A "started" for another session fails the
        // start as `Unsupported` instead of letting it wait.
        if (version && version->is_string() && version->as_string() == "v3" && session && session->is_string() &&
            session->as_string() == realtime_session_id_) {
          if (pending_->started) {
            pending_->started->send(true);
            pending_->started.reset();
          }
        } else {
          drop_pending(VoiceReason::Unsupported);
          publish(Ended{generation_, VoiceReason::Unsupported});
        }
        co_return;
      }
    }
    if (!client_media_ && !host_ && !pending_) co_return;
    auto event = translate_notification(in_.thread_id, note.method, note.params, generation_, audio_sequence_);
    if (!event) co_return;
    // Read before the event is moved out in the next statement.
    const bool ended = std::holds_alternative<Ended>(*event);
    publish(std::move(*event));
    if (!ended) co_return;
    drop_host();
    drop_pending(VoiceReason::Protocol);
    client_media_ = false;
    // A "closed" has already cleared the flag at the top, so no stop is sent after it.
    if (note.method == "thread/realtime/error" && realtime_started_->load()) {
      // An error ends the realtime session without a "closed": stop what may
      // be left of it, then let the runtime idle again.
      auto stopping = stop_realtime(in_.client, in_.thread_id, in_.clock.get());
      (void)co_await std::move(stopping);
      realtime_started_->store(false);
    }
  }

  rt::Awaitable<void> shut_down() {
    // Taken before the drops below, which clear `pending_` and `host_`.
    const bool possibly_running = pending_ || client_media_ || host_ || realtime_started_->load();
    drop_pending(VoiceReason::InvalidLease);
    drop_host();
    if (possibly_running) {
      auto stopping = stop_realtime(in_.client, in_.thread_id, in_.clock.get());
      (void)co_await std::move(stopping);
    }
    // Published even if no session was running, so listeners always get an end when the task
    // stops.
    publish(Ended{generation_, VoiceReason::Protocol});
  }

  VoiceTaskInputs in_;
  rt::Sender<StartOutcome> done_tx_;
  std::optional<Pending> pending_;
  std::unique_ptr<VoiceHost> host_;
  std::optional<rt::Instant> next_poll_;
  // Hosts' starts are given a pointer to this, so it must stay in place until `run` has waited for
  // it.
  rt::TaskTracker reapers_;
  bool client_media_ = false;
  // Shared with the start task, which sets it. The client start holds its own reference, so the
  // flag outlives an aborted start.
  std::shared_ptr<std::atomic<bool>> realtime_started_ = std::make_shared<std::atomic<bool>>(false);
  // Taken from the last accepted start and put on published events, which tells one session's
  // events from another's.
  std::uint64_t generation_ = 0;
  std::uint64_t audio_sequence_ = 0;
  std::string realtime_session_id_;
};

}  // namespace

// `task` lives in this coroutine's frame until `run` has finished, which keeps the members its
// handlers use valid across their waits.
rt::Awaitable<void> voice_session_task(VoiceTaskInputs in) {
  Task task(std::move(in));
  co_await task.run();
}

}  // namespace tessarin::harness::codex_voice
