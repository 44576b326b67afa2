#include "harness/opencode/session_task.hpp"

#include <charconv>
#include <deque>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/opencode/decoder.hpp"
#include "harness/opencode/event_reader.hpp"
#include "harness/opencode/questions.hpp"
#include "harness/opencode/requests.hpp"
#include "harness/opencode/session_setup.hpp"
#include "harness/process/wait_sources.hpp"
#include "proto/invocation/prompt_expansion.hpp"

namespace tessarin::harness::opencode {

namespace ev = doc::event;

namespace {

constexpr auto exit_poll = std::chrono::milliseconds(500);
constexpr auto abort_limit = std::chrono::seconds(5);
constexpr auto busy_limit = std::chrono::seconds(2);
constexpr auto catch_up_limit = std::chrono::seconds(10);
constexpr auto max_quiet = std::chrono::seconds(2);

enum class Next { Go, End };

// The root session's report that it is idle or interrupted: what a stopped
// turn waits for.
bool acknowledges_stop(const json::Value& raw, const std::string& root_session) {
  const json::Value* event = &raw;
  if (const auto* payload = raw.find("payload")) event = payload;
  const auto* type = event->find("type");
  const auto* properties = event->find("properties");
  if (!type || !type->is_string() || !properties) return false;
  const auto* session = properties->find("sessionID");
  if (!session || !session->is_string() || session->as_string() != root_session) return false;
  if (type->as_string() == "session.idle" || type->as_string() == "session.interrupted") return true;
  if (type->as_string() != "session.status") return false;
  const auto* status = properties->find("status");
  const auto* status_type = status ? status->find("type") : nullptr;
  return status_type && status_type->is_string() && status_type->as_string() == "idle";
}

// The message an event updates: a message's own update, or one of its parts.
std::optional<std::string> message_of(const json::Value& raw) {
  const json::Value* event = &raw;
  if (const auto* payload = raw.find("payload")) event = payload;
  const auto* properties = event->find("properties");
  if (!properties) return std::nullopt;
  const json::Value* id = nullptr;
  if (const auto* info = properties->find("info")) id = info->find("id");
  else if (const auto* part = properties->find("part")) id = part->find("messageID");
  else id = properties->find("messageID");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

class Session {
public:
  explicit Session(SessionHandOver in)
      : in_(std::move(in)), clock_(in_.clock.get()), server_(in_.running.server.task_copy()) {}

  rt::Awaitable<void> run();

private:
  std::optional<std::string> directory() const {
    return in_.start.cwd.empty() ? std::nullopt : std::optional(in_.start.cwd);
  }

  rt::Awaitable<bool> send(doc::AgentEvent event) {
    if (in_.stream_dropped.is_cancelled()) co_return false;
    auto sending = in_.events.send(std::move(event));
    co_return static_cast<bool>(co_await std::move(sending));
  }
  rt::Awaitable<bool> send_all(std::vector<doc::AgentEvent> events) {
    for (auto& e : events) {
      auto sending = send(std::move(e));
      if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
  }

  rt::Awaitable<HarnessResult<std::string>> open_session();
  rt::Awaitable<bool> read_setup();
  // The turn of `text`; End when it was refused and the session ends with it.
  rt::Awaitable<Next> start_turn(std::string text, std::vector<std::string> attachments, bool explicit_command);
  rt::Awaitable<Next> refuse_turn(std::string message);
  // A new configuration's model and variant; on the newer route set they
  // are set on the session.
  rt::Awaitable<HarnessResult<void>> apply_model_config(const SessionStart& config);
  rt::Awaitable<Next> settle();
  rt::Awaitable<bool> close_open_subagents();
  rt::Awaitable<Next> end_with_error(std::string message, bool turn_error_event = true);
  rt::Awaitable<Next> server_exited();
  rt::Awaitable<Next> on_bus(BusMessage message);
  rt::Awaitable<Next> on_event(const json::Value& event);
  rt::Awaitable<Next> on_outcome(RequestOutcome outcome);
  rt::Awaitable<Next> on_input(std::optional<SessionInput> input);
  rt::Awaitable<Next> on_cancel();
  // Cuts the running turn short for a queued input when nothing stands in
  // the way: the server's report of the interruption then settles the turn
  // and the queue goes out as the next one.
  rt::Awaitable<void> preempt_for_steer();
  // Aborts the stopped turn's subagent sessions in the background.
  void abort_subagents_later(const rt::Executor& ex);
  // The subagent sessions the run knows: those linked to their calls, then
  // those no call claimed yet.
  std::vector<std::string> subagent_sessions() const;
  rt::Awaitable<Next> on_settle_check();
  rt::Awaitable<Next> on_stall();
  rt::Awaitable<Next> on_stop_unacknowledged();
  rt::Awaitable<Next> loop();
  rt::Awaitable<void> start_reader();
  // Takes a stop asked before the first prompt went out: the sink's
  // repeatable one, or the token's once per run.
  bool stop_before_prompt() {
    if (in_.sink.stop && in_.sink.stop->try_take()) return true;
    if (stop_seen_ || !in_.sink.cancel.is_cancelled()) return false;
    stop_seen_ = true;
    return true;
  }

  SessionHandOver in_;
  const rt::Clock& clock_;
  OpenCodeServer server_;
  DecodeContext ctx_;
  std::optional<std::pair<std::string, std::string>> selection_;
  std::optional<std::string> variant_;
  std::vector<doc::SlashCommand> commands_;
  std::string assistant_message_id_ = new_uuid_string();
  OpenCodeTurnState turn_;
  std::uint64_t generation_ = 0;
  std::deque<SessionInput> queued_;
  rt::Channel<RequestOutcome> outcomes_ = rt::channel<RequestOutcome>(1024);
  rt::CancellationToken requests_;
  std::optional<rt::Instant> stop_deadline_;
  rt::Channel<BusMessage> bus_ = rt::channel<BusMessage>(bus_capacity);
  std::optional<rt::JoinHandle<void>> reader_;
  // A stream message taken before the loop began, handled first.
  std::optional<BusMessage> held_bus_;
  // A stop of the running turn awaits the server's word that it ended.
  bool stopping_ = false;
  // The owner's cancellation token is spent: it stops a turn once per run
  // (the sink's `stop` may stop any number).
  bool stop_seen_ = false;
  // The turn was ended by someone else: the session ends with it.
  bool cancelled_ = false;
  // The messages of the last stopped turn: their late updates (the aborted
  // reply's last tokens and parts) come after the idle report and belong to
  // no turn.
  std::set<std::string, std::less<>> retired_messages_;
  bool ended_ = false;
  // Sent the `done` of the running turn (no second one at the session's end).
  bool turn_closed_ = true;
  // The session's background requests: prompt deliveries, commands, replies
  // and subagent aborts. None is awaited by the loop; all end with the session.
  rt::TaskTracker background_;
};

rt::Awaitable<HarnessResult<std::string>> Session::open_session() {
  std::optional<std::string> agent;
  if (const auto* option = in_.start.model_options.find("agent"); option && option->is_string())
    agent = option->as_string();
  if (in_.start.resume && !in_.start.resume->empty()) {
    const bool api = co_await server_.api_routes();
    const std::string path = (api ? "/api/session/" : "/session/") + path_segment(*in_.start.resume);
    auto getting = server_.get_json(path, directory());
    auto found = co_await std::move(getting);
    if (found) {
      const auto* id = unwrap_data(*found).find("id");
      std::string session = id && id->is_string() ? id->as_string() : *in_.start.resume;
      if (api && agent) {
        // A resumed session of the newer route set is told its agent.
        json::Object body;
        body.set("agent", *agent);
        auto posting = server_.post_json("/api/session/" + path_segment(session) + "/agent", std::move(body), directory());
        auto posted = co_await std::move(posting);
        if (!posted) co_return harness_fail(std::move(posted.error()));
      }
      co_return session;
    }
    LOG_WARN(log_target, "the session to resume is not on the server; starting a new one",
             {"error", found.error().text()});
  }
  auto creating = create_session(server_, directory(), std::move(agent));
  co_return co_await std::move(creating);
}

rt::Awaitable<bool> Session::read_setup() {
  auto fetching = fetch_catalog(server_, directory(), clock_);
  auto catalog = co_await std::move(fetching);
  std::optional<opencode_catalog::ProviderCatalog> known;
  if (catalog) known = std::move(*catalog);
  else LOG_DEBUG(log_target, "provider catalog unavailable: " + catalog.error().text());
  ctx_.context_windows = context_windows(known);
  selection_ = model_selection(in_.start.model);
  if (auto selection = selection_) {
    variant_ = choose_variant(known, selection->first, selection->second, in_.start.reasoning);
    // The newer route set's prompts carry no model: the session holds it.
    if (co_await server_.api_routes()) {
      auto setting = set_session_model(server_, directory(), ctx_.root_session_id, selection->first,
                                       selection->second, variant_);
      auto set = co_await std::move(setting);
      if (!set) {
        auto sending = send(ev::Error{set.error().text()});
        (void)co_await std::move(sending);
        auto done = send(ev::Done{doc::DoneStatus::Errored, std::nullopt, set.error().text(), ctx_.root_session_id});
        (void)co_await std::move(done);
        co_return false;
      }
    }
  }
  auto listing = list_commands(server_, directory());
  auto commands = co_await std::move(listing);
  if (!commands || commands->empty()) co_return true;
  commands_ = std::move(*commands);
  auto sending = send(ev::AvailableCommands{commands_});
  co_return co_await std::move(sending);
}

rt::Awaitable<HarnessResult<void>> Session::apply_model_config(const SessionStart& config) {
  auto fetching = fetch_catalog(server_, directory(), clock_);
  auto catalog = co_await std::move(fetching);
  std::optional<opencode_catalog::ProviderCatalog> known;
  if (catalog) known = std::move(*catalog);
  auto selection = model_selection(config.model);
  std::optional<std::string> variant;
  if (selection) variant = choose_variant(known, selection->first, selection->second, config.reasoning);
  if (selection && co_await server_.api_routes()) {
    auto setting = set_session_model(server_, directory(), ctx_.root_session_id, selection->first, selection->second,
                                     variant);
    auto set = co_await std::move(setting);
    if (!set) co_return harness_fail(std::move(set.error()));
  }
  selection_ = std::move(selection);
  variant_ = std::move(variant);
  // The session goes on under the new request's approvals too.
  in_.start.auto_approve = config.auto_approve;
  co_return HarnessResult<void>{};
}

rt::Awaitable<Next> Session::refuse_turn(std::string message) {
  // Nothing went to the server: the turn ends errored at once.
  turn_.error_text = std::move(message);
  turn_.failed = true;
  auto sending = send(ev::Error{*turn_.error_text});
  (void)co_await std::move(sending);
  turn_.awaiting_delivery = false;
  turn_.stall_deadline.reset();
  // The session ends with the refused turn; what was queued behind it goes too.
  queued_.clear();
  auto settling = settle();
  co_return co_await std::move(settling);
}

rt::Awaitable<Next> Session::start_turn(std::string text, std::vector<std::string> attachments,
                                        bool explicit_command) {
  ++generation_;
  // A stopped turn cancelled the requests of its own; this turn's are new.
  if (requests_.is_cancelled()) requests_ = rt::CancellationToken();
  const bool api = co_await server_.api_routes();
  turn_ = OpenCodeTurnState::started(clock_.now(), in_.timings.stall, true);
  turn_closed_ = false;
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto command = named_command(text, commands_)) {
    if (!attachments.empty()) {
      auto refusing = refuse_turn("OpenCode commands cannot include attachments; send them in a separate prompt");
      co_return co_await std::move(refusing);
    }
    auto [path, body] = command_request(api, server_.version(), ctx_.root_session_id, *command);
    turn_.awaiting_delivery = false;
    (void)background_.spawn(ex, post_in_background(server_.task_copy(), std::move(path), directory(),
                                                   std::move(body), outcomes_.sender, generation_));
    co_return Next::Go;
  }
  if (explicit_command) {
    // The user picked a command that the project no longer lists: sending it
    // as a prompt would hand the model a slash text it cannot run.
    auto refusing = refuse_turn(unavailable_command_text(text));
    co_return co_await std::move(refusing);
  }
  auto message_id = new_message_id(clock_);
  std::string path;
  json::Value body;
  if (api) {
    path = "/api/session/" + path_segment(ctx_.root_session_id) + "/prompt";
    body = api_prompt_body(text, attachments, message_id);
  } else {
    path = "/session/" + path_segment(ctx_.root_session_id) + "/prompt_async";
    body = prompt_body(text, attachments, message_id, selection_, variant_);
  }
  (void)background_.spawn(ex, deliver_prompt(server_.task_copy(), std::move(path), directory(), std::move(body),
                                             requests_.child(), outcomes_.sender, generation_, clock_));
  co_return Next::Go;
}

rt::Awaitable<bool> Session::close_open_subagents() {
  for (auto& [id, child] : ctx_.registry.children) {
    if (child.finished) continue;
    child.finished = true;
    auto sending = send(subagent_event(child.parent_tool_id, ev::Done{doc::DoneStatus::Interrupted, std::nullopt,
                                                                      std::nullopt, std::nullopt}));
    if (!co_await std::move(sending)) co_return false;
  }
  co_return true;
}

rt::Awaitable<Next> Session::settle() {
  turn_.running = false;
  turn_.settle_at.reset();
  auto usage = std::move(ctx_.pending_usage);
  ctx_.pending_usage.reset();
  if (stopping_) {
    // A stopped turn: its usage is dropped, its subagents end with it. The
    // session stays for the next message, unless it was ended elsewhere.
    turn_closed_ = true;
    for (const auto& [id, assistant] : ctx_.root_decoder.message_roles) retired_messages_.insert(id);
    auto closing = close_open_subagents();
    if (!co_await std::move(closing)) co_return Next::End;
    auto sending = send(ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, ctx_.root_session_id});
    if (!co_await std::move(sending) || cancelled_) co_return Next::End;
    stopping_ = false;
    stop_deadline_.reset();
    co_return Next::Go;
  }
  if (usage) {
    auto sending = send(std::move(*usage));
    if (!co_await std::move(sending)) co_return Next::End;
  }
  if (!queued_.empty()) {
    // Inputs still waiting in the channel came in during the turn too: the
    // server's report that ends it can be read before them.
    while (auto input = in_.sink.commands.try_recv()) queued_.push_back(std::move(*input));
    // What came in during the turn goes out as one next turn of the same
    // reply, each input marked as steered in.
    // An explicit command goes alone; plain inputs before it go together.
    std::string text;
    std::vector<std::string> attachments;
    const bool explicit_command = is_command_invocation(queued_.front().text);
    auto config = std::move(queued_.front().replacement);
    std::size_t taken = 0;
    for (auto& input : queued_) {
      // A new configuration starts a delivery of its own.
      if (taken > 0 && (explicit_command || is_command_invocation(input.text) || input.replacement)) break;
      ++taken;
      if (!text.empty()) text += "\n\n";
      text += proto::mentions::expand_prompt(input.text, HarnessKind::Opencode);
      for (auto& a : input.attachments) attachments.push_back(std::move(a));
      auto rotated = rotate_uuid(assistant_message_id_);
      auto sending = send(ev::Steered{std::move(rotated.first), std::move(rotated.second)});
      if (!co_await std::move(sending)) co_return Next::End;
    }
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (config) {
      auto applying = apply_model_config(*config);
      auto applied = co_await std::move(applying);
      if (!applied) {
        ++generation_;
        turn_ = OpenCodeTurnState::started(clock_.now(), in_.timings.stall, true);
        turn_closed_ = false;
        auto refusing = refuse_turn(applied.error().text());
        co_return co_await std::move(refusing);
      }
    }
    auto starting = start_turn(std::move(text), std::move(attachments), explicit_command);
    co_return co_await std::move(starting);
  }
  turn_closed_ = true;
  auto used = rotate_uuid(assistant_message_id_).first;
  auto completed = send(ev::AssistantMessageCompleted{std::move(used)});
  if (!co_await std::move(completed)) co_return Next::End;
  ev::Done done;
  done.session_id = ctx_.root_session_id;
  if (turn_.failed || (turn_.error_text && !turn_.output_seen)) {
    done.status = doc::DoneStatus::Errored;
    done.error = turn_.error_text;
  }
  const bool errored = done.status == doc::DoneStatus::Errored;
  auto sending = send(std::move(done));
  if (!co_await std::move(sending)) co_return Next::End;
  co_return errored ? Next::End : Next::Go;
}

rt::Awaitable<Next> Session::end_with_error(std::string message, bool turn_error_event) {
  if (!turn_closed_) {
    if (turn_error_event) {
      auto sending = send(ev::Error{message});
      (void)co_await std::move(sending);
    }
    auto closing = close_open_subagents();
    (void)co_await std::move(closing);
    ev::Done done{stopping_ ? doc::DoneStatus::Interrupted : doc::DoneStatus::Errored, std::nullopt,
                  stopping_ ? std::nullopt : std::optional(message), ctx_.root_session_id};
    turn_closed_ = true;
    auto sending = send(std::move(done));
    (void)co_await std::move(sending);
  } else {
    auto sending = send(ev::Error{message});
    (void)co_await std::move(sending);
  }
  co_return Next::End;
}

rt::Awaitable<Next> Session::server_exited() {
  auto& child = in_.running.child->child();
  {
    auto flushing = StderrTail::wait_flushed(in_.running.stderr_flushed, clock_);
    co_await std::move(flushing);
  }
  auto message = exit_error_message("opencode serve", child.status(), in_.running.stderr_tail);
  auto ending = end_with_error(std::move(message));
  co_return co_await std::move(ending);
}

rt::Awaitable<Next> Session::on_event(const json::Value& event) {
  if (stopping_) {
    // A stopped turn's late output is not shown; only the server's word
    // that the session is idle ends it.
    if (auto message = message_of(event)) retired_messages_.insert(std::move(*message));
    if (!turn_.running || !acknowledges_stop(event, ctx_.root_session_id)) co_return Next::Go;
    auto settling = settle();
    co_return co_await std::move(settling);
  }
  if (!retired_messages_.empty())
    if (auto message = message_of(event); message && retired_messages_.contains(*message)) co_return Next::Go;
  auto decoded = decode_event(event, ctx_, turn_, clock_.now());
  auto sending = send_all(std::move(decoded.events));
  if (!co_await std::move(sending)) co_return Next::End;
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& ask : decoded.permissions) {
    PermissionReply reply{server_.task_copy(), std::move(ask), directory(), in_.start.auto_approve,
                          in_.sink.input, requests_.child(), outcomes_.sender, generation_, clock_};
    (void)background_.spawn(ex, answer_permission(std::move(reply)));
  }
  for (auto& ask : decoded.questions) {
    std::optional<std::string> form_session;
    if (ask.form) form_session = ask.session_id;
    QuestionReply reply{server_.task_copy(), std::move(ask.request_id), std::move(form_session),
                        std::move(ask.questions), directory(),
                        in_.sink.input, requests_.child(), outcomes_.sender, generation_, clock_};
    (void)background_.spawn(ex, answer_question(std::move(reply)));
  }
  if (decoded.abort) {
    auto aborting = abort_session(server_, ctx_.root_session_id, directory(), abort_limit, clock_);
    (void)co_await std::move(aborting);
  }
  if (!turn_.running) co_return Next::Go;
  if (decoded.outcome == DecodeOutcome::Continue) {
    auto preempting = preempt_for_steer();
    co_await std::move(preempting);
    co_return Next::Go;
  }
  // The interruption a steer asked for settles the turn as usual; any other
  // came from elsewhere: the turn ends as interrupted, and the session with it.
  if (decoded.outcome == DecodeOutcome::Interrupted && !stopping_ && !turn_.preempting) {
    cancelled_ = true;
    stopping_ = true;
  }
  auto settling = settle();
  co_return co_await std::move(settling);
}

rt::Awaitable<Next> Session::on_bus(BusMessage message) {
  if (auto* event = std::get_if<bus::Event>(&message)) {
    auto decoding = on_event(event->value);
    co_return co_await std::move(decoding);
  }
  if (std::holds_alternative<bus::Connected>(message)) {
    if (cancelled_ || stopping_) co_return Next::Go;
    // Requests asked while the stream was down, by the run's session or one
    // of its subagents (the newer route set lists them per session); those
    // already taken up are skipped by the decoder.
    std::vector<std::string> sessions{ctx_.root_session_id};
    for (auto& id : subagent_sessions()) sessions.push_back(std::move(id));
    auto sweeping = rt::with_timeout(clock_, catch_up_limit,
                                     pending_requests(server_, std::move(sessions), directory()));
    auto pending = co_await std::move(sweeping);
    if (pending)
      for (const auto& event : *pending) {
        auto decoding = on_event(event);
        if (co_await std::move(decoding) == Next::End) co_return Next::End;
      }
    if (!turn_.running || turn_.awaiting_delivery) co_return Next::Go;
    // The turn may have ended while the stream was down: its idle report is
    // lost, so the server's word settles it.
    auto asking = session_busy(server_, ctx_.root_session_id, directory());
    auto busy = co_await std::move(asking);
    if (busy && !*busy) {
      auto settling = settle();
      co_return co_await std::move(settling);
    }
    co_return Next::Go;
  }
  auto& child = in_.running.child->child();
  if (auto* failed = std::get_if<bus::Failed>(&message)) {
    (void)child.try_wait();
    if (child.status()) {
      auto exiting = server_exited();
      co_return co_await std::move(exiting);
    }
    LOG_WARN(log_target, failed->text);
    auto ending = end_with_error(failed->text);
    co_return co_await std::move(ending);
  }
  (void)child.try_wait();
  if (child.status()) {
    auto flushing = StderrTail::wait_flushed(in_.running.stderr_flushed, clock_);
    co_await std::move(flushing);
  }
  auto ending = end_with_error(exit_error_message("opencode serve", child.status(), in_.running.stderr_tail));
  co_return co_await std::move(ending);
}

rt::Awaitable<Next> Session::on_outcome(RequestOutcome outcome) {
  if (outcome.generation != generation_ || !turn_.running || stopping_) {
    LOG_DEBUG(log_target, "ignoring a request outcome from a retired turn",
              {"update_generation", std::to_string(outcome.generation)},
              {"active_generation", std::to_string(generation_)});
    co_return Next::Go;
  }
  switch (outcome.kind) {
    case OutcomeKind::Delivered:
      if (turn_.awaiting_delivery) {
        turn_.awaiting_delivery = false;
        if (!turn_.activity_seen && in_.timings.stall) turn_.stall_deadline = clock_.now() + *in_.timings.stall;
        // A steer that came in while the prompt was on its way cuts the turn
        // short now that the server has it.
        auto preempting = preempt_for_steer();
        co_await std::move(preempting);
      }
      co_return Next::Go;
    case OutcomeKind::Blocked: {
      // The agent waits for a reply that will not come: its turn is aborted
      // on the server before it ends here.
      auto aborting = abort_session(server_, ctx_.root_session_id, directory(), abort_limit, clock_);
      (void)co_await std::move(aborting);
      break;
    }
    case OutcomeKind::DeliveryFailed:
      if (turn_.busy_seen) {
        // The server is working on the turn anyway.
        LOG_WARN(log_target, "prompt POST failed but the turn is running: " + outcome.text);
        turn_.awaiting_delivery = false;
        co_return Next::Go;
      }
      break;
    case OutcomeKind::PostFailed:
      break;
  }
  auto& child = in_.running.child->child();
  (void)child.try_wait();
  if (child.status()) {
    auto exiting = server_exited();
    co_return co_await std::move(exiting);
  }
  auto ending = end_with_error(std::move(outcome.text));
  co_return co_await std::move(ending);
}

rt::Awaitable<Next> Session::on_input(std::optional<SessionInput> input) {
  if (!input) co_return Next::Go;
  if (turn_.running) {
    queued_.push_back(std::move(*input));
    auto preempting = preempt_for_steer();
    co_await std::move(preempting);
    co_return Next::Go;
  }
  auto& child = in_.running.child->child();
  (void)child.try_wait();
  if (child.status()) {
    auto exiting = server_exited();
    co_return co_await std::move(exiting);
  }
  if (input->replacement) {
    auto applying = apply_model_config(*input->replacement);
    auto applied = co_await std::move(applying);
    if (!applied) {
      auto sending = send(ev::Error{applied.error().text()});
      (void)co_await std::move(sending);
      auto done = send(ev::Done{doc::DoneStatus::Errored, std::nullopt, applied.error().text(), ctx_.root_session_id});
      (void)co_await std::move(done);
      co_return Next::End;
    }
  }
  const bool explicit_command = is_command_invocation(input->text);
  auto text = proto::mentions::expand_prompt(input->text, HarnessKind::Opencode);
  auto starting = start_turn(std::move(text), std::move(input->attachments), explicit_command);
  co_return co_await std::move(starting);
}

rt::Awaitable<Next> Session::on_cancel() {
  queued_.clear();
  // A further stop while one awaits its acknowledgement changes nothing.
  if (stopping_) co_return Next::Go;
  if (!turn_.running) {
    // Nothing runs: the stop is only acknowledged, and the session stays.
    auto sending = send(ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, ctx_.root_session_id});
    co_return co_await std::move(sending) ? Next::Go : Next::End;
  }
  stopping_ = true;
  turn_.busy_seen = true;
  requests_.cancel();
  auto aborting = abort_session(server_, ctx_.root_session_id, directory(), abort_limit, clock_);
  auto aborted = co_await std::move(aborting);
  if (!aborted) {
    LOG_WARN(log_target, "turn stop abort failed; tearing the runtime down", {"error", aborted.error().text()});
    co_return Next::End;
  }
  stop_deadline_ = clock_.now() + in_.timings.stop_ack;
  auto ex = co_await boost::asio::this_coro::executor;
  abort_subagents_later(ex);
  co_return Next::Go;
}

rt::Awaitable<void> Session::preempt_for_steer() {
  // An interrupt sent before the server has the prompt could reach it first
  // and cut nothing, and the prompt would then run in full.
  if (!turn_.running || turn_.awaiting_delivery || turn_.preempting || cancelled_ || stopping_ || queued_.empty() ||
      !turn_.open_tool_calls.empty())
    co_return;
  turn_.preempting = true;
  turn_.busy_seen = true;
  auto aborting = abort_session(server_, ctx_.root_session_id, directory(), abort_limit, clock_);
  auto aborted = co_await std::move(aborting);
  // The queue then waits for the turn's own end.
  if (!aborted)
    LOG_WARN(log_target, "steer preempt abort failed; delivering at turn end", {"error", aborted.error().text()});
}

std::vector<std::string> Session::subagent_sessions() const {
  std::vector<std::string> ids;
  for (const auto& [id, child] : ctx_.registry.children) ids.push_back(id);
  for (const auto& [id, title] : ctx_.registry.unmatched) ids.push_back(id);
  return ids;
}

void Session::abort_subagents_later(const rt::Executor& ex) {
  auto ids = subagent_sessions();
  (void)background_.spawn(ex, abort_subagents(server_.task_copy(), ctx_.root_session_id, std::move(ids), directory(),
                                              clock_));
}

rt::Awaitable<Next> Session::on_settle_check() {
  auto asking = session_busy(server_, ctx_.root_session_id, directory(), busy_limit);
  auto busy = co_await std::move(asking);
  if (busy && !*busy) {
    auto settling = settle();
    co_return co_await std::move(settling);
  }
  turn_.quiet_period = std::min<rt::Duration>(turn_.quiet_period * 2, max_quiet);
  turn_.settle_at = clock_.now() + turn_.quiet_period;
  co_return Next::Go;
}

rt::Awaitable<Next> Session::on_stall() {
  const auto seconds = in_.timings.stall ? std::chrono::duration_cast<std::chrono::seconds>(*in_.timings.stall).count() : 60;
  auto message = fmt::format("opencode made no progress for {}s after the prompt. {}", seconds, provider_hint);
  auto sending = send(ev::Error{message});
  (void)co_await std::move(sending);
  auto aborting = abort_session(server_, ctx_.root_session_id, directory(), abort_limit, clock_);
  (void)co_await std::move(aborting);
  turn_closed_ = true;
  auto closing = close_open_subagents();
  (void)co_await std::move(closing);
  auto done = send(ev::Done{doc::DoneStatus::Errored, std::nullopt, message, ctx_.root_session_id});
  (void)co_await std::move(done);
  co_return Next::End;
}

rt::Awaitable<Next> Session::on_stop_unacknowledged() {
  LOG_WARN(log_target, "turn stop unacknowledged; tearing the runtime down");
  co_return Next::End;
}

rt::Awaitable<Next> Session::loop() {
  Never never;
  rt::Select select;
  auto& bus = bus_;
  auto& child = in_.running.child->child();
  TokenSource shutdown{in_.sink.shutdown};
  TokenSource dropped{in_.stream_dropped};
  TokenSource cancel{in_.sink.cancel};
  // A sink without a repeatable stop watches a notification never raised.
  rt::Notify unused_stop;
  rt::Notify& stop_notify = in_.sink.stop ? *in_.sink.stop : unused_stop;
  auto next_exit_check = clock_.now() + exit_poll;
  if (held_bus_) {
    auto message = std::move(*held_bus_);
    held_bus_.reset();
    auto handling = on_bus(std::move(message));
    if (co_await std::move(handling) == Next::End) co_return Next::End;
  }
  for (;;) {
    const bool watch_stall = turn_.running && !turn_.activity_seen && !turn_.awaiting_delivery && !stop_deadline_;
    Gated<TokenSource> cancel_gate{cancel, !stopping_ && !stop_seen_, never};
    Gated<rt::Notify> stop_signal{stop_notify, static_cast<bool>(in_.sink.stop), never};
    DeadlineSource stop{clock_, stop_deadline_, never};
    DeadlineSource stall{clock_, watch_stall ? turn_.stall_deadline : std::nullopt, never};
    DeadlineSource settle_check{clock_, turn_.running ? turn_.settle_at : std::nullopt, never};
    DeadlineSource exit_check{clock_, next_exit_check, never};
    Gated<rt::Receiver<SessionInput>> inputs{in_.sink.commands, !in_.sink.commands.is_closed(), never};
    const auto pick = [&]() -> int {
      if (shutdown.ready_now() || dropped.ready_now()) return 0;
      if (cancel_gate.ready_now() || stop_signal.ready_now()) return 1;
      if (stop.ready_now()) return 2;
      if (outcomes_.receiver.ready_now()) return 3;
      if (stall.ready_now()) return 4;
      if (settle_check.ready_now()) return 5;
      if (bus.receiver.ready_now()) return 6;
      if (exit_check.ready_now()) return 7;
      if (inputs.ready_now()) return 8;
      return -1;
    };
    int which = pick();
    if (which < 0) {
      co_await select.ready(shutdown, dropped, cancel_gate, stop_signal, stop, outcomes_.receiver, stall,
                            settle_check, bus.receiver, exit_check, inputs);
      which = pick();
      if (which < 0) continue;
    }
    Next next = Next::Go;
    switch (which) {
      case 0: next = Next::End; break;
      case 1: {
        // The token stops one turn per run; each raise of the sink's `stop`
        // is one stop.
        if (cancel_gate.ready_now()) stop_seen_ = true;
        else (void)stop_notify.try_take();
        auto cancelling = on_cancel();
        next = co_await std::move(cancelling);
        break;
      }
      case 2: {
        auto unacknowledged = on_stop_unacknowledged();
        next = co_await std::move(unacknowledged);
        break;
      }
      case 3: {
        auto outcome = co_await outcomes_.receiver.recv();
        if (!outcome) break;
        auto handling = on_outcome(std::move(*outcome));
        next = co_await std::move(handling);
        break;
      }
      case 4: {
        auto stalling = on_stall();
        next = co_await std::move(stalling);
        break;
      }
      case 5: {
        turn_.settle_at.reset();
        auto checking = on_settle_check();
        next = co_await std::move(checking);
        break;
      }
      case 6: {
        auto message = co_await bus.receiver.recv();
        if (!message) {
          message = bus::Unavailable{};
        }
        auto handling = on_bus(std::move(*message));
        next = co_await std::move(handling);
        break;
      }
      case 7: {
        next_exit_check = clock_.now() + exit_poll;
        (void)child.try_wait();
        if (child.status()) {
          auto exiting = server_exited();
          next = co_await std::move(exiting);
        }
        break;
      }
      case 8: {
        auto input = co_await in_.sink.commands.recv();
        auto handling = on_input(std::move(input));
        next = co_await std::move(handling);
        break;
      }
      default: break;
    }
    if (next == Next::End) co_return Next::End;
  }
}

rt::Awaitable<void> Session::start_reader() {
  auto ex = co_await boost::asio::this_coro::executor;
  const bool api = co_await server_.api_routes();
  reader_ = rt::spawn(ex, read_sse(EventBusSettings{server_.task_copy(), in_.timings.stream_silence,
                                                    in_.timings.health_timeout, in_.timings.stream_stall,
                                                    std::move(bus_.sender), api, clock_}));
  // The first prompt goes out once the stream is open, so that none of its
  // events is missed; a stream that takes longer than 15 s is caught up with.
  auto connecting = rt::with_timeout(clock_, std::chrono::seconds(15), bus_.receiver.wait_ready());
  (void)co_await std::move(connecting);
  if (bus_.receiver.ready_now()) {
    auto first = co_await bus_.receiver.recv();
    // The first connection needs no catch-up; anything else is the loop's.
    if (!first) held_bus_ = bus::Unavailable{};
    else if (!std::holds_alternative<bus::Connected>(*first)) held_bus_ = std::move(*first);
  }
}

rt::Awaitable<void> Session::run() {
  auto opening = open_session();
  auto opened = co_await std::move(opening);
  if (!opened) {
    auto sending = send(ev::Error{opened.error().text()});
    (void)co_await std::move(sending);
    auto done = send(ev::Done{doc::DoneStatus::Errored, std::nullopt, opened.error().text(), std::nullopt});
    (void)co_await std::move(done);
  } else {
    ctx_.root_session_id = *opened;
    ev::SessionStarted started{HarnessKind::Opencode, in_.start.model.value_or(""), {}, in_.start.cwd,
                               ctx_.root_session_id, assistant_message_id_};
    auto sending = send(std::move(started));
    bool open = co_await std::move(sending);
    if (open) {
      auto reading = read_setup();
      open = co_await std::move(reading);
    }
    if (open) {
      auto starting_reader = start_reader();
      co_await std::move(starting_reader);
    }
    if (open && stop_before_prompt()) {
      // A Stop asked while the session was opened or resumed: the prompt is
      // never posted, and the session stays for the next message.
      turn_.running = false;
      auto acknowledging = send(ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, ctx_.root_session_id});
      if (co_await std::move(acknowledging)) {
        auto looping = loop();
        (void)co_await std::move(looping);
      }
    } else if (open) {
      const bool explicit_command = is_command_invocation(in_.start.prompt);
      auto text = proto::mentions::expand_prompt(in_.start.prompt, HarnessKind::Opencode);
      auto starting = start_turn(std::move(text), in_.start.attachments, explicit_command);
      if (co_await std::move(starting) == Next::Go) {
        auto looping = loop();
        (void)co_await std::move(looping);
      }
    }
  }
  requests_.cancel();
  if (reader_) reader_->abort();
  background_.abort_all();
  co_await background_.wait();
  auto stopping = stop_server(in_.running);
  co_await std::move(stopping);
}

}  // namespace

std::optional<rt::Duration> stall_period_from(const env::Environment& env) {
  constexpr rt::Duration fallback = std::chrono::seconds(60);
  auto text = env.text("TESSARIN_OPENCODE_STALL_MS");
  if (!text || text->empty()) return fallback;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
}

std::optional<std::pair<std::string, std::string>> model_selection(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  auto slash = model->find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == model->size()) return std::nullopt;
  return std::pair{model->substr(0, slash), model->substr(slash + 1)};
}

rt::Awaitable<void> session_task(SessionHandOver hand_over) {
  Session session(std::move(hand_over));
  auto running = session.run();
  co_await std::move(running);
}

}  // namespace tessarin::harness::opencode
