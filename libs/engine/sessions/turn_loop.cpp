#include "engine/sessions/turn_loop.hpp"

#include <deque>
#include <unordered_map>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "doc/chat/tool_payloads.hpp"
#include "doc/records/turn_message.hpp"
#include "engine/sessions/agent_env.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/transcript.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::engine::sessions {

namespace {

namespace ev = doc::event;

constexpr std::string_view log_target = "tessarin_engine::sessions";
// Events read ahead of the fold, and events folded between two writes of
// the parts while more keep coming.
constexpr std::size_t event_buffer = 256;
constexpr std::size_t flush_every = 256;

constexpr std::string_view ended_early_note = "The agent stopped before it finished its turn.";

// Handed to the run inside its sink; when the adapter has dropped every
// copy, its run (and the processes it owned) is over.
struct RunHold {
  explicit RunHold(rt::WatchSender<bool> tx) : released(std::move(tx)) {}
  ~RunHold() { released.send(true); }
  rt::WatchSender<bool> released;
};

// Puts the agent's questions into the live turn and registers their waiters.
class TurnQuestions final : public harness::UserInputRequester {
public:
  explicit TurnQuestions(std::weak_ptr<RuntimeShared> shared) : shared_(std::move(shared)) {}

  harness::AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    return ask(std::move(questions), false);
  }
  harness::AnswerReceiver request_approval(std::vector<doc::UserInputQuestion> questions) override {
    return ask(std::move(questions), true);
  }

private:
  harness::AnswerReceiver ask(std::vector<doc::UserInputQuestion> questions, bool approval) {
    auto reply = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    auto shared = shared_.lock();
    if (!shared || shared->closed.load()) return std::move(reply.receiver);
    auto id = harness::new_uuid_string();
    {
      std::lock_guard lock(shared->waiters_mu);
      shared->input_waiters.emplace(id, std::move(reply.sender));
      if (approval) shared->approval_requests.insert(id);
    }
    (void)shared->inject.try_send(ev::InputRequested{std::move(id), std::move(questions)});
    shared->wake.notify_one();
    return std::move(reply.receiver);
  }

  std::weak_ptr<RuntimeShared> shared_;
};

// Reads the agent's stream ahead of the fold, waking the runtime's task for
// each event and at the stream's end; dropping the task drops the stream,
// which stops the agent's run.
// An image the agent reports is copied into the engine's store before the
// chat sees it, so that the part names the stored copy; the events after it
// wait for the copy. A failed copy leaves the part as the agent gave it.
rt::Awaitable<void> take_in_image(doc::event::GeneratedImage& image, const Sessions::ImageIntake& intake,
                                  const std::string& chat_id) {
  auto copy = [intake, reported = image, key = chat_id + "/" + image.id] { return intake(reported, key); };
  auto stored = co_await rt::run_blocking(std::move(copy));
  if (stored) {
    image = std::move(*stored);
    co_return;
  }
  LOG_WARN(log_target, "generated image not taken in", {"chat", chat_id}, {"image", image.id},
           {"error", stored.error().chain_text()});
}

rt::Awaitable<void> pump_events(harness::EventStreamPtr stream, rt::Sender<doc::AgentEvent> out,
                                std::shared_ptr<RuntimeShared> shared, Sessions::ImageIntake intake,
                                std::string chat_id) {
  struct WakeAtEnd {
    RuntimeShared& shared;
    rt::Sender<doc::AgentEvent>& out;
    ~WakeAtEnd() {
      out.reset();
      shared.wake.notify_one();
    }
  } at_end{*shared, out};
  for (;;) {
    auto next = co_await stream->next();
    if (!next) co_return;
    if (auto* image = std::get_if<doc::event::GeneratedImage>(&*next); image && intake)
      co_await take_in_image(*image, intake, chat_id);
    auto sent = co_await out.send(std::move(*next));
    if (!sent) co_return;
    shared->wake.notify_one();
  }
}

// A tool still running or a question still waiting keeps a turn open.
bool has_open_parts(const std::vector<doc::MessagePart>& parts) {
  for (const auto& p : parts) {
    if (const auto* tool = std::get_if<doc::part::Tool>(&p); tool && !tool->resolved) return true;
    if (const auto* input = std::get_if<doc::part::Input>(&p); input && !input->resolved) return true;
  }
  return false;
}

bool has_open_input(const std::vector<doc::MessagePart>& parts) {
  for (const auto& p : parts)
    if (const auto* input = std::get_if<doc::part::Input>(&p); input && !input->resolved) return true;
  return false;
}


// A message the adapter took and that became no turn yet.
struct Forwarded {
  std::string message_id;
  std::string text;
  std::vector<std::string> images;
  std::optional<SessionStart> request;
};

}  // namespace

class TurnTask {
public:
  explicit TurnTask(TurnTaskInput in)
      : sessions_(std::move(in.sessions)), chat_id_(std::move(in.chat_id)), shared_(std::move(in.shared)),
        harness_(std::move(in.harness)), kind_(in.kind), request_(std::move(in.request)), writer_(std::move(in.writer)),
        first_message_id_(std::move(in.message_id)), interrupted_(std::move(in.interrupted)),
        turn_rx_(std::move(in.turn_rx)), inject_rx_(std::move(in.inject_rx)),
        start_marker_(std::move(in.start_marker)), attach_(in.attach), realtime_(std::move(in.realtime)),
        clock_(sessions_->clock()) {
    // Counted as the chat's writer while the task runs.
    writer_.hold();
  }

  rt::Awaitable<void> run();

private:
  struct Turn {
    // The message the turn opened with: its user message, or the reply of
    // a turn the agent started itself.
    std::string opening;
    std::string user_message_id;  // empty for a turn the agent started itself
    bool self_started = false;
    std::vector<std::string> attachments;
    std::string assistant_id;
    doc::TurnMessage folded;
    std::optional<doc::StreamingMessage> message;
    bool dirty = false;
    std::size_t unflushed = 0;
    // The message holds tool payloads in full, for sidecars once finished.
    bool kept_payloads = false;
    rt::Instant last_event{};
    std::optional<Millis> quiet_limit;
    std::optional<rt::Instant> interrupt_deadline;
    bool limit_reached = false;
    std::optional<proto::UtcTime> resets_at;
  };

  enum class Exit { Finished, Stopped, StreamEnded, Idle, Failed };

  rt::Awaitable<void> start_run();
  // The run could not start: the turn ends errored with the reason.
  void fail_start(std::string text);
  rt::Awaitable<Exit> loop();
  // Takes everything handed over and a batch of the agent's events; true
  // when the task should wait for more.
  bool drain();
  rt::Awaitable<void> finish(Exit exit);
  rt::Awaitable<void> wind_down();

  void begin_turn(std::string user_message_id, bool self_started, std::vector<std::string> attachments);
  void begin_message();
  void handle_event(doc::AgentEvent event);
  void take_input(TurnInput input);
  bool forward(const TurnInput& input);
  void interrupt();
  void on_timeout();
  // Ends the open turn as `status`; `note` is added as its error part.
  void end_turn(doc::DoneStatus status, std::optional<std::string> note = std::nullopt, bool keep_resume = false);
  // What follows a turn that ended: the next forwarded message, parking
  // (only after a turn that completed), or the end of the runtime.
  void after_turn();
  void flush();
  // A finished message that kept tool payloads goes to the payload sink.
  void hand_over_payloads();
  void write_resume_marker();
  // Keeps the start's marker for the first turn while it still stands;
  // whether it did.
  bool keep_start_marker();
  // Removes the turn's markers once its reply's end is durable.
  rt::Awaitable<void> clear_resume_marker();
  std::optional<rt::Instant> next_deadline() const;
  std::int64_t now_ms() const { return clock_.wall_ms(); }

  std::shared_ptr<Sessions> sessions_;
  std::string chat_id_;
  std::shared_ptr<RuntimeShared> shared_;
  harness::HarnessPtr harness_;
  doc::HarnessKind kind_;
  SessionStart request_;
  // Shell commands the agent started, by tool call id, until their results.
  std::unordered_map<std::string, std::string> shell_commands_;
  TurnWriter writer_;
  std::string first_message_id_;
  std::optional<InterruptedRun> interrupted_;
  rt::Receiver<TurnInput> turn_rx_;
  rt::Receiver<doc::AgentEvent> inject_rx_;
  std::optional<StartedMarker> start_marker_;
  bool attach_ = false;
  std::shared_ptr<harness::RealtimeSlot> realtime_;
  const rt::Clock& clock_;

  bool parkable_ = false;
  bool steering_ = false;
  bool ends_turns_itself_ = true;
  bool self_turns_only_ = true;
  std::optional<rt::ReadGuard> lease_;
  // A run that winds down by itself takes the runtime's end as its shutdown,
  // not as a stop of the turn.
  rt::CancellationToken run_cancel_ =
      harness_->winds_down_on_shutdown() ? rt::CancellationToken() : shared_->cancel.child();
  rt::CancellationToken run_shutdown_;
  // Stops the running turn of a run that goes on after a stop.
  std::shared_ptr<rt::Notify> run_stop_ =
      harness_->keeps_session_after_stop() ? std::make_shared<rt::Notify>() : nullptr;
  rt::WatchSender<bool> run_released_{false};
  bool run_handed_over_ = false;
  // The credential the agent's MCP server was handed, while the runtime lives.
  std::optional<SessionCredential> credential_;
  rt::Sender<harness::SessionInput> commands_;
  rt::Receiver<doc::AgentEvent> events_;
  rt::JoinHandle<void> pump_;
  bool stream_open_ = false;
  std::optional<Turn> turn_;
  std::optional<rt::Instant> parked_since_;
  std::deque<Forwarded> forwarded_;
  std::deque<TurnInput> undelivered_;
  std::optional<std::string> provider_session_id_;
  // The agent session named by the resume marker this runtime last wrote.
  std::optional<std::optional<std::string>> marker_resume_;
  bool interrupted_run_ = false;  // the run's token is spent
  bool done_ = false;             // the runtime takes no further turn
  bool clear_marker_ = false;     // a turn ended: its markers go once durable
};

rt::Awaitable<void> run_session_turn(TurnTaskInput input) {
  TurnTask task(std::move(input));
  co_await task.run();
}

rt::Awaitable<void> TurnTask::run() {
  steering_ = harness_->supports_steering();
  parkable_ = steering_ && harness_->parkable_after_turn();
  ends_turns_itself_ = harness_->ends_turns_itself();
  self_turns_only_ = harness_->quiet_close_self_turns_only();

  if (attach_) {
    // Parked from the start: no turn until a message comes.
    parked_since_ = clock_.now();
  } else {
    begin_turn(first_message_id_, false, request_.attachments);
    sessions_->call_turn_hook(chat_id_, request_.cwd);
  }
  co_await start_run();
  Exit exit = Exit::Failed;
  if (stream_open_) exit = co_await loop();
  co_await finish(exit);
  // A run that never started leaves no voice side: nobody waits for one.
  if (realtime_ && !realtime_->ready.get()) realtime_->ready.send(true);
}

void TurnTask::fail_start(std::string text) {
  LOG_WARN(log_target, "agent run failed to start", {"chat", chat_id_}, {"error", text});
  if (!turn_) {
    // A turnless start has no turn to end errored.
    done_ = true;
    return;
  }
  ev::Error error{std::move(text)};
  sessions_->append_journal(chat_id_, error);
  sessions_->append_journal(chat_id_, ev::Done{doc::DoneStatus::Errored, std::nullopt, std::nullopt, std::nullopt});
  turn_->folded.apply_event(error);
  turn_->dirty = true;
  end_turn(doc::DoneStatus::Errored);
}

rt::Awaitable<void> TurnTask::start_run() {
  // An update of the agent's program waits for the runs that use it, and a
  // run waits for an update under way.
  auto ready = sessions_->harnesses()->get_when_ready(kind_);
  auto lease = co_await rt::with_cancel(shared_->cancel, std::move(ready));
  if (!lease) co_return;
  lease_.emplace(std::move(*lease));

  auto run_request = request_;
  // A chat that changed provider carries its conversation to the new one.
  std::optional<std::string> carried;
  if (!attach_ && !shared_->context_delivered.load())
    carried = writer_.carried_context(kind_, request_.prompt, request_.resume.has_value());
  if (carried) shared_->context_delivered.store(true);
  run_request.prompt = agent_prompt(carried ? *carried : request_.prompt, kind_);
  run_request.env = without_engine_secrets(std::move(run_request.env));
  if (const auto& home = sessions_->opts_.codex_home; home && kind_ == doc::HarnessKind::Codex)
    run_request.env["CODEX_HOME"] = home->string();
  if (const auto& mcp = sessions_->opts_.mcp; mcp && sessions_->opts_.agent_credentials) {
    // The session's own credential, bound to the chat and its sandbox,
    // never the window's token; it lives as long as this runtime.
    auto issuing = [credentials = sessions_->opts_.agent_credentials, dir = mcp->credentials_dir,
                    caller = dispatch::AgentCaller{chat_id_, request_.sandbox}] {
      return SessionCredential::issue(*credentials, dir, caller);
    };
    auto issued = co_await rt::run_blocking(std::move(issuing));
    if (issued) {
      credential_.emplace(std::move(*issued));
      run_request.mcp_server = mcp_server_for(*mcp, credential_->file(), chat_id_, sessions_->device_id());
      if (const auto& extra = sessions_->opts_.bridge_env)
        for (auto& [name, value] : extra->of(chat_id_)) run_request.mcp_server->env[name] = std::move(value);
    } else {
      LOG_WARN(log_target, "the agent runs without the engine's MCP server", {"chat", chat_id_},
               {"error", issued.error().chain_text()});
    }
  }
  if (const auto& gate = sessions_->opts_.run_gate) {
    auto prepared = co_await gate->prepare(kind_, run_request);
    if (!prepared) {
      fail_start(prepared.error().message());
      co_return;
    }
  }

  auto commands = rt::channel<harness::SessionInput>(harness::session_input_capacity);
  commands_ = std::move(commands.sender);
  harness::EventSink sink;
  sink.input = std::make_shared<TurnQuestions>(shared_);
  sink.commands = std::move(commands.receiver);
  sink.cancel = run_cancel_;
  sink.stop = run_stop_;
  sink.shutdown = run_shutdown_;
  sink.turn_state = std::make_shared<RunHold>(run_released_);
  sink.realtime = realtime_;
  run_handed_over_ = true;

  auto op = attach_ ? harness_->run_idle(std::move(run_request), std::move(sink))
                    : harness_->run(std::move(run_request), std::move(sink));
  auto started = co_await rt::with_cancel(shared_->cancel, std::move(op));
  if (!started) co_return;  // stopped while the agent started
  if (!*started) {
    fail_start(harness::scrub_tokens(started->error().text()));
    co_return;
  }
  auto buffer = rt::channel<doc::AgentEvent>(event_buffer);
  events_ = std::move(buffer.receiver);
  auto pump = pump_events(std::move(**started), std::move(buffer.sender), shared_, sessions_->image_intake(), chat_id_);
  pump_ = rt::spawn(sessions_->executor(), std::move(pump));
  stream_open_ = true;
}

std::optional<rt::Instant> TurnTask::next_deadline() const {
  std::optional<rt::Instant> at;
  auto earliest = [&](rt::Instant t) {
    if (!at || t < *at) at = t;
  };
  if (turn_) {
    if (turn_->interrupt_deadline) earliest(*turn_->interrupt_deadline);
    else if (turn_->quiet_limit) earliest(turn_->last_event + *turn_->quiet_limit);
  } else if (parked_since_) {
    if (auto idle = sessions_->timings().idle_limit()) earliest(*parked_since_ + *idle);
  }
  return at;
}

bool TurnTask::drain() {
  if (shared_->interrupt.exchange(false)) interrupt();
  while (!undelivered_.empty() && forward(undelivered_.front())) undelivered_.pop_front();
  while (!done_) {
    auto input = turn_rx_.try_recv();
    if (!input) break;
    take_input(std::move(*input));
  }
  while (!done_) {
    auto event = inject_rx_.try_recv();
    if (!event) break;
    handle_event(std::move(*event));
  }
  std::size_t handled = 0;
  while (!done_ && handled < flush_every) {
    auto event = events_.try_recv();
    if (!event) {
      if (events_.is_closed()) stream_open_ = false;
      break;
    }
    handle_event(std::move(*event));
    ++handled;
  }
  if (handled == flush_every) {
    // More may be queued: write what has gathered, then read on.
    if (turn_ && turn_->unflushed >= flush_every) flush();
    return false;
  }
  if (done_ || !stream_open_ || shared_->stop.get()) return false;
  flush();
  return true;
}

rt::Awaitable<TurnTask::Exit> TurnTask::loop() {
  // The loop only awaits: its work is in drain(), which GCC 12 compiles as
  // plain code (loop-scoped objects of a coroutine body were destroyed twice).
  for (;;) {
    if (shared_->stop.get()) co_return Exit::Stopped;
    if (done_) co_return Exit::Finished;
    if (!stream_open_) co_return Exit::StreamEnded;
    if (!drain()) continue;
    if (clear_marker_) {
      co_await clear_resume_marker();
      continue;
    }
    const auto deadline = next_deadline();
    auto woken = shared_->wake.notified();
    if (!deadline) {
      co_await std::move(woken);
      continue;
    }
    const auto left = std::max(rt::Duration::zero(), *deadline - clock_.now());
    auto timed = rt::with_timeout(clock_, left, std::move(woken));
    auto waited = co_await std::move(timed);
    if (!waited) on_timeout();
  }
}

void TurnTask::begin_turn(std::string user_message_id, bool self_started, std::vector<std::string> attachments) {
  Turn turn;
  turn.user_message_id = std::move(user_message_id);
  turn.self_started = self_started;
  turn.attachments = std::move(attachments);
  turn.last_event = clock_.now();
  if (steering_ && (!self_turns_only_ || self_started))
    turn.quiet_limit = sessions_->timings().quiet_limit(ends_turns_itself_, self_started);
  turn_ = std::move(turn);
  parked_since_.reset();
  clear_marker_ = false;  // the marker now stands for this turn
  // Written before the reply begins: a reply left streaming by a crash
  // always has its marker.
  if (!keep_start_marker()) write_resume_marker();
  begin_message();
  turn_->opening = turn_->user_message_id.empty() ? turn_->assistant_id : turn_->user_message_id;
  sessions_->open_turn(chat_id_, turn_->opening);
  shared_->busy.fetch_add(1);
  shared_->interrupt_ready.store(parkable_ && !interrupted_run_);
}

void TurnTask::begin_message() {
  turn_->assistant_id = harness::new_uuid_string();
  turn_->folded = {};
  turn_->dirty = false;
  turn_->unflushed = 0;
  turn_->kept_payloads = false;
  auto began = writer_.begin_message(turn_->assistant_id, sessions_->device_id(), now_ms());
  if (!began) {
    LOG_WARN(log_target, "the agent's message could not be started", {"chat", chat_id_},
             {"error", began.error().chain_text()});
    turn_->message.reset();
    return;
  }
  turn_->message = std::move(*began);
}

void TurnTask::write_resume_marker() {
  auto request = request_;
  if (provider_session_id_) request.resume = provider_session_id_;
  // A turn the agent started by itself has no message to run again.
  ResumeMarker marker{chat_id_, turn_->self_started ? std::string() : turn_->user_message_id, kind_, now_ms(),
                      to_session_start(std::move(request))};
  // In place for any reader before the reply begins; the reply does not
  // wait for the disk (two flushes, a few milliseconds on a busy disk):
  // only a power cut in that moment can lose the marker.
  auto placed = sessions::place_resume_marker(sessions_->journal_dir(), marker);
  if (!placed) {
    marker_resume_.reset();
    return;
  }
  marker_resume_ = marker.request.resume;
  rt::post_blocking(sessions_->executor(), [file = std::move(*placed), chat = chat_id_]() mutable {
    sessions::flush_resume_marker(file, chat);
  });
}

bool TurnTask::keep_start_marker() {
  auto started = std::exchange(start_marker_, std::nullopt);
  if (!started || !started->file || turn_->self_started || turn_->user_message_id != first_message_id_) return false;
  // A run that resumes an agent session the start had not chosen yet names
  // it in a marker of its own.
  if (started->resume != request_.resume) return false;
  // Replaced or removed meanwhile (another runtime's end takes its marker).
  if (!started->file->stands_at(marker_path(sessions_->journal_dir(), chat_id_, resume_ending))) return false;
  marker_resume_ = started->resume;
  rt::post_blocking(sessions_->executor(), [file = std::move(started->file), chat = chat_id_] {
    sessions::flush_resume_marker(*file, chat);
  });
  return true;
}

rt::Awaitable<void> TurnTask::clear_resume_marker() {
  clear_marker_ = false;
  auto durable = co_await writer_.durable();
  // A turn begun meanwhile has written its own marker.
  if (!durable || turn_) co_return;
  remove_marker_aside(sessions_->executor(), sessions_->journal_dir(), chat_id_, resume_ending);
  remove_marker_aside(sessions_->executor(), sessions_->journal_dir(), chat_id_, stopped_ending);
  marker_resume_.reset();
}

void TurnTask::flush() {
  if (!turn_ || !turn_->dirty || !turn_->message) return;
  if (auto r = doc::write_message_parts(*turn_->message, turn_->folded); !r)
    LOG_WARN(log_target, "writing the agent's message failed", {"chat", chat_id_}, {"error", r.error().chain_text()});
  turn_->dirty = false;
  turn_->unflushed = 0;
}

void TurnTask::hand_over_payloads() {
  if (!turn_->kept_payloads) return;
  turn_->kept_payloads = false;
  if (auto sink = sessions_->tool_payload_sink()) writer_.reply_finished(*sink, turn_->assistant_id);
}

void TurnTask::handle_event(doc::AgentEvent event) {
  if (!turn_) {
    sessions_->append_journal(chat_id_, event);
    if (std::holds_alternative<ev::Done>(event)) return;  // nothing is open to end
    if (const auto* started = std::get_if<ev::SessionStarted>(&event)) {
      // A turnless start's session is open: it stays parked.
      provider_session_id_ = started->session_id;
      sessions_->record_provider_session(chat_id_, ProviderSession{started->session_id, started->cwd, started->harness});
      return;
    }
    // The agent went on by itself while parked.
    begin_turn({}, true, {});
    sessions_->set_status(chat_id_, SessionStatus::Working, true);
  } else {
    sessions_->append_journal(chat_id_, event);
  }
  turn_->last_event = clock_.now();

  if (const auto* call = std::get_if<ev::ToolCall>(&event)) {
    if (const auto* exec = std::get_if<doc::tool::Exec>(&call->call)) shell_commands_[call->id] = exec->command;
  } else if (const auto* result = std::get_if<ev::ToolResult>(&event)) {
    if (auto it = shell_commands_.find(result->id); it != shell_commands_.end()) {
      sessions_->observe_command(chat_id_, request_.cwd, it->second,
                                 result->output ? std::optional<std::string_view>(*result->output) : std::nullopt);
      shell_commands_.erase(it);
    }
  }
  if (const auto* started = std::get_if<ev::SessionStarted>(&event)) {
    provider_session_id_ = started->session_id;
    sessions_->record_provider_session(chat_id_, ProviderSession{started->session_id, started->cwd, started->harness});
    // An agent that resumed the session the marker already names changes
    // nothing in it: writing it again would only cost the turn two syncs.
    if (marker_resume_ != std::optional<std::optional<std::string>>(provider_session_id_)) write_resume_marker();
  } else if (std::holds_alternative<ev::Steered>(event)) {
    // The steered message splits the reply: what came before it is one
    // message, what follows another.
    flush();
    if (turn_->message) {
      auto finished = writer_.finish_message(std::move(*turn_->message), turn_->folded.parts,
                                                 doc::MessageStatus::Complete, clock_);
      if (!finished)
        LOG_WARN(log_target, "finishing the agent's message failed", {"chat", chat_id_},
                 {"error", finished.error().chain_text()});
      else
        hand_over_payloads();
    }
    if (!forwarded_.empty()) {
      turn_->user_message_id = forwarded_.front().message_id;
      forwarded_.pop_front();
      write_resume_marker();
    }
    begin_message();
    return;
  } else if (const auto* limit = std::get_if<ev::LimitReached>(&event)) {
    turn_->limit_reached = true;
    turn_->resets_at = limit->resets_at;
  } else if (const auto* usage = std::get_if<ev::ContextUsage>(&event)) {
    if (auto r = writer_.write_context_usage(usage->tokens, usage->window); !r)
      LOG_WARN(log_target, "writing the context usage failed", {"chat", chat_id_}, {"error", r.error().chain_text()});
  } else if (const auto* done = std::get_if<ev::Done>(&event)) {
    if (done->session_id && !done->session_id->empty()) provider_session_id_ = done->session_id;
    turn_->folded.apply_event(event);
    turn_->dirty = true;
    // A run that goes on after a stop keeps its session past the turn it
    // was asked to stop.
    const bool stopped_and_kept =
        run_stop_ && turn_->interrupt_deadline && done->status == doc::DoneStatus::Interrupted;
    end_turn(done->status);
    if (done->status != doc::DoneStatus::Completed && !stopped_and_kept) done_ = true;
    // What it took during the turn went with the stop, as a Stop's leftovers do.
    if (stopped_and_kept) forwarded_.clear();
    after_turn();
    return;
  }

  turn_->folded.apply_event(event);
  turn_->dirty = true;
  ++turn_->unflushed;
  if (const auto* result = std::get_if<ev::ToolResult>(&event); result && sessions_->tool_payload_sink())
    turn_->kept_payloads = doc::keep_tool_payloads(turn_->folded.parts, *result) || turn_->kept_payloads;
  if (std::holds_alternative<ev::InputRequested>(event)) {
    flush();
    sessions_->set_status(chat_id_, SessionStatus::AwaitingInput, false);
  } else if (std::holds_alternative<ev::InputResolved>(event)) {
    flush();
    if (!has_open_input(turn_->folded.parts)) sessions_->set_status(chat_id_, SessionStatus::Working, false);
  }
}

bool TurnTask::forward(const TurnInput& input) {
  if (!commands_.is_closed()) {
    auto sent = commands_.try_send(
        harness::SessionInput{input.prompt, input.images, std::nullopt, input.request, input.attached_by});
    if (sent == rt::TrySend::full) return false;
    if (sent == rt::TrySend::sent) {
      auto pending = shared_->take_pending(input.message_id);
      if (input.request) {
        request_ = *input.request;
        if (credential_) credential_->set_sandbox(request_.sandbox);
      }
      if (!turn_) {
        begin_turn(input.message_id, false, input.images);
      } else {
        forwarded_.push_back(Forwarded{input.message_id, pending ? pending->text : input.prompt, input.images,
                                       pending ? pending->request : input.request});
      }
      return true;
    }
  }
  // The agent takes no further input: the message stays pending, to be
  // started as a turn of its own once this runtime has ended.
  if (!turn_) done_ = true;
  return true;
}

void TurnTask::take_input(TurnInput input) {
  if (!undelivered_.empty() || !forward(input)) undelivered_.push_back(std::move(input));
}

void TurnTask::interrupt() {
  if (!turn_ || turn_->interrupt_deadline) return;
  shared_->interrupt_ready.store(false);
  const auto& timings = sessions_->timings();
  turn_->interrupt_deadline =
      clock_.now() + (run_stop_ ? timings.kept_session_interrupt_grace : timings.interrupt_grace);
  if (run_stop_) {
    run_stop_->notify_one();
  } else {
    interrupted_run_ = true;
    run_cancel_.cancel();
  }
  LOG_INFO(log_target, "the running turn was asked to stop", {"chat", chat_id_});
}

void TurnTask::on_timeout() {
  const auto now = clock_.now();
  if (!turn_) {
    // A realtime conversation on the session keeps it: idle from its end on.
    if (parked_since_ && realtime_ && realtime_->realtime_running.load()) {
      parked_since_ = now;
      return;
    }
    if (parked_since_) done_ = true;  // idle too long
    return;
  }
  if (turn_->interrupt_deadline) {
    if (now < *turn_->interrupt_deadline) return;
    // The agent did not end its turn: dropping its stream ends its run.
    pump_.abort();
    ev::Done done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, std::nullopt};
    sessions_->append_journal(chat_id_, done);
    end_turn(doc::DoneStatus::Interrupted);
    done_ = true;
    return;
  }
  if (!turn_->quiet_limit || now < turn_->last_event + *turn_->quiet_limit) return;
  if (has_open_parts(turn_->folded.parts)) {
    turn_->last_event = now;  // look again after another quiet period
    return;
  }
  LOG_INFO(log_target, "closing a quiet turn", {"chat", chat_id_});
  sessions_->append_journal(chat_id_, ev::Done{doc::DoneStatus::Completed, std::nullopt, std::nullopt, std::nullopt});
  end_turn(doc::DoneStatus::Completed);
  after_turn();
}

void TurnTask::end_turn(doc::DoneStatus status, std::optional<std::string> note, bool keep_resume) {
  if (!turn_) return;
  if (note) {
    turn_->folded.parts.push_back(doc::part::Error{"e-end", *note});
    turn_->dirty = true;
  }
  if (turn_->message) {
    auto word = status == doc::DoneStatus::Interrupted ? doc::MessageStatus::Aborted : doc::MessageStatus::Complete;
    auto finished = writer_.finish_message(std::move(*turn_->message), turn_->folded.parts, word, clock_);
    if (!finished)
      LOG_WARN(log_target, "finishing the agent's message failed", {"chat", chat_id_},
               {"error", finished.error().chain_text()});
    else
      hand_over_payloads();
  }
  shared_->busy.fetch_sub(1);
  shared_->interrupt_ready.store(false);
  if (turn_->limit_reached && !turn_->self_started) {
    std::uint32_t resumes = 0;
    if (interrupted_ && interrupted_->message_id == turn_->user_message_id) resumes = interrupted_->limit_resumes;
    sessions_->record_limit_stop(chat_id_, turn_->user_message_id, kind_, turn_->resets_at, turn_->attachments,
                                 resumes);
  }
  switch (status) {
    case doc::DoneStatus::Completed:
      sessions_->set_status(chat_id_, SessionStatus::Idle, false, turn_->assistant_id, TurnOutcomeStatus::Completed);
      break;
    case doc::DoneStatus::Interrupted:
      sessions_->set_status(chat_id_, SessionStatus::Idle, false, std::nullopt, TurnOutcomeStatus::Interrupted);
      break;
    case doc::DoneStatus::Errored:
      sessions_->set_status(chat_id_, SessionStatus::Errored, false, std::nullopt, TurnOutcomeStatus::Errored);
      break;
  }
  sessions_->record_last_message(chat_id_, last_text(turn_->folded.parts));
  sessions_->close_turn(chat_id_, turn_->opening);
  // The marker goes once the reply's end is durable (clear_resume_marker).
  clear_marker_ = !keep_resume;
  turn_.reset();
}

void TurnTask::after_turn() {
  if (done_ || !parkable_ || interrupted_run_ || shared_->closed.load()) {
    done_ = true;
    return;
  }
  if (!forwarded_.empty()) {
    auto next = std::move(forwarded_.front());
    forwarded_.pop_front();
    begin_turn(next.message_id, false, next.images);
    sessions_->set_status(chat_id_, SessionStatus::Working, true);
    return;
  }
  parked_since_ = clock_.now();
}

// A run that winds down by itself is told that its session ends and gets as
// long as a shutdown waits for it to end its stream (its agent asked to stop
// first, then made to); what it still sends belongs to no turn.
rt::Awaitable<void> TurnTask::wind_down() {
  run_shutdown_.cancel();
  commands_.reset();  // no further input: an idle agent may exit by itself
  const auto deadline = clock_.now() + sessions_->timings().shutdown_wait;
  for (;;) {
    while (events_.try_recv()) {
    }
    if (events_.is_closed() || clock_.now() >= deadline) co_return;
    auto woken = shared_->wake.notified();
    auto timed = rt::with_timeout(clock_, deadline - clock_.now(), std::move(woken));
    (void)co_await std::move(timed);
  }
}

rt::Awaitable<void> TurnTask::finish(Exit exit) {
  const bool stopped = exit == Exit::Stopped || shared_->stop.get();
  if (turn_) {
    if (stopped && sessions_->shutting_down() && sessions_->resume_after_shutdown(chat_id_, shared_->runtime_id)) {
      // Cut by the engine's shutdown: the next engine resumes the run.
      std::string note(shutdown_note);
      sessions_->append_journal(chat_id_, ev::Done{doc::DoneStatus::Interrupted, std::nullopt, note, std::nullopt});
      end_turn(doc::DoneStatus::Interrupted, note, true);
      write_shutdown_marker(sessions_->journal_dir(), chat_id_, now_ms());
    } else if (stopped || turn_->interrupt_deadline) {
      sessions_->append_journal(chat_id_, ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, std::nullopt});
      end_turn(doc::DoneStatus::Interrupted);
    } else {
      std::string note(ended_early_note);
      sessions_->append_journal(chat_id_, ev::Done{doc::DoneStatus::Errored, std::nullopt, note, std::nullopt});
      end_turn(doc::DoneStatus::Errored, note);
    }
  }

  // The agent is told first: ending its session may take it a while.
  if (pump_ && harness_->winds_down_on_shutdown()) co_await wind_down();
  if (clear_marker_) co_await clear_resume_marker();

  // The runtime takes nothing more; what it never took is handed on below.
  auto leftovers = shared_->close();
  turn_rx_.close();
  if (pump_) {
    pump_.abort();
    (void)co_await pump_.join();
  }
  events_ = {};
  commands_.reset();
  shared_->drop_waiters();
  // The adapter lets go of the run's handles once its run and its
  // processes are gone; only then may another runtime of the chat start.
  if (run_handed_over_) co_await until_set(run_released_.subscribe());
  lease_.reset();
  writer_.release();
  // The session is over: its credential stops working now, and its file
  // goes on the blocking pool.
  if (credential_) {
    credential_->revoke();
    auto dropped = std::make_shared<SessionCredential>(std::move(*credential_));
    credential_.reset();
    // Named, not a temporary: GCC 12 destroys a temporary function object
    // of an awaited call twice.
    auto drop = [dropped = std::move(dropped)]() mutable { dropped.reset(); };
    (void)co_await rt::run_blocking(std::move(drop));
  }
  sessions_->remove_runtime(chat_id_, shared_->runtime_id);
  shared_->ended.send(true);

  if (stopped || sessions_->shutting_down()) co_return;
  for (auto& f : forwarded_)
    sessions_->redispatch(chat_id_, kind_, PendingInput{f.text, f.message_id, f.request, false, true});
  for (auto& p : leftovers) sessions_->redispatch(chat_id_, kind_, std::move(p));
}

}  // namespace tessarin::engine::sessions
