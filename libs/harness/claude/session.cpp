/*
 * Drives one chat over a running claude process: its output lines become events for the receiver,
 * while input, stop and shutdown become lines on its standard input. Session::run waits for one
 * source at a time; the handlers queue events in outbox_, which is sent before the next wait.
 * closing_ ends the loop, and closing_sequence then sends a last done where one is due and stops
 * the child. When a turn counts as ended is decided jointly through held_done_, stop_id_,
 * stopped_at_, steer_queue_ and tracked_, so a change to one of them has to be checked against the
 * others.
 */
#include "harness/claude/session.hpp"

#include <deque>
#include <map>
#include <set>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/attachment_files.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/claude/control.hpp"
#include "harness/claude/paths.hpp"
#include "harness/claude/user_content.hpp"
#include "harness/lines/line_items.hpp"
#include "harness/masking/redact.hpp"
#include "harness/process/wait_sources.hpp"

namespace tessarin::harness::claude {

namespace {

namespace ev = doc::event;
using std::chrono::seconds;

constexpr std::string_view log_target = "tessarin_harness::claude";
constexpr std::size_t line_buffer = 32;



// How far a message has come: Sent when written, then Queued or Started as the CLI reports it.
// Terminal reports remove the entry, so they need no state.
enum class Tracked { Sent, Queued, Started };

bool is_terminal(std::string_view state) {
  return state == "completed" || state == "cancelled" || state == "canceled" || state == "failed";
}

// Recognises a failed resume by the CLI's wording. on_output_end looks for the same words in the
// error output, so both must change together.
bool holds_no_conversation(const std::vector<json::Value>& errors) {
  for (const auto& e : errors)
    if (e.is_string() && e.as_string().find("No conversation found") != std::string::npos) return true;
  return false;
}

class Session {
public:
  explicit Session(SessionHandOver h)
      : launch_(std::move(h.launch)), normalizer_(std::move(h.normalizer)), start_(std::move(h.start)),
        config_(std::move(h.config)), executable_(std::move(h.executable)), env_(std::move(h.env)),
        credentials_(std::move(h.credentials)), timings_(h.timings), title_(h.title), events_(std::move(h.events)),
        dropped_(std::move(h.stream_dropped)), sink_(std::move(h.sink)), clock_(h.clock), managed_(std::move(h.managed)),
        executables_(std::move(h.executables)) {
    // This uuid is tracked but not put in steer_queue_, so a start report for it gives no Steered
    // event.
    tracked_.emplace(std::move(h.first_uuid), Tracked::Sent);
    // Only a resumed session can fail to be restored, so only then is the fresh relaunch
    // available.
    fallback_armed_ = start_.resume.has_value();
    last_activity_ = clock_.now();
  }

  rt::Awaitable<void> run();

private:
  // ---- the main loop's plain work ----
  void start_reader();
  void on_line(std::string line);
  void on_frame(ClaudeFrame frame);
  void dispatch(std::vector<AgentEvent> events);
  void send_done(ev::Done done);
  void steer_to(const std::string& uuid);
  bool update_tracked(const std::string& uuid, std::string_view state);
  bool steer_pending() const;
  std::optional<rt::Duration> quiet_duration() const;
  std::optional<rt::Instant> next_deadline() const;
  void on_deadline();
  void on_stop();
  rt::Awaitable<void> on_shutdown();
  void emit(AgentEvent event) { outbox_.push_back(std::move(event)); }
  // Only sets the mark; run() still sends the queued events before it leaves the loop.
  void close() { closing_ = true; }

  // ---- the waits ----
  enum class Woken { Handled, OutputEnded, Input, Shutdown, Dropped };
  Woken take_woken(std::size_t which);
  void arm_sources();

  rt::Awaitable<bool> flush_outbox();
  rt::Awaitable<void> take_input();
  rt::Awaitable<void> on_output_end();
  rt::Awaitable<void> relaunch();
  rt::Awaitable<void> closing_sequence();
  rt::Awaitable<void> stop_child(std::vector<process::ProcessIdentity> extra);
  bool child_exited();

  ClaudeLaunch launch_;
  ClaudeNormalizer normalizer_;
  // Stays as handed over and is the base of a relaunch, while config_ follows the replacements
  // that come with later input.
  SessionStart start_;
  SessionStart config_;
  std::filesystem::path executable_;
  env::Environment env_;
  std::filesystem::path credentials_;
  SessionTimings timings_;
  bool title_;
  rt::Sender<AgentEvent> events_;
  rt::CancellationToken dropped_;
  EventSink sink_;
  const rt::Clock& clock_;
  ManagedPaths managed_;
  executable::ExecutableCachePtr executables_;
  rt::Executor executor_;

  rt::Receiver<LineItem> lines_;
  rt::JoinHandle<void> reader_;
  // Lets the plain functions report events without awaiting the receiver.
  std::deque<AgentEvent> outbox_;

  // Starts true because the session begins with a message already on its way. If the loop ends
  // while this is set, closing_sequence reports an error.
  bool turn_active_ = true;
  bool inputs_open_ = true;
  // Not cleared again: a cancelled token stays ready, and its gate would wake the loop on every
  // pass.
  bool stop_taken_ = false;
  bool fallback_armed_ = false;
  bool relaunch_requested_ = false;
  // Separates a new turn's result from the late result of a stopped one.
  bool output_since_stop_ = false;
  bool closing_ = false;
  bool output_ended_ = false;
  bool shutting_down_ = false;
  bool final_done_sent_ = false;
  // Descendants listed when the shutdown began; once their parent has exited they may no longer be
  // found below the child.
  std::vector<process::ProcessIdentity> extra_pids_;
  std::optional<rt::JoinHandle<void>> escalation_;
  // Calls without a result yet. While there are some, take_input sends messages with priority
  // "next" instead of "now".
  std::set<std::string, std::less<>> open_tools_;
  // Later messages in sending order, until the CLI is seen to have taken them up.
  std::deque<std::string> steer_queue_;
  std::map<std::string, Tracked, std::less<>> tracked_;
  bool lifecycle_seen_ = false;
  // A done kept back while a later message still waits, so the turn does not look finished when
  // the CLI is about to go on.
  std::optional<ev::Done> held_done_;
  std::uint64_t stop_counter_ = 0;
  // Set from the interrupt until a done, real or made up by on_deadline, answers it.
  std::optional<std::string> stop_id_;
  std::optional<rt::Instant> stop_deadline_;
  // The done that was held when the stop came, kept in reserve in case no other arrives.
  std::optional<ev::Done> stop_held_;
  std::optional<rt::Instant> stopped_at_;
  rt::Instant last_activity_;
  ControlState control_;
  std::optional<SessionInput> next_input_;

  Never never_;
  rt::Select select_;
  // The gates and sources are built on members declared above, so the order of declaration
  // matters. lines_ gets a new receiver in start_reader while its gate stays.
  Gated<rt::Receiver<LineItem>> lines_gate_{lines_, true, never_};
  Gated<rt::Receiver<SessionInput>> inputs_gate_{sink_.commands, true, never_};
  TokenSource stop_source_{sink_.cancel};
  Gated<TokenSource> stop_gate_{stop_source_, true, never_};
  DeadlineSource deadline_{clock_, std::nullopt, never_};
  TokenSource shutdown_source_{sink_.shutdown};
  Gated<TokenSource> shutdown_gate_{shutdown_source_, true, never_};
  TokenSource dropped_source_{dropped_};
};

// Also runs after a relaunch: the new receiver replaces the old one, and lines still queued from
// the former child go with it.
void Session::start_reader() {
  auto channel = rt::channel<LineItem>(line_buffer);
  lines_ = std::move(channel.receiver);
  reader_ = rt::spawn(executor_, read_lines(std::move(launch_.stdout_lines), std::move(channel.sender)));
}

bool Session::steer_pending() const {
  // Until the first lifecycle report the queue is the only measure. After it tracked_ decides:
  // with a Started and b Sent, b is still pending.
  if (!lifecycle_seen_) return !steer_queue_.empty();
  for (const auto& [uuid, state] : tracked_)
    if (state != Tracked::Started) return true;
  return false;
}

// How long the output must be silent before a held done is released. A Queued message is known to
// the CLI and expected to run, so there is no limit then; without lifecycle reports the wait is
// short.
std::optional<rt::Duration> Session::quiet_duration() const {
  if (!lifecycle_seen_) return seconds(5);
  for (const auto& [uuid, state] : tracked_)
    if (state == Tracked::Queued) return std::nullopt;
  return seconds(30);
}

// Has to cover each deadline that on_deadline handles, or that one would pass unnoticed until
// another source wakes the loop.
std::optional<rt::Instant> Session::next_deadline() const {
  std::optional<rt::Instant> at;
  auto earliest = [&](std::optional<rt::Instant> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  earliest(stop_deadline_);
  if (held_done_)
    if (auto quiet = quiet_duration()) earliest(last_activity_ + *quiet);
  earliest(control_.next_deadline());
  return at;
}

// Messages ahead of this one count as taken up too: for the queue [a, b, c], b gives two Steered
// events and leaves [c]. The uuid may refer into the queue itself, as on_deadline passes its
// front, so it must not be read once the pops begin.
void Session::steer_to(const std::string& uuid) {
  auto it = std::find(steer_queue_.begin(), steer_queue_.end(), uuid);
  if (it == steer_queue_.end()) return;
  const auto count = static_cast<std::size_t>(it - steer_queue_.begin()) + 1;
  for (std::size_t i = 0; i < count; ++i) {
    steer_queue_.pop_front();
    auto [ended, next] = rotate_uuid(normalizer_.message_id);
    emit(ev::Steered{std::move(ended), std::move(next)});
  }
}

// Records a lifecycle report; whether it says the message started.
bool Session::update_tracked(const std::string& uuid, std::string_view state) {
  // Set even for an unknown uuid, since any report shows that this CLI sends them.
  lifecycle_seen_ = true;
  if (is_terminal(state)) {
    tracked_.erase(uuid);
    return false;
  }
  if (state == "started") {
    tracked_[uuid] = Tracked::Started;
    return true;
  }
  // A late "queued" must not take a started message back, and unknown messages are not added.
  if (state == "queued")
    if (auto it = tracked_.find(uuid); it != tracked_.end() && it->second != Tracked::Started)
      it->second = Tracked::Queued;
  return false;
}

void Session::send_done(ev::Done done) {
  held_done_.reset();
  stop_deadline_.reset();
  // This done answers the stop. The time is noted so that on_frame can recognise a second result
  // of the same turn.
  if (stop_id_) {
    stop_id_.reset();
    stop_held_.reset();
    stopped_at_ = clock_.now();
    output_since_stop_ = false;
  }
  emit(std::move(done));
  turn_active_ = false;
  if (shutting_down_) {
    final_done_sent_ = true;
    close();
  }
}

void Session::dispatch(std::vector<AgentEvent> events) {
  for (auto& event : events) {
    if (const auto* call = std::get_if<ev::ToolCall>(&event)) {
      open_tools_.insert(call->id);
    } else if (const auto* result = std::get_if<ev::ToolResult>(&event)) {
      open_tools_.erase(result->id);
    }
    // Such output shows that the CLI has gone on after the stop, so its next result is a real one.
    // Empty deltas prove nothing.
    if (stopped_at_) {
      if (std::holds_alternative<ev::ToolCall>(event) || std::holds_alternative<ev::ToolResult>(event) ||
          std::holds_alternative<ev::InputRequested>(event) || std::holds_alternative<ev::Subagent>(event))
        output_since_stop_ = true;
      if (const auto* t = std::get_if<ev::TextDelta>(&event); t && !t->text.empty()) output_since_stop_ = true;
      if (const auto* r = std::get_if<ev::ReasoningDelta>(&event); r && !r->text.empty()) output_since_stop_ = true;
    }
    auto* done = std::get_if<ev::Done>(&event);
    if (!done) {
      emit(std::move(event));
      continue;
    }
    // The turn is over, so calls whose result did not come no longer count as open.
    open_tools_.clear();
    // A stop or shutdown wants its done at once. Otherwise a waiting message holds it back until
    // that message starts, which discards it, or until waiting no longer makes sense, which
    // releases it.
    if (shutting_down_ || stop_id_ || !steer_pending()) {
      send_done(std::move(*done));
      // The first done of a shutdown is the session's last event.
      if (shutting_down_) return;
    } else {
      held_done_ = std::move(*done);
    }
  }
}

// The order of the tests matters: a failed resume, control traffic and late results are taken out
// before the normalizer sees the frame.
void Session::on_frame(ClaudeFrame frame) {
  if (auto* result = std::get_if<ResultFrame>(&frame);
      result && fallback_armed_ && !shutting_down_ && !normalizer_.init_emitted &&
      holds_no_conversation(result->errors)) {
    LOG_INFO(log_target, "session could not be restored; relaunching fresh", {"session", start_.resume.value_or("")});
    fallback_armed_ = false;
    // The result is swallowed, and run() relaunches at the top of its next pass.
    relaunch_requested_ = true;
    return;
  }
  if (auto* response = std::get_if<ControlResponseFrame>(&frame)) {
    // The reply only acknowledges the interrupt. The turn's own result gets three seconds more
    // before on_deadline supplies a done.
    if (stop_id_ && *stop_id_ == response->response.request_id) stop_deadline_ = clock_.now() + seconds(3);
    if (auto error = control_.on_response(response->response)) emit(std::move(*error));
    return;
  }
  if (auto* system = std::get_if<SystemFrame>(&frame)) {
    // A turn can begin without new input from here, so init marks it as active as well.
    if (system->subtype == "init") turn_active_ = true;
    if (system->subtype == "background_tasks_changed" && sink_.background_tasks)
      sink_.background_tasks->store(static_cast<std::uint32_t>(system->tasks ? system->tasks->size() : 0));
  }
  if (auto* request = std::get_if<ControlRequestFrame>(&frame)) {
    answer_control_request(executor_, std::move(request->request_id), std::move(request->request), title_, config_,
                           sink_.input, launch_.stdin_lines);
    return;
  }
  // A user frame outside any subagent whose uuid is queued is our own message coming back, which
  // shows that the CLI has taken it up.
  if (auto* user = std::get_if<UserFrame>(&frame); user && !user->frame.parent_tool_use_id && user->frame.uuid) {
    const std::string uuid = *user->frame.uuid;
    if (std::find(steer_queue_.begin(), steer_queue_.end(), uuid) != steer_queue_.end()) {
      // The turn continues with this message, so the held done no longer marks its end.
      held_done_.reset();
      output_since_stop_ = true;
      steer_to(uuid);
    }
  }
  if (auto* lifecycle = std::get_if<CommandLifecycleFrame>(&frame)) {
    if (update_tracked(lifecycle->command_uuid, lifecycle->state)) {
      held_done_.reset();
      output_since_stop_ = true;
    }
    // A message that was cancelled or failed has to leave the queue too, not just one that
    // started.
    if (lifecycle->state == "started" || is_terminal(lifecycle->state)) steer_to(lifecycle->command_uuid);
    // If the last waiting message has gone without starting, nothing more will follow: with b
    // Queued, a "cancelled" for b empties the wait and the held done goes out.
    if (held_done_) {
      bool waiting = false;
      for (const auto& [uuid, state] : tracked_)
        if (state != Tracked::Started) waiting = true;
      if (!waiting) {
        auto done = std::move(*held_done_);
        held_done_.reset();
        emit(std::move(done));
        turn_active_ = false;
      }
    }
  }
  // A done for the stopped turn was already sent. Without this test its late result would give a
  // second one, which could seem to end the next turn.
  if (std::holds_alternative<ResultFrame>(frame) && !shutting_down_ && !stop_id_ && !output_since_stop_ &&
      stopped_at_ && clock_.now() - *stopped_at_ < seconds(3)) {
    LOG_DEBUG(log_target, "late result of a stopped turn dropped");
    return;
  }
  auto events = normalizer_.normalize(std::move(frame), shutting_down_ || stop_id_.has_value());
  // After init the session is established, so the fallback is disarmed and the input recorded for
  // a replay can go.
  if (normalizer_.init_emitted) {
    fallback_armed_ = false;
    launch_.stdin_lines.drop_record();
  }
  dispatch(std::move(events));
}

void Session::on_line(std::string line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return;
  // Each non-blank line counts, even one read_frame rejects, and pushes back the release of a held
  // done.
  last_activity_ = clock_.now();
  auto frame = read_frame(trimmed);
  if (!frame) return;
  on_frame(std::move(*frame));
}

void Session::on_stop() {
  stop_taken_ = true;
  stop_id_ = "tessarin_stop_" + std::to_string(++stop_counter_);
  // With the queue empty and only Started entries left, steer_pending() is false, so the
  // interrupted turn's done is not held back.
  steer_queue_.clear();
  std::erase_if(tracked_, [](const auto& entry) { return entry.second != Tracked::Started; });
  stop_deadline_.reset();
  stopped_at_.reset();
  // A failed send means the child's input is gone, so no answer can be expected.
  if (!launch_.stdin_lines.send_line(control_request_line(*stop_id_, json::to_value(InterruptRequest{"interrupt", true})))) {
    close();
    return;
  }
  if (held_done_) {
    // The held done is not sent yet: a result that still arrives goes first, and on_deadline falls
    // back on this one.
    held_done_->status = doc::DoneStatus::Interrupted;
    stop_held_ = std::move(*held_done_);
    held_done_.reset();
  }
}

// The engine ends the session: the CLI is asked to stop, and a task of its
// own makes sure it goes (SIGTERM after the interrupt delay, SIGKILL after
// the kill grace, each after any login refresh in flight); the loop reads
// on until the turn's done.
rt::Awaitable<void> Session::on_shutdown() {
  shutting_down_ = true;
  // Listed before the interrupt, because the CLI may exit on it and leave its children without a
  // parent to find them by.
  auto listing = launch_.child->descendants();
  extra_pids_ = co_await std::move(listing);
  (void)launch_.stdin_lines.send_line(control_request_line("int_1", json::to_value(InterruptRequest{"interrupt", std::nullopt})));
  // An idle CLI has no turn to end: closing its input lets it exit by itself
  // rather than wait for the SIGTERM.
  if (!turn_active_ && inputs_open_) {
    inputs_open_ = false;
    (void)launch_.stdin_lines.send(StdinItem{std::nullopt});
  }
  if (auto target = process::guarded_kill_target(launch_.child->child()))
    escalation_.emplace(rt::spawn(executor_, stop_escalation(credentials_, timings_.interrupt_delay,
                                                             timings_.kill_grace, *target, clock_)));
}

void Session::on_deadline() {
  const auto now = clock_.now();
  if (stop_deadline_ && now >= *stop_deadline_) {
    stop_deadline_.reset();
    if (stop_id_) {
      stop_id_.reset();
      // The interrupt was acknowledged but no result came in time, so the done is supplied here,
      // preferably the one held at the stop.
      auto done = stop_held_ ? std::move(*stop_held_)
                             : ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, normalizer_.session_id};
      stop_held_.reset();
      emit(std::move(done));
      turn_active_ = false;
      // Opens the three-second window in which on_frame drops the late result.
      stopped_at_ = now;
      output_since_stop_ = false;
      if (shutting_down_) {
        final_done_sent_ = true;
        close();
      }
    }
  }
  if (held_done_)
    if (auto quiet = quiet_duration(); quiet && now >= last_activity_ + *quiet) {
      // The silence lasted long enough to give up on messages that did not start. They are
      // forgotten, and the queue is emptied into Steered events before the done, so the done stays
      // last.
      std::erase_if(tracked_, [](const auto& entry) { return entry.second != Tracked::Started; });
      while (!steer_queue_.empty()) steer_to(steer_queue_.front());
      auto done = std::move(*held_done_);
      held_done_.reset();
      emit(std::move(done));
      turn_active_ = false;
    }
  if (auto at = control_.next_deadline(); at && now >= *at) control_.sweep(now);
}

// False means the receiver is gone, and the remaining events are discarded. While a send waits the
// loop handles nothing else, so a slow receiver holds back the whole session.
rt::Awaitable<bool> Session::flush_outbox() {
  while (!outbox_.empty()) {
    auto event = std::move(outbox_.front());
    outbox_.pop_front();
    auto sent = co_await events_.send(std::move(event));
    if (!sent) {
      outbox_.clear();
      co_return false;
    }
  }
  co_return true;
}

rt::Awaitable<void> Session::take_input() {
  SessionInput input = std::move(*next_input_);
  next_input_.reset();
  // The result of this new message must not be taken for the late one of a stopped turn.
  output_since_stop_ = true;
  if (input.replacement) {
    // The settings change is written before the message, so it is in place when the CLI reads that
    // message. The code below already uses the new config_.
    if (!control_.change(config_, *input.replacement, launch_.stdin_lines, clock_.now())) {
      close();
      co_return;
    }
    config_ = std::move(*input.replacement);
  }
  std::string uuid = new_uuid_string();
  auto loading = load_image_attachments(std::move(input.attachments), attached_by(config_.attachment_reach, input.attached_by));
  auto images = co_await std::move(loading);
  auto text = apply_reasoning_prefix(config_.reasoning, std::move(input.text));
  auto content = message_content(std::move(text), images);
  std::optional<std::string> priority = open_tools_.empty() ? "now" : "next";
  auto line = user_line(uuid, std::move(priority), std::move(content));
  // Both records are needed: the queue keeps the order for Steered events, tracked_ the state from
  // the lifecycle reports.
  steer_queue_.push_back(uuid);
  tracked_[uuid] = Tracked::Sent;
  turn_active_ = true;
  if (!launch_.stdin_lines.send_line(std::move(line))) close();
}

// Waits for a login refresh in flight, then stops the child's group and
// every descendant.
rt::Awaitable<void> Session::stop_child(std::vector<process::ProcessIdentity> extra) {
  // A marker can look fresh for up to 20 s after the child has exited, so that wait is skipped.
  // The shutdown still runs, for the group and the listed descendants.
  if (!child_exited()) {
    auto refresh = wait_for_login_refresh(credentials_, refresh_wait_limit, clock_);
    co_await std::move(refresh);
  }
  auto stop = launch_.child->shutdown(std::move(extra), timings_.kill_grace);
  co_await std::move(stop);
}

// A failed status query counts as not exited, so stop_child errs on the side of waiting.
bool Session::child_exited() {
  auto status = launch_.child->child().try_wait();
  return status && status->has_value();
}

rt::Awaitable<void> Session::on_output_end() {
  output_ended_ = true;
  // A failed resume may show only in the error output, without a result frame. The tail has to be
  // complete before it is searched.
  if (fallback_armed_ && !shutting_down_ && !normalizer_.init_emitted) {
    auto flushed = StderrTail::wait_flushed(launch_.flush, clock_);
    co_await std::move(flushed);
    auto tail = launch_.tail.joined();
    if (tail && tail->find("No conversation found") != std::string::npos) {
      fallback_armed_ = false;
      relaunch_requested_ = true;
      co_return;
    }
  }
  close();
}

// Happens at most once, since both places that request it disarm the fallback first. The record is
// taken before launch_ is replaced, and the old child is stopped before the new one starts.
rt::Awaitable<void> Session::relaunch() {
  relaunch_requested_ = false;
  auto replay = launch_.stdin_lines.take_record();
  co_await stop_child({});
  if (reader_) reader_.abort();
  auto fresh_start = start_;
  fresh_start.resume.reset();
  auto launched = launch_command(executor_, executable_, fresh_start, title_, env_, clock_, *executables_, managed_);
  if (!launched) {
    emit(ev::Error{scrub_tokens(launched.error().text())});
    close();
    co_return;
  }
  launch_ = std::move(*launched);
  // Without this the gate for the new child's lines would stay shut.
  output_ended_ = false;
  start_reader();
  // Gives the fresh process the input that the failed one had received, so the user's message is
  // not lost.
  for (auto& item : replay)
    if (!launch_.stdin_lines.send(std::move(item))) break;
  emit(ev::Error{std::string(restore_notice)});
}

rt::Awaitable<void> Session::closing_sequence() {
  // Without a receiver there is no one to tell, so only the child is stopped.
  const bool receiver_there = !events_.is_closed() && !dropped_.is_cancelled();
  if (held_done_ && receiver_there) {
    auto done = std::move(*held_done_);
    held_done_.reset();
    emit(std::move(done));
    turn_active_ = false;
  }
  // The turn is still open although no one asked for an end, so the output ended or a pipe failed.
  // The done is marked Errored and explains itself with the exit status, if it turns up within 200
  // ms, and the error output.
  if (receiver_there && !shutting_down_ && turn_active_) {
    std::vector<process::ProcessIdentity> extra = std::move(extra_pids_);
    auto listing = launch_.child->descendants();
    auto now_listed = co_await std::move(listing);
    process::merge_identities(extra, now_listed);
    std::optional<int> status = launch_.child->child().status();
    if (!status) {
      auto& child = launch_.child->child();
      auto wait = child.wait();
      auto timed_wait = rt::with_timeout(clock_, std::chrono::milliseconds(200), std::move(wait));
      auto waited = co_await std::move(timed_wait);
      if (waited) status = *waited;
    }
    auto flushed = StderrTail::wait_flushed(launch_.flush, clock_);
    co_await std::move(flushed);
    emit(ev::Done{doc::DoneStatus::Errored, std::nullopt, exit_error_message("claude", status, launch_.tail),
                  normalizer_.session_id});
    turn_active_ = false;
    // Sent before the stop, which may wait for a login refresh; the receiver learns of the end at
    // once.
    co_await flush_outbox();
    co_await stop_child(std::move(extra));
  } else {
    // A shutdown still owes its done if the CLI ended without giving one.
    if (receiver_there && shutting_down_ && !final_done_sent_) {
      emit(ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, normalizer_.session_id});
      turn_active_ = false;
    }
    co_await flush_outbox();
    co_await stop_child(std::move(extra_pids_));
  }
  // Aborted only after the child is stopped, so the signals stay available as a backstop until
  // then.
  if (escalation_) escalation_->abort();
  if (reader_) reader_.abort();
}

// What the pass's wait found; the plain part of handling it.
Session::Woken Session::take_woken(std::size_t which) {
  // The numbers follow the order of the arguments to select_.ready in run(); both must change
  // together.
  if (which == 0) {
    auto item = lines_.try_recv();
    if (!item || std::holds_alternative<LineEnd>(*item)) return Woken::OutputEnded;
    if (auto* error = std::get_if<LineError>(&*item)) {
      emit(ev::Error{HarnessError::io(error->error).text()});
      close();
    } else {
      on_line(std::move(std::get<std::string>(*item)));
    }
    return Woken::Handled;
  }
  if (which == 1) {
    // The engine ends the session before it ends the input: the interrupt
    // must reach the CLI before its input closes.
    if (sink_.shutdown.is_cancelled()) return Woken::Shutdown;
    auto input = sink_.commands.try_recv();
    if (!input) {
      // The end of the input closes the CLI's standard input too, but the loop reads on until the
      // output ends.
      inputs_open_ = false;
      (void)launch_.stdin_lines.send(StdinItem{std::nullopt});
      return Woken::Handled;
    }
    next_input_ = std::move(*input);
    return Woken::Input;
  }
  if (which == 2) {
    on_stop();
    return Woken::Handled;
  }
  if (which == 3) {
    on_deadline();
    return Woken::Handled;
  }
  if (which == 4) return Woken::Shutdown;
  return Woken::Dropped;
}

// A closed channel or cancelled token would be ready on every pass, so each source is shut off
// once it has been handled. The deadline is computed afresh because any handler may have moved it.
void Session::arm_sources() {
  lines_gate_.enabled = !output_ended_;
  inputs_gate_.enabled = inputs_open_ && !shutting_down_;
  stop_gate_.enabled = !stop_taken_ && !shutting_down_;
  shutdown_gate_.enabled = !shutting_down_;
  deadline_.at = next_deadline();
}

// The loop only awaits; its work is in plain functions (GCC 12 destroyed
// loop-scoped objects of a coroutine body twice).
rt::Awaitable<void> Session::run() {
  executor_ = co_await boost::asio::this_coro::executor;
  start_reader();
  for (;;) {
    if (relaunch_requested_) co_await relaunch();
    // Sent before closing_ is tested, so events queued by the handler that closed the session
    // still go out.
    const bool flushed = co_await flush_outbox();
    if (!flushed || closing_) break;
    arm_sources();
    const std::size_t which = co_await select_.ready(lines_gate_, inputs_gate_, stop_gate_, deadline_, shutdown_gate_, dropped_source_);
    const Woken woken = take_woken(which);
    if (woken == Woken::Dropped) break;
    if (woken == Woken::OutputEnded) co_await on_output_end();
    if (woken == Woken::Input) co_await take_input();
    if (woken == Woken::Shutdown) co_await on_shutdown();
  }
  co_await closing_sequence();
}

}  // namespace

// Keeps the Session in this coroutine's frame, so it outlives each of the member coroutines that
// run() awaits.
rt::Awaitable<void> session_task(SessionHandOver hand_over) {
  Session session(std::move(hand_over));
  co_await session.run();
}

}  // namespace tessarin::harness::claude
