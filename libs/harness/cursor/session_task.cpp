/*
 * Runs one shim session from its first output line to the release of its store lease. A reader
 * task turns stdout into line items, and a single loop picks between shutdown, stop, the stop
 * deadline, lines, new input and a dropped stream. Handlers change the turn state, queue ops for
 * the stdin writer, send events and say whether to go on. Since one coroutine handles all of it,
 * the flags need no lock. Once the loop ends, `end_session` sends a final Done if one is still
 * owed and then takes the processes down.
 */
#include "harness/cursor/session_task.hpp"

#include <csignal>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "harness/cursor/frames.hpp"
#include "harness/lines/line_items.hpp"
#include "harness/adapter/attachment_files.hpp"
#include "harness/pi/attachments.hpp"
#include "harness/process/process_table.hpp"
#include "harness/process/wait_sources.hpp"

namespace tessarin::harness::cursor {

namespace {

namespace asio = boost::asio;
namespace ev = doc::event;

constexpr std::string_view log_target = "tessarin_harness::cursor";
constexpr std::size_t line_buffer = 32;
// How long to wait for an exit status to put in the error message; after that the message is built
// without one.
constexpr auto exit_status_wait = std::chrono::milliseconds(500);


json::Object op_named(std::string_view name) {
  json::Object op;
  op.set("op", std::string(name));
  return op;
}

// Three flags and a count describe the turn. `turn_settled_` says that a Done was produced for the
// current turn, `idle_` that the shim has nothing to do, `stopping_` that a stop awaits its Done,
// and `outstanding_` counts the steers queued but not yet taken up.
class Session {
public:
  explicit Session(CursorSessionHandOver in)
      : in_(std::move(in)), clock_(in_.clock.get()), map_(in_.cwd, in_.configured_model) {}

  // The reader starts before the loop, and the cleanup runs after it whichever handler ended it.
  rt::Awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    auto channel = rt::channel<LineItem>(line_buffer);
    lines_ = std::move(channel.receiver);
    reader_ = rt::spawn(executor, read_lines(std::move(in_.stdout_lines), std::move(channel.sender)));
    auto looping = loop(executor);
    co_await std::move(looping);
    auto ending = end_session();
    co_await std::move(ending);
  }

private:
  enum class Next { Go, End };

  StopState stop_state() const { return {interrupted_ || stopping_}; }

  // Sends each event in turn; false once the receiver is gone.
  rt::Awaitable<bool> send_one(doc::AgentEvent event) {
    std::vector<doc::AgentEvent> events;
    events.push_back(std::move(event));
    auto sending = send_all(std::move(events));
    co_return co_await std::move(sending);
  }

  // The token is checked before each event, so a dropped stream ends the batch midway. Sending may
  // wait on a full channel, and the loop handles no other source during that time.
  rt::Awaitable<bool> send_all(std::vector<doc::AgentEvent> events) {
    for (auto& e : events) {
      if (in_.stream_dropped.is_cancelled()) co_return false;
      auto sending = in_.events.send(std::move(e));
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
    }
    co_return true;
  }

  // What a turn's own `done` leaves behind.
  Next after_done(doc::DoneStatus status) {
    stopping_ = false;
    stop_deadline_.reset();
    turn_settled_ = true;
    if (interrupted_) {
      interrupt_done_sent_ = true;
      return Next::End;
    }
    if (status == doc::DoneStatus::Errored) return Next::End;
    if (!mailbox_open_) return outstanding_ == 0 ? Next::End : Next::Go;
    idle_ = outstanding_ == 0;
    return Next::Go;
  }

  void queue_line(const json::Object& op) {
    // A writer that is gone drops the line: the shim has lost its input.
    (void)in_.frames.try_send(json::write(json::Value(op)));
  }

  // Asks the shim to stop and arms a timed escalation beside it. The loop keeps reading, so the
  // shim's own Done can still arrive; `end_session` aborts the escalation when it is no longer
  // needed.
  void interrupt() {
    interrupted_ = true;
    queue_line(op_named("interrupt"));
    if (auto target = process::guarded_kill_target(in_.child->child())) {
      escalation_ = rt::spawn(executor_,
                              stop_escalation(in_.timings.exit_wait, in_.timings.kill_grace, *target, clock_));
      has_escalation_ = true;
    }
  }

  // Ends the turn but leaves the shim running for further input. An idle session has no turn to
  // stop, so it answers with an Interrupted Done at once and sends the shim nothing.
  rt::Awaitable<Next> stop() {
    // A cancelled token stays ready, so without this flag the loop would pick the stop again on
    // each pass.
    stop_taken_ = true;
    if (idle_) {
      ev::Done done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, map_.agent_id()};
      auto sending = send_one(done);
      if (!co_await std::move(sending)) co_return Next::End;
      co_return after_done(doc::DoneStatus::Interrupted);
    }
    stopping_ = true;
    stop_deadline_ = clock_.now() + in_.timings.stop_grace;
    outstanding_ = 0;  // the shim drops the steers it has not taken
    queue_line(op_named("stop"));
    co_return Next::Go;
  }

  rt::Awaitable<Next> stop_deadline_passed() {
    LOG_WARN(log_target,
             "a stopped turn did not settle within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(in_.timings.stop_grace).count()) +
                 "s; retiring the shim",
             {"session_id", map_.agent_id().value_or("")});
    // Marked before sending, so that `end_session` does not add an Errored Done for the same turn.
    turn_settled_ = true;
    ev::Done done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, map_.agent_id()};
    auto sending = send_one(done);
    (void)co_await std::move(sending);
    co_return Next::End;
  }

  // An empty message means that the mailbox closed: an idle session ends, a busy one finishes its
  // work first.
  rt::Awaitable<Next> input(std::optional<SessionInput> message) {
    if (!message) {
      mailbox_open_ = false;
      co_return idle_ && outstanding_ == 0 ? Next::End : Next::Go;
    }
    // Counted before the encoding below waits, and the turn is open again from here: if the shim
    // exits before taking the steer, `end_session` reports an error.
    ++outstanding_;
    idle_ = false;
    turn_settled_ = false;
    json::Array images;
    if (!message->attachments.empty()) {
      // Awaited inside the loop, so steers reach the shim in the order they were received.
      auto encoding = pi::encode_attachments(message->attachments, pi::cursor_attachment_caps,
                                             attached_by(in_.attachment_reach, message->attached_by));
      images = co_await std::move(encoding);
    }
    queue_line(steer_op(*message, std::move(images), in_.catalog));
    co_return Next::Go;
  }

  // The SDK made its agent, reading the project's instruction files: only
  // what was judged, or the run ends before its model is sent anything.
  rt::Awaitable<Next> agent_made() {
    auto changed = in_.own_reading ? in_.own_reading->changed() : std::nullopt;
    // The watch answers once. A second "made" frame would find none and get a plain "go".
    in_.own_reading.reset();
    if (!changed) {
      queue_line(op_named("go"));
      co_return Next::Go;
    }
    turn_settled_ = true;
    ev::Done done{doc::DoneStatus::Errored, std::nullopt, instructions::changed_refusal("Cursor", *changed),
                  std::nullopt};
    auto sending = send_one(done);
    (void)co_await std::move(sending);
    co_return Next::End;
  }

  // Handles one item from the reader. Blank or unparseable lines are skipped and the session goes
  // on; the end of output or a read error ends it.
  rt::Awaitable<Next> line(LineItem item) {
    if (std::holds_alternative<LineEnd>(item)) co_return Next::End;
    if (auto* failed = std::get_if<LineError>(&item)) {
      // The engine learns why the output stopped; then it is the end.
      doc::AgentEvent error = ev::Error{"io: " + failed->error.message()};
      auto sending = send_one(std::move(error));
      (void)co_await std::move(sending);
      co_return Next::End;
    }
    auto frame = parse_frame_line(std::get<std::string>(item));
    if (!frame) co_return Next::Go;
    if (json::string_member_or_empty(*frame, "ev") == "made") {
      auto going = agent_made();
      co_return co_await std::move(going);
    }
    auto mapped = map_.map(*frame, stop_state());
    switch (mapped.kind) {
      case FrameKind::Steered:
        // The check keeps the unsigned count from wrapping when a stop has already set it to 0 and
        // a late "steered" frame still arrives.
        if (outstanding_ > 0) --outstanding_;
        idle_ = false;
        turn_settled_ = false;
        break;
      case FrameKind::TurnEnd:
      case FrameKind::Fatal: {
        // Read before the events are moved away on the next step.
        const auto status = std::get<ev::Done>(mapped.events.front()).status;
        auto sending = send_all(std::move(mapped.events));
        if (!co_await std::move(sending)) co_return Next::End;
        co_return after_done(status);
      }
      default: break;
    }
    auto sending = send_all(std::move(mapped.events));
    if (!co_await std::move(sending)) co_return Next::End;
    co_return Next::Go;
  }

  // One pass handles one source. The gates are rebuilt each time because the flags they depend on
  // may have changed in the handler before.
  rt::Awaitable<void> loop(rt::Executor executor) {
    executor_ = executor;
    Never never;
    rt::Select select;
    TokenSource shutdown{in_.sink.shutdown};
    TokenSource cancel{in_.sink.cancel};
    TokenSource dropped{in_.stream_dropped};
    for (;;) {
      // Closes after the first interrupt, as the shutdown token stays cancelled and would
      // otherwise win each pass and starve the shim's lines.
      Gated<TokenSource> interrupt_gate{shutdown, !interrupted_, never};
      Gated<TokenSource> stop_gate{cancel, !interrupted_ && !stop_taken_, never};
      // Without a pending stop, or once interrupted, there is no deadline and this source never
      // becomes ready.
      DeadlineSource deadline{clock_, stopping_ && !interrupted_ ? stop_deadline_ : std::nullopt, never};
      Gated<rt::Receiver<SessionInput>> inputs{in_.sink.commands, mailbox_open_ && !interrupted_, never};
      // Fixed priority: the first source ready in this order wins.
      const auto pick = [&]() -> int {
        if (interrupt_gate.ready_now()) return 0;
        if (stop_gate.ready_now()) return 1;
        if (deadline.ready_now()) return 2;
        if (lines_.ready_now()) return 3;
        if (inputs.ready_now()) return 4;
        if (dropped.ready_now()) return 5;
        return -1;
      };
      int which = pick();
      // Nothing is ready, so wait for a source and then choose again by priority; a wake-up that
      // leaves none ready starts a new pass.
      if (which < 0) {
        co_await select.ready(interrupt_gate, stop_gate, deadline, lines_, inputs, dropped);
        which = pick();
        if (which < 0) continue;
      }
      Next next = Next::Go;
      switch (which) {
        case 0: interrupt(); break;
        case 1: {
          auto stopping = stop();
          next = co_await std::move(stopping);
          break;
        }
        case 2: {
          auto retiring = stop_deadline_passed();
          next = co_await std::move(retiring);
          break;
        }
        case 3: {
          auto item = co_await lines_.recv();
          // A reader that is gone without a closing item is treated as the end of the output.
          LineItem taken = item ? std::move(*item) : LineItem{LineEnd{}};
          auto handling = line(std::move(taken));
          next = co_await std::move(handling);
          break;
        }
        case 4: {
          auto message = co_await in_.sink.commands.recv();
          auto queueing = input(std::move(message));
          next = co_await std::move(queueing);
          break;
        }
        default: next = Next::End; break;
      }
      if (next == Next::End) co_return;
    }
  }

  // The order matters: the last event goes out while the child can still give its status, the
  // process tree is listed while the child lives, then the input closes, the processes end, and
  // the lease is released at the end.
  rt::Awaitable<void> end_session() {
    auto& child = in_.child->child();
    if (!in_.stream_dropped.is_cancelled() && !in_.events.is_closed()) {
      // The shim ended in the middle of a turn that no Done has closed, so the caller gets an
      // Errored one.
      if (!interrupted_ && !turn_settled_) {
        std::optional<int> status = child.status();
        if (!status) {
          auto waiting = rt::with_timeout(clock_, exit_status_wait, child.wait());
          auto waited = co_await std::move(waiting);
          if (waited) status = *waited;
        }
        // Gives up the executor once, so that work already queued there, such as the stderr drain,
        // can run before its tail goes into the message.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ev::Done done{doc::DoneStatus::Errored, std::nullopt, exit_error_message("cursor shim", status, in_.tail),
                      map_.agent_id()};
        auto sending = send_one(done);
        (void)co_await std::move(sending);
      } else if (interrupted_ && !interrupt_done_sent_) {
        ev::Done done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, map_.agent_id()};
        auto sending = send_one(done);
        (void)co_await std::move(sending);
      }
    }
    std::vector<process::ProcessIdentity> descendants;
    // Taken before the child exits, because its children can no longer be found through it
    // afterwards.
    if (!child.status()) descendants = co_await in_.child->descendants();
    in_.frames.reset();  // the writer ends and the shim reads the end of its input
    if (!child.status()) {
      // With its input closed the shim may leave by itself; past this wait it is terminated.
      auto waiting = rt::with_timeout(clock_, in_.timings.exit_wait, child.wait());
      auto waited = co_await std::move(waiting);
      if (!waited) {
        auto terminating = process::terminate_child(child, clock_, in_.timings.kill_grace);
        co_await std::move(terminating);
      }
    }
    // Helper processes that the shim started can outlive it, so those listed above are ended
    // separately.
    auto stopping = process::terminate_pids(clock_, in_.timings.kill_grace, std::move(descendants));
    co_await std::move(stopping);
    // Stops the pending signals before the child is released, so none is sent to a process that
    // this session no longer owns.
    if (has_escalation_) escalation_.abort();
    reader_.abort();
    lines_.close();
    in_.child.reset();
    in_.lease.reset();  // last: the conversation is free once the shim is gone
  }

  // Declared first because `clock_` and `map_` are initialised from it, and members are built in
  // declaration order.
  CursorSessionHandOver in_;
  const rt::Clock& clock_;
  FrameMap map_;
  rt::Executor executor_;
  rt::Receiver<LineItem> lines_;
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> escalation_;
  bool has_escalation_ = false;
  bool mailbox_open_ = true;
  bool interrupted_ = false;
  bool interrupt_done_sent_ = false;
  bool stop_taken_ = false;
  bool stopping_ = false;
  std::optional<rt::Instant> stop_deadline_;
  bool turn_settled_ = false;
  bool idle_ = false;
  // Does not include the first prompt, which went out with the "run" op; just steers count.
  std::size_t outstanding_ = 0;
};

}  // namespace

rt::Awaitable<void> session_task(CursorSessionHandOver hand_over) {
  Session session(std::move(hand_over));
  auto running = session.run();
  co_await std::move(running);
}

// Owns the shim's stdin: returning destroys the descriptor and closes the pipe, which the shim
// sees as the end of its input. That happens when the senders are gone or a write fails.
rt::Awaitable<void> stdin_writer(fs::UniqueFd pipe, rt::Receiver<std::string> lines) {
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, pipe.release());
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;
    // The shim reads one op per line, so the newline is what completes it.
    line->push_back('\n');
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      LOG_DEBUG(log_target, "stdin write failed (tolerated): " + ec.message());
      co_return;
    }
  }
}

// The waits add up: with 2 seconds and 3 seconds, SIGTERM goes out after 2 and SIGKILL after 5. It
// does not check whether the shim has ended, so `end_session` must abort it.
rt::Awaitable<void> stop_escalation(rt::Duration interrupt_grace, rt::Duration kill_grace,
                                    process::SignalTarget target, const rt::Clock& clock) {
  co_await rt::sleep(clock, interrupt_grace);
  process::send_signal(target, SIGTERM);
  co_await rt::sleep(clock, kill_grace);
  process::send_signal(target, SIGKILL);
}

// Adds the model's default for each option that is absent and never overwrites a choice. No model,
// or one not in the catalog, leaves the options untouched.
void fill_option_defaults(const std::vector<Model>& catalog, const std::optional<std::string>& model,
                          doc::ModelOptions& options) {
  if (!model) return;
  const Model* found = nullptr;
  for (const auto& m : catalog)
    if (m.id == *model) {
      found = &m;
      break;
    }
  if (!found) return;
  // The older key "optimizeFor" already makes this choice, so adding the "optimize_for" default
  // beside it would send two settings for one thing.
  const bool legacy_optimize = options.find("optimizeFor") != nullptr;
  for (const auto& option : found->options) {
    if (option.id == "optimize_for" && legacy_optimize) continue;
    if (!options.find(option.id)) options[option.id] = json::Value(option.default_choice);
  }
}

json::Value model_options_value(const doc::ModelOptions& options) {
  json::Object out;
  for (const auto& [key, value] : options.entries) out.set(key, value);
  return out;
}

// A steer without a replacement carries no "reconfigure", "model" or "modelOptions" key, and
// "images" is set just when the input has attachments.
json::Object steer_op(const SessionInput& input, json::Array images, const std::vector<Model>& catalog) {
  json::Object op;
  op.set("op", "steer");
  op.set("prompt", input.text);
  if (!input.attachments.empty()) op.set("images", std::move(images));
  if (input.replacement) {
    // A copy, because the input is const and the defaults are filled in before sending.
    auto options = input.replacement->model_options;
    fill_option_defaults(catalog, input.replacement->model, options);
    op.set("reconfigure", true);
    op.set("model", input.replacement->model ? json::Value(*input.replacement->model) : json::Value());
    op.set("modelOptions", model_options_value(options));
  }
  return op;
}

}  // namespace tessarin::harness::cursor
