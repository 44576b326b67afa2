#include "harness/acp/session_task.hpp"

#include <charconv>
#include <csignal>
#include <deque>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "harness/acp/handshake.hpp"
#include "harness/acp/launch.hpp"
#include "harness/acp/normalizer.hpp"
#include "harness/acp/notifications.hpp"
#include "harness/acp/permissions.hpp"
#include "harness/acp/session_config.hpp"
#include "harness/acp/setup_request.hpp"
#include "harness/acp/subagents.hpp"
#include "harness/acp/turn_messages.hpp"
#include "harness/adapter/attachment_files.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/masking/redact.hpp"
#include "harness/pi/attachments.hpp"
#include "harness/process/terminate.hpp"
#include "harness/process/wait_sources.hpp"

namespace tessarin::harness::acp {

namespace ev = doc::event;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view log_target = "tessarin_harness::acp";
constexpr auto exit_grace = 200ms;
constexpr auto steer_delay = 2s;
constexpr auto steer_reply_grace = 1s;
constexpr auto closed_reply_wait = 50ms;
constexpr auto starved_delay = 2s;
constexpr auto input_tick = 100ms;
constexpr auto self_continuing_window = 3s;
// The agent's messages taken in one pass before the other sources are
// looked at again.
constexpr int incoming_burst = 64;

std::string sign_in_text(const std::string& name) {
  return fmt::format("{0} isn't signed in. Open Settings \xe2\x86\x92 Providers \xe2\x86\x92 {0}", name);
}

struct Prompt {
  std::string text;
  json::Array images;
};

enum class ReplyKind { Prompt, Steer };
struct Reply {
  ReplyKind kind = ReplyKind::Prompt;
  std::uint64_t generation = 0;
  HarnessResult<json::Value> result;
};

rt::Awaitable<void> await_reply(JsonRpcClient::PendingReply pending, ReplyKind kind, std::uint64_t generation,
                                rt::Sender<Reply> out) {
  auto got = co_await pending.get();
  HarnessResult<json::Value> result = got ? HarnessResult<json::Value>(std::move(*got))
                                          : HarnessResult<json::Value>(std::unexpected(
                                                HarnessError::protocol(got.error().chain_text())));
  (void)out.try_send(Reply{kind, generation, std::move(result)});
}

struct HandshakeDone {
  HandshakeResult result;
  rt::Receiver<JsonRpcIncoming> incoming;
};

rt::Awaitable<void> run_handshake(HandshakeInput input, rt::Receiver<JsonRpcIncoming> incoming,
                                  rt::Sender<std::shared_ptr<HandshakeDone>> out) {
  auto shaking = handshake(std::move(input), incoming);
  auto result = co_await std::move(shaking);
  auto done = std::make_shared<HandshakeDone>(HandshakeDone{std::move(result), std::move(incoming)});
  (void)out.try_send(std::move(done));
}

struct ConfigDone {
  HarnessResult<json::Value> result;
  rt::Receiver<JsonRpcIncoming> incoming;
};

// What a Devin model named mid-run stands for in the adapter's catalog
// (fetched when stale); none when the catalog has no route for it.
rt::Awaitable<std::optional<DevinSelection>> devin_selection_for(const AcpAgent& agent, const SessionStart& request,
                                                                 std::shared_ptr<DevinModelCache> cache,
                                                                 const env::Environment& env, const rt::Clock& clock,
                                                                 executable::ExecutableCachePtr executables) {
  if (!cache || !request.model || request.model->empty()) co_return std::nullopt;
  auto resolving = resolve_or_install_command(agent, env, clock, std::move(executables));
  auto command = co_await std::move(resolving);
  if (!command) co_return std::nullopt;
  auto listing = list_devin_models(command->program, agent.discovery_timeout, *cache, env, clock);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::nullopt;
  auto guard = co_await cache->mutex.lock();
  if (!cache->catalog) co_return std::nullopt;
  co_return devin_selection(cache->catalog->routes, *request.model, request.model_options);
}

struct ConfigCall {
  AcpAgent agent;
  SessionStart request;
  std::shared_ptr<DevinModelCache> devin_catalog;
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  json::Value description;
  std::string session_id;
  executable::ExecutableCachePtr executables;
};

// The configuration call of a changed run request (a Devin model resolved
// first), as a task of its own so that the owner's stop can end the wait for
// it. It owns copies of all it reads.
rt::Awaitable<void> run_config(JsonRpcClient client, rt::Receiver<JsonRpcIncoming> incoming, ConfigCall call,
                               rt::Sender<std::shared_ptr<ConfigDone>> out) {
  const auto& agent = call.agent;
  std::optional<DevinSelection> devin;
  if (agent.kind == HarnessKind::Devin) {
    auto selecting = devin_selection_for(agent, call.request, call.devin_catalog, call.env, call.clock.get(),
                                         call.executables);
    devin = co_await std::move(selecting);
  }
  ConfigStep step{agent.kind, [&agent](std::optional<ReasoningLevel> level) { return agent.reasoning_values(level); },
                  agent.fold_effort_variants, std::move(devin), agent.discovery_timeout};
  auto configuring = apply_session_config(client, incoming, std::move(call.description), chat_config(call.request),
                                          std::move(step), std::move(call.session_id), call.clock.get());
  auto result = co_await std::move(configuring);
  auto done = std::make_shared<ConfigDone>(ConfigDone{std::move(result), std::move(incoming)});
  (void)out.try_send(std::move(done));
}

bool session_matches(const json::Value& params, const std::string& session_id) {
  const auto* id = params.find("sessionId");
  return id == nullptr || !id->is_string() || id->as_string() == session_id;
}

std::string_view update_kind(const json::Value& params) {
  const auto* update = params.find("update");
  const auto* kind = update != nullptr ? update->find("sessionUpdate") : nullptr;
  return kind != nullptr && kind->is_string() ? std::string_view(kind->as_string()) : std::string_view();
}

class Session {
public:
  explicit Session(SessionTaskInput in)
      : in_(std::move(in)), clock_(in_.clock.get()), agent_(in_.agent), name_(agent_.display_name),
        questions_(std::make_shared<OpenQuestions>()) {
    in_.executables = executable::shared_or_own(std::move(in_.executables), clock_, in_.env);
    auto replies = rt::unbounded_channel<Reply>();
    replies_tx_ = std::move(replies.sender);
    replies_ = std::move(replies.receiver);
    kill_target_ = process::guarded_kill_target(in_.child->child());
    cancel_to_steer_ = !agent_.waits_for_turn_end;
  }

  rt::Awaitable<void> run() {
    executor_ = co_await boost::asio::this_coro::executor;
    auto starting = start();
    const bool started = co_await std::move(starting);
    if (started) {
      auto looping = loop();
      co_await std::move(looping);
    }
    auto ending = end_run(started);
    co_await std::move(ending);
  }

private:
  // ---- events
  rt::Awaitable<bool> send(doc::AgentEvent event) {
    if (in_.stream_dropped.is_cancelled()) co_return false;
    auto sending = in_.events.send(std::move(event));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  }

  rt::Awaitable<bool> send_all(std::vector<doc::AgentEvent> events) {
    if (events.empty()) co_return true;
    if (in_.stream_dropped.is_cancelled()) co_return false;
    for (auto& event : events) {
      if (std::holds_alternative<ev::ToolCall>(event)) open_tool_calls_.insert(std::get<ev::ToolCall>(event).id);
      if (std::holds_alternative<ev::ToolResult>(event)) open_tool_calls_.erase(std::get<ev::ToolResult>(event).id);
      auto sending = in_.events.send(std::move(event));
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
    }
    co_return true;
  }

  rt::Awaitable<bool> send_done(doc::DoneStatus status, std::optional<std::string> error) {
    doc::AgentEvent done = ev::Done{status, std::nullopt, std::move(error), session_id_};
    auto sending = send(std::move(done));
    co_return co_await std::move(sending);
  }

  rt::Awaitable<bool> send_steered() {
    auto [previous, next] = rotate_uuid(message_id_);
    doc::AgentEvent steered = ev::Steered{std::move(previous), std::move(next)};
    auto sending = send(std::move(steered));
    co_return co_await std::move(sending);
  }

  rt::Awaitable<bool> send_message_completed() {
    auto [previous, next] = rotate_uuid(message_id_);
    doc::AgentEvent completed = ev::AssistantMessageCompleted{std::move(previous)};
    auto sending = send(std::move(completed));
    co_return co_await std::move(sending);
  }

  // ---- start
  rt::Awaitable<bool> start() {
    const auto limit = agent_.timings.handshake + (in_.start.resume ? agent_.timings.replay : rt::Duration::zero());
    auto results = rt::channel<std::shared_ptr<HandshakeDone>>(1);
    HandshakeInput input{in_.client, agent_, in_.start, in_.events, clock_, in_.devin};
    auto shaking = rt::spawn(executor_, run_handshake(std::move(input), std::move(in_.incoming), std::move(results.sender)));
    Never never;
    rt::Select select;
    TokenSource stop{in_.sink.cancel};
    TokenSource shutdown{in_.sink.shutdown};
    TokenSource dropped{in_.stream_dropped};
    TokenSource sign_in{in_.sign_in};
    // A Stop of the turn while the session is made is held until it is:
    // the session stays for the next turn, and this one's prompt is never
    // sent.
    rt::Notify& interrupt = interrupt_signal();
    const auto timeout_at = clock_.now() + limit;
    std::optional<std::string> failure;
    std::shared_ptr<HandshakeDone> done;
    for (;;) {
      DeadlineSource timeout{clock_, timeout_at, never};
      DeadlineSource grace{clock_, exit_deadline_, never};
      ChildExit exit_source{&in_.child->child()};
      Gated<ChildExit> exited{exit_source, !child_exit_, never};
      auto ready = select.ready(results.receiver, timeout, exited, grace, stop, shutdown, dropped, sign_in, interrupt);
      const auto which = co_await std::move(ready);
      if (which == 8) {
        if (interrupt.try_take()) stopped_before_prompt_ = true;
        continue;
      }
      if (which == 0) {
        auto got = results.receiver.try_recv();
        if (!got) continue;
        done = std::move(*got);
        break;
      }
      if (which == 1) {
        failure = fmt::format("{} did not complete the ACP handshake within {}s (the agent may be waiting for a login "
                              "\xe2\x80\x94 try running it once in a terminal)",
                              name_, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        break;
      }
      if (which == 2) {
        child_exit_ = in_.child->child().status();
        if (kill_target_) process::send_signal(*kill_target_, SIGTERM);
        exit_deadline_ = clock_.now() + exit_grace;
        continue;
      }
      if (which == 3) {
        failure = fmt::format("{} exited during the ACP handshake", name_);
        break;
      }
      if (which == 4 || which == 5 || which == 6) {
        shaking.abort();
        stopping_ = true;
        done_after_stop_ = true;
        doc::AgentEvent interrupted = ev::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, std::nullopt};
        (void)co_await send(std::move(interrupted));
        co_return false;
      }
      failure = sign_in_text(name_);
      break;
    }
    if (failure) {
      shaking.abort();
      auto failing = fail_start(std::move(*failure));
      co_await std::move(failing);
      co_return false;
    }
    in_.incoming = std::move(done->incoming);
    if (auto* error = std::get_if<HarnessError>(&done->result)) {
      auto failing = fail_start(error->text());
      co_await std::move(failing);
      co_return false;
    }
    if (std::holds_alternative<SignInNeeded>(done->result)) {
      auto failing = fail_start(sign_in_text(name_));
      co_await std::move(failing);
      co_return false;
    }
    // The agent read the project's instruction files while it made, loaded
    // or resumed its session: only what was judged, or the start ends
    // before its model is sent anything.
    if (in_.own_reading) {
      auto changed = in_.own_reading->changed();
      in_.own_reading.reset();
      if (changed) {
        auto failing = fail_start(instructions::changed_refusal(name_, *changed));
        co_await std::move(failing);
        co_return false;
      }
    }
    auto& outcome = std::get<HandshakeOutcome>(done->result);
    session_id_ = outcome.session_id;
    supports_steering_ = outcome.steering_supported;
    supports_images_ = outcome.image_prompts;
    config_ = std::move(outcome.config);
    message_id_ = new_uuid_string();
    doc::AgentEvent started = ev::SessionStarted{agent_.kind, in_.start.model.value_or(""), {}, in_.start.cwd,
                                                 session_id_, message_id_};
    if (!co_await send(std::move(started))) co_return false;
    if (!outcome.commands.empty()) {
      doc::AgentEvent commands = ev::AvailableCommands{std::move(outcome.commands)};
      if (!co_await send(std::move(commands))) co_return false;
    }
    if (agent_.kind == HarnessKind::Devin) {
      devin_.emplace();
    } else {
      children_ = std::make_unique<ChildSessionTracker>(session_id_, home_dir_or_dot(in_.env) / ".grok/sessions",
                                                        in_.events, executor_, clock_);
    }
    stall_ = stall_time(in_.env, agent_.prompt_stall);
    auto preparing = prepare_prompt(in_.start.prompt, in_.start.attachments, in_.start.attachment_reach.by);
    auto prompt = co_await std::move(preparing);
    // A Stop of the turn before its prompt went out: the turn ends unsent,
    // the agent and its session staying for the next one.
    if (stopped_before_prompt_ || interrupt_signal().try_take()) {
      idle_ = true;
      auto sending = send_done(doc::DoneStatus::Interrupted, std::nullopt);
      co_return co_await std::move(sending);
    }
    first_prompt_ = true;
    send_prompt(std::move(prompt));
    co_return true;
  }

  // The owner's interrupt; a sink without one has one never raised.
  rt::Notify& interrupt_signal() { return in_.sink.stop ? *in_.sink.stop : unused_interrupt_; }

  rt::Awaitable<void> fail_start(std::string error) {
    if (child_exit_) {
      co_await StderrTail::wait_flushed(in_.flushed, clock_);
      error = fmt::format("{}; {}", error, exit_error_message(name_, child_exit_, in_.tail));
    } else {
      auto polled = in_.child->child().try_wait();
      if (polled && *polled) {
        co_await rt::sleep(clock_, exit_grace);
        error = fmt::format("{}; {}", error, exit_error_message(name_, *polled, in_.tail));
      } else if (auto tail = in_.tail.joined()) {
        // The tail is already masked; the exit message's scrub applies too.
        error = fmt::format("{}; stderr: {}", error, scrub_tokens(*tail));
      }
    }
    LOG_WARN(log_target, "agent setup failed", {"error", error});
    doc::AgentEvent done = ev::Done{doc::DoneStatus::Errored, std::nullopt, std::move(error), in_.start.resume};
    (void)co_await send(std::move(done));
    idle_ = true;
    stopping_ = true;
    done_after_stop_ = true;
  }

  // ---- prompts
  rt::Awaitable<Prompt> prepare_prompt(std::string text, std::vector<std::string> attachments, doc::AttachedBy by) {
    Prompt prompt{std::move(text), {}};
    if (supports_images_ && !attachments.empty()) {
      auto encoding = pi::encode_attachments(std::move(attachments), pi::pi_attachment_caps,
                                             attached_by(in_.start.attachment_reach, by));
      prompt.images = co_await std::move(encoding);
    }
    co_return prompt;
  }

  void send_prompt(Prompt prompt) {
    idle_ = false;
    open_tool_calls_.clear();
    last_activity_ = clock_.now();
    if (!first_prompt_) ++prompt_number_;
    first_prompt_ = false;
    prompt_id_.reset();
    if (agent_.prompt_markers) prompt_id_ = fmt::format("tessarin-p{}", prompt_number_);
    stall_deadline_.reset();
    if (stall_) stall_deadline_ = clock_.now() + *stall_;
    json::Object params;
    params.set("sessionId", session_id_);
    params.set("prompt", prompt_content(prompt.text, prompt.images));
    if (prompt_id_) {
      json::Object meta;
      meta.set("promptId", *prompt_id_);
      meta.set("requestId", *prompt_id_);
      params.set("_meta", std::move(meta));
    }
    prompt_ = std::move(prompt);
    ++prompt_generation_;
    prompt_outstanding_ = true;
    std::erase_if(helpers_, [](const rt::JoinHandle<void>& helper) { return helper.is_finished(); });
    auto pending = in_.client.send_request("session/prompt", std::move(params));
    helpers_.push_back(rt::spawn(executor_, await_reply(std::move(pending), ReplyKind::Prompt, prompt_generation_, replies_tx_)));
  }

  void send_steer(Prompt steer) {
    ++steer_generation_;
    auto pending =
        in_.client.send_request("_session/steering", steering_params(session_id_, steer.text, steer.images));
    steer_in_flight_ = std::move(steer);
    helpers_.push_back(rt::spawn(executor_, await_reply(std::move(pending), ReplyKind::Steer, steer_generation_, replies_tx_)));
  }

  void cancel_turn() {
    in_.client.notify("session/cancel", json::Value(cancel_params(agent_.kind, session_id_)));
  }

  bool self_continuing() const {
    const auto now = clock_.now();
    if (now - last_activity_ >= self_continuing_window) return false;
    return !turn_ended_at_ || last_activity_ > *turn_ended_at_ + 500ms;
  }

  // The agent is busy with a turn, a steer, or work of its own.
  bool busy() const {
    return prompt_outstanding_ || steer_timer_ || steer_in_flight_ || !queued_steers_.empty() ||
           !pending_steers_.empty() || !open_tool_calls_.empty() || self_continuing();
  }

  bool tick_enabled() const {
    return !pending_input_ && !deferred_inputs_.empty() && !stopping_ && !prompt_outstanding_ && !steer_timer_ &&
           !steer_in_flight_ && queued_steers_.empty() && pending_steers_.empty() && open_tool_calls_.empty();
  }

  // Steers queued behind a turn become one prompt.
  rt::Awaitable<bool> promote_queued_steers() {
    std::vector<Prompt> parts;
    if (steer_cancel_ && agent_.prompt_markers && evidence_number_ != prompt_number_) parts.push_back(prompt_);
    while (!queued_steers_.empty()) {
      auto steer = std::move(queued_steers_.front());
      queued_steers_.pop_front();
      if (!co_await send_steered()) co_return false;
      parts.push_back(std::move(steer));
    }
    Prompt combined;
    for (auto& part : parts) {
      if (!combined.text.empty() || &part != &parts.front()) combined.text += "\n\n";
      combined.text += part.text;
      for (auto& image : part.images) combined.images.push_back(std::move(image));
    }
    send_prompt(std::move(combined));
    co_return true;
  }

  // ---- loop
  rt::Awaitable<void> loop() {
    Never never;
    rt::Select select;
    TokenSource stop{in_.sink.cancel};
    TokenSource shutdown{in_.sink.shutdown};
    TokenSource dropped{in_.stream_dropped};
    TokenSource sign_in{in_.sign_in};
    rt::Notify& interrupt = interrupt_signal();
    bool yielded = false;
    while (!ended_) {
      // An input taken back from the deferred ones is read before the
      // receiver.
      if (pending_input_ && !stopping_) {
        auto input = std::move(*pending_input_);
        pending_input_.reset();
        co_await on_input(std::move(input), true);
        continue;
      }
      std::optional<rt::Instant> next;
      const auto consider = [&next](std::optional<rt::Instant> at) {
        if (at && (!next || *at < *next)) next = at;
      };
      if (prompt_outstanding_ && !stopping_) consider(stall_deadline_);
      if (!stopping_) consider(settle_deadline_);
      if (!stopping_) consider(steer_timer_);
      if (prompt_outstanding_ && !stopping_) consider(starved_deadline_);
      tick_at_.reset();
      if (tick_enabled()) {
        // While the agent works on its own the tick waits for it to go
        // quiet; nothing else might wake the loop then.
        tick_at_ = clock_.now() + input_tick;
        if (self_continuing()) tick_at_ = std::max(*tick_at_, last_activity_ + self_continuing_window);
      }
      consider(tick_at_);
      consider(kill_deadline_);
      consider(exit_deadline_);
      // With nothing queued, let the reader go on first: it usually holds
      // more lines of the same read, and parking costs more than a line.
      if (!yielded && !in_.incoming.ready_now()) {
        yielded = true;
        co_await boost::asio::post(executor_, boost::asio::use_awaitable);
        continue;
      }
      yielded = false;
      DeadlineSource deadline{clock_, next, never};
      ChildExit exit_source{&in_.child->child()};
      Gated<ChildExit> exited{exit_source, !child_exit_, never};
      Gated<rt::Receiver<SessionInput>> inputs{in_.sink.commands,
                                               inputs_open_ && !stopping_ && deferred_inputs_.empty(), never};
      Gated<TokenSource> stop_gate{stop, !stop_seen_, never};
      Gated<TokenSource> shutdown_gate{shutdown, !stop_seen_, never};
      Gated<rt::Notify> interrupt_gate{interrupt, !stopping_, never};
      auto ready = select.ready(in_.incoming, replies_, inputs, deadline, exited, stop_gate, shutdown_gate, dropped,
                                sign_in, interrupt_gate);
      const auto which = co_await std::move(ready);
      switch (which) {
        case 0: {
          // A burst of messages in one pass, up to a bound, so that the
          // other sources still get their turn soon: a select per line
          // costs more than the line.
          for (int taken = 0; taken < incoming_burst && !ended_; ++taken) {
            auto item = in_.incoming.try_recv();
            if (!item) {
              if (taken == 0 && in_.incoming.is_closed()) co_await agent_output_ended();
              break;
            }
            co_await on_incoming(std::move(*item));
            if (pending_input_) break;
            // A stop is looked for every few messages: it waits a few lines
            // at most, and a look takes the token's lock.
            if (taken % 8 == 7 && !stop_seen_ && (in_.sink.cancel.is_cancelled() || in_.sink.shutdown.is_cancelled()))
              break;
          }
          break;
        }
        case 1: {
          auto reply = replies_.try_recv();
          if (reply) co_await on_reply(std::move(*reply));
          break;
        }
        case 2: {
          auto input = in_.sink.commands.try_recv();
          if (!input && !in_.sink.commands.is_closed()) break;
          co_await on_input(std::move(input), false);
          break;
        }
        case 3: co_await on_deadline(); break;
        case 4: on_child_exit(); break;
        case 5:
        case 6: co_await on_stop(); break;
        case 7: ended_ = true; break;
        case 8: co_await on_sign_in(); break;
        default:
          if (interrupt.try_take()) co_await on_interrupt();
          break;
      }
    }
  }

  rt::Awaitable<void> on_incoming(JsonRpcIncoming item) {
    if (std::holds_alternative<JsonRpcClosed>(item)) {
      co_await agent_output_ended();
      co_return;
    }
    if (auto* request = std::get_if<JsonRpcRequest>(&item)) {
      stall_deadline_.reset();
      handle_request(executor_, in_.client, request->id, request->method, request->params, session_id_, questions_,
                     in_.sink.input, Approvals{in_.start.auto_approve});
      co_return;
    }
    auto& notification = std::get<JsonRpcNotification>(item);
    const auto& params = notification.params;
    if (!session_matches(params, session_id_)) co_return;
    last_activity_ = clock_.now();
    const bool is_update = notification.method == "session/update";
    const auto kind = is_update ? update_kind(params) : std::string_view();
    if (!(is_update &&
          (kind == "current_mode_update" || kind == "config_option_update" || kind == "available_commands_update")))
      stall_deadline_.reset();
    // The session description stays current for a later settings change.
    if (kind == "config_option_update" || kind == "current_mode_update")
      config_ = fold_updates(std::move(config_), session_id_, std::deque<json::Value>{params});
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk" || kind == "tool_call" ||
        kind == "tool_call_update" || kind == "plan")
      evidence_number_ = prompt_number_;
    static const std::string prompt_complete = "_" + std::string(grok_vendor) + "/session/prompt_complete";
    if (agent_.prompt_markers && notification.method == prompt_complete)
      prompt_completed(params);
    auto events = handle_notification(notification.method, std::move(notification.params), session_id_,
                                      devin_ ? &*devin_ : nullptr, children_.get());
    if (!co_await send_all(std::move(events))) {
      ended_ = true;
      co_return;
    }
    if (cancel_wanted_ && !cancel_sent_ && prompt_outstanding_ && open_tool_calls_.empty()) {
      cancel_turn();
      cancel_sent_ = true;
    }
  }

  // A prompt the agent reports finished by a notification ends as if it had
  // answered.
  void prompt_completed(const json::Value& params) {
    if (stopping_ || !prompt_outstanding_) return;
    const auto* sid = params.find("sessionId");
    if (sid == nullptr || !sid->is_string() || sid->as_string() != session_id_) return;
    std::optional<std::string> id;
    if (const auto* given = params.find("promptId"); given != nullptr && given->is_string()) id = given->as_string();
    if (id) {
      if (std::find(finished_prompt_ids_.begin(), finished_prompt_ids_.end(), *id) != finished_prompt_ids_.end()) return;
      if (id != prompt_id_) return;
    }
    const auto* reason = params.find("stopReason");
    json::Object result;
    result.set("stopReason", reason != nullptr && reason->is_string() ? reason->as_string() : std::string("end_turn"));
    ++prompt_generation_;  // the real reply, when it comes, is ignored
    (void)replies_tx_.try_send(Reply{ReplyKind::Prompt, prompt_generation_, json::Value(std::move(result))});
  }

  rt::Awaitable<void> drain_incoming() {
    while (auto item = in_.incoming.try_recv()) {
      if (std::holds_alternative<JsonRpcClosed>(*item)) {
        closed_seen_ = true;
        break;
      }
      if (auto* request = std::get_if<JsonRpcRequest>(&*item)) {
        handle_request(executor_, in_.client, request->id, request->method, request->params, session_id_, questions_,
                       in_.sink.input, Approvals{in_.start.auto_approve});
        continue;
      }
      auto& notification = std::get<JsonRpcNotification>(*item);
      auto events = handle_notification(notification.method, std::move(notification.params), session_id_, devin_ ? &*devin_ : nullptr,
                                        children_.get());
      if (!co_await send_all(std::move(events))) {
        ended_ = true;
        co_return;
      }
    }
  }

  rt::Awaitable<void> agent_output_ended() {
    if (prompt_outstanding_) {
      auto waiting = rt::with_timeout(clock_, closed_reply_wait, replies_.recv());
      auto reply = co_await std::move(waiting);
      if (reply && *reply && reply->value().kind == ReplyKind::Prompt &&
          reply->value().generation == prompt_generation_ && reply->value().result) {
        prompt_outstanding_ = false;
        auto result = std::move(reply->value().result);
        (void)co_await send_message_completed();
        if (auto usage = usage_from_reply(result)) (void)co_await send(std::move(*usage));
        auto outcome = turn_outcome(result, interrupted_ || stopping_);
        idle_ = true;
        if (stopping_) done_after_stop_ = true;
        (void)co_await send_done(outcome.status, outcome.error);
      }
    }
    ended_ = true;
  }

  rt::Awaitable<void> on_reply(Reply reply) {
    if (reply.kind == ReplyKind::Steer) {
      if (reply.generation != steer_generation_ || !steer_in_flight_) co_return;
      co_await on_steer_reply(std::move(reply.result));
      co_return;
    }
    if (!prompt_outstanding_ || reply.generation != prompt_generation_) co_return;
    co_await on_prompt_response(std::move(reply.result));
  }

  rt::Awaitable<void> on_steer_reply(HarnessResult<json::Value> result) {
    auto steer = std::move(*steer_in_flight_);
    steer_in_flight_.reset();
    std::string outcome = "promptRequired";
    std::string reason;
    if (!result) {
      LOG_DEBUG(log_target, "_session/steering failed (redelivering): " + result.error().text());
    } else {
      outcome = json::string_member_or_empty(*result, "outcome");
      if (outcome.empty()) outcome = "injected";
      reason = json::string_member_or_empty(*result, "reason");
    }
    if (!stopping_ && !interrupted_) {
      if (outcome == "promptRequired") {
        if (!prompt_outstanding_) {
          if (!co_await send_steered()) {
            ended_ = true;
            co_return;
          }
          send_prompt(std::move(steer));
        } else {
          if (reason == "noRunningTurn") {
            LOG_WARN(log_target, "steering answered noRunningTurn with a prompt outstanding; arming starved-turn recovery");
            starved_deadline_ = clock_.now() + starved_delay;
          }
          queued_steers_.push_back(std::move(steer));
        }
      } else if (prompt_outstanding_) {
        starved_deadline_.reset();
        co_await drain_incoming();
        if (!co_await send_steered()) {
          ended_ = true;
          co_return;
        }
      }
    }
    while (!pending_steers_.empty()) {
      auto next = std::move(pending_steers_.front());
      pending_steers_.pop_front();
      if (prompt_outstanding_ && !stopping_ && !steer_in_flight_) send_steer(std::move(next));
      else if (steer_in_flight_) {
        pending_steers_.push_front(std::move(next));
        break;
      } else {
        queued_steers_.push_back(std::move(next));
      }
    }
  }

  // The reply of the steer still in flight when its turn ended, waited for
  // a moment: an agent that took the steer into the ending turn must not
  // get it again as the next prompt. No reply in time counts as a refusal.
  rt::Awaitable<HarnessResult<json::Value>> late_steer_reply() {
    const auto deadline = clock_.now() + steer_reply_grace;
    for (;;) {
      const auto left = deadline - clock_.now();
      if (left <= rt::Duration::zero()) break;
      auto waiting = rt::with_timeout(clock_, left, replies_.recv());
      auto got = co_await std::move(waiting);
      if (!got || !*got) break;
      auto reply = std::move(**got);
      // Anything else waiting here belongs to a turn already over.
      if (reply.kind == ReplyKind::Steer && reply.generation == steer_generation_) co_return std::move(reply.result);
    }
    co_return harness_fail(HarnessError::protocol("no steering reply within a second of the turn's end"));
  }

  rt::Awaitable<void> settle_steer_at_turn_end() {
    auto waiting = late_steer_reply();
    auto result = co_await std::move(waiting);
    auto steer = std::move(*steer_in_flight_);
    steer_in_flight_.reset();
    ++steer_generation_;  // a reply that comes later still is not looked at
    std::string outcome = "promptRequired";
    if (result) {
      outcome = json::string_member_or_empty(*result, "outcome");
      if (outcome.empty()) outcome = "injected";
    } else {
      LOG_DEBUG(log_target, "_session/steering failed (redelivering): " + result.error().text());
    }
    if (outcome == "promptRequired" && !stopping_ && !interrupted_) {
      queued_steers_.push_back(std::move(steer));
      co_return;
    }
    if (!co_await send_steered()) ended_ = true;
  }

  rt::Awaitable<void> on_prompt_response(HarnessResult<json::Value> result) {
    prompt_outstanding_ = false;
    settle_deadline_.reset();
    if (!result && (closed_seen_ || in_.incoming.is_closed() || in_.child->child().status())) {
      ended_ = true;
      co_return;
    }
    turn_ended_at_ = clock_.now();
    open_tool_calls_.clear();
    stall_deadline_.reset();
    starved_deadline_.reset();
    if (prompt_id_) {
      finished_prompt_ids_.push_back(*prompt_id_);
      while (finished_prompt_ids_.size() > finished_prompt_limit) finished_prompt_ids_.pop_front();
      prompt_id_.reset();
    }
    if (steer_in_flight_) {
      co_await settle_steer_at_turn_end();
      if (ended_) co_return;
    }
    while (!pending_steers_.empty()) {
      queued_steers_.push_back(std::move(pending_steers_.front()));
      pending_steers_.pop_front();
    }
    co_await drain_incoming();
    if (ended_) co_return;
    if (!co_await send_message_completed()) {
      ended_ = true;
      co_return;
    }
    if (auto usage = usage_from_reply(result))
      if (!co_await send(std::move(*usage))) {
        ended_ = true;
        co_return;
      }
    const bool interrupted = std::exchange(interrupted_, false);
    const bool cancel_sent = std::exchange(cancel_sent_, false);
    if (cancel_sent && !interrupted && !stopping_ && result) {
      steer_cancel_ = !queued_steers_.empty();
      cancel_wanted_ = false;
      if (!queued_steers_.empty()) {
        if (!co_await promote_queued_steers()) ended_ = true;
        co_return;
      }
    } else {
      steer_cancel_ = false;
      cancel_wanted_ = false;
    }
    auto outcome = turn_outcome(result, interrupted || stopping_);
    if (!stopping_ && agent_.default_auth_method && !result &&
        result.error().text().find("(code -32000)") != std::string::npos)
      outcome.error = sign_in_text(name_);
    idle_ = true;
    if (stopping_) done_after_stop_ = true;
    const bool sent = co_await send_done(outcome.status, outcome.error);
    if (!sent || stopping_ || (!result && !interrupted)) {
      ended_ = true;
      co_return;
    }
    if (!queued_steers_.empty()) {
      if (!co_await promote_queued_steers()) ended_ = true;
      co_return;
    }
    if (!inputs_open_) ended_ = true;
  }

  // Brings the session in line with a changed run request, watching the
  // owner's stop meanwhile. False when the input is dropped: the call
  // failed (the turn it would start ends errored) or the run stopped.
  rt::Awaitable<bool> apply_replacement(const SessionStart& replacement) {
    auto results = rt::channel<std::shared_ptr<ConfigDone>>(1);
    ConfigCall call{agent_, replacement, in_.devin_catalog, in_.env, clock_, config_, session_id_, in_.executables};
    auto configuring = run_config(in_.client, std::move(in_.incoming), std::move(call), std::move(results.sender));
    auto task = rt::spawn(executor_, std::move(configuring));
    rt::Select select;
    TokenSource stop{in_.sink.cancel};
    TokenSource shutdown{in_.sink.shutdown};
    TokenSource dropped{in_.stream_dropped};
    std::shared_ptr<ConfigDone> done;
    for (;;) {
      auto ready = select.ready(results.receiver, stop, shutdown, dropped);
      const auto which = co_await std::move(ready);
      if (which == 0) {
        auto got = results.receiver.try_recv();
        if (!got) continue;
        done = std::move(*got);
        break;
      }
      // The agent's messages went with the call: the run ends here.
      task.abort();
      deferred_inputs_.clear();
      if (which != 3) {
        stopping_ = true;
        stop_seen_ = true;
      }
      ended_ = true;
      co_return false;
    }
    in_.incoming = std::move(done->incoming);
    if (!done->result) {
      const auto message = done->result.error().text();
      if (!co_await send_steered()) {
        ended_ = true;
        co_return false;
      }
      doc::AgentEvent error = ev::Error{message};
      if (!co_await send(std::move(error))) {
        ended_ = true;
        co_return false;
      }
      idle_ = true;
      if (!co_await send_done(doc::DoneStatus::Errored, message)) ended_ = true;
      co_return false;
    }
    config_ = std::move(*done->result);
    co_return true;
  }

  rt::Awaitable<void> on_input(std::optional<SessionInput> input, bool was_deferred) {
    if (!input) {
      inputs_open_ = false;
      if (!prompt_outstanding_ && queued_steers_.empty()) ended_ = true;
      co_return;
    }
    if (input->replacement) {
      // A changed model or option waits for the agent to be quiet: it
      // applies to the turn it starts, not to the one running.
      if (busy()) {
        if (was_deferred) deferred_inputs_.push_front(std::move(*input));
        else deferred_inputs_.push_back(std::move(*input));
        co_return;
      }
      auto replacement = std::move(*input->replacement);
      auto applying = apply_replacement(replacement);
      if (!co_await std::move(applying)) co_return;
      in_.start.model = replacement.model;
      in_.start.model_options = replacement.model_options;
      in_.start.reasoning = replacement.reasoning;
    }
    auto preparing = prepare_prompt(std::move(input->text), std::move(input->attachments), input->attached_by);
    auto prompt = co_await std::move(preparing);
    if (!prompt_outstanding_) {
      if (steer_timer_) {
        queued_steers_.push_back(std::move(prompt));
      } else if (!open_tool_calls_.empty() || (turn_ended_at_ && self_continuing())) {
        LOG_INFO(log_target, "steer into a self-continuing session; cancelling the unowned turn before prompting");
        cancel_turn();
        queued_steers_.push_back(std::move(prompt));
        steer_timer_ = clock_.now() + steer_delay;
      } else {
        if (!co_await send_steered()) {
          ended_ = true;
          co_return;
        }
        send_prompt(std::move(prompt));
      }
      co_return;
    }
    if (!supports_steering_) {
      queued_steers_.push_back(std::move(prompt));
      cancel_wanted_ = cancel_to_steer_;
      if (cancel_to_steer_ && !cancel_sent_ && open_tool_calls_.empty()) {
        cancel_turn();
        cancel_sent_ = true;
      }
    } else if (!steer_in_flight_) {
      send_steer(std::move(prompt));
    } else {
      pending_steers_.push_back(std::move(prompt));
    }
  }

  rt::Awaitable<void> on_deadline() {
    const auto now = clock_.now();
    if (exit_deadline_ && now >= *exit_deadline_) {
      ended_ = true;
      co_return;
    }
    if (kill_deadline_ && now >= *kill_deadline_) {
      prompt_outstanding_ = false;
      if (kill_target_) process::send_signal(*kill_target_, sigterm_sent_ ? SIGKILL : SIGTERM);
      if (!sigterm_sent_) {
        sigterm_sent_ = true;
        kill_deadline_ = now + agent_.timings.kill_grace;
      } else {
        kill_deadline_.reset();
      }
      co_return;
    }
    if (prompt_outstanding_ && !stopping_ && stall_ && stall_deadline_ && now >= *stall_deadline_) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*stall_).count();
      doc::AgentEvent error = ev::Error{fmt::format("{} did not respond to the prompt at all (no wire activity for {}s). {}",
                                                    name_, secs, agent_.stall_text)};
      if (co_await send(std::move(error))) {
        idle_ = true;
        (void)co_await send_done(doc::DoneStatus::Errored, fmt::format("{} is unresponsive \xe2\x80\x94 the run was closed.", name_));
      }
      idle_ = true;
      ended_ = true;
      co_return;
    }
    if (settle_deadline_ && now >= *settle_deadline_ && !stopping_) {
      settle_deadline_.reset();
      if (prompt_outstanding_ && interrupted_) {
        LOG_WARN(log_target, fmt::format("{} did not settle a stopped turn within {}s; retiring the process", name_,
                                         std::chrono::duration_cast<std::chrono::seconds>(agent_.timings.settle).count()));
        (void)co_await send_message_completed();
        stopping_ = true;
        ended_ = true;
      }
      co_return;
    }
    if (starved_deadline_ && now >= *starved_deadline_ && prompt_outstanding_ && !stopping_) {
      co_await settle_starved_turn();
      co_return;
    }
    if (tick_at_ && now >= *tick_at_ && tick_enabled() && !self_continuing()) {
      tick_at_.reset();
      pending_input_ = std::move(deferred_inputs_.front());
      deferred_inputs_.pop_front();
      co_return;
    }
    if (steer_timer_ && now >= *steer_timer_ && !stopping_) {
      steer_timer_.reset();
      if (prompt_outstanding_) co_return;
      co_await start_next_steer();
    }
  }

  // The next queued steer becomes the next prompt; without one, a closed
  // input ends the run.
  rt::Awaitable<void> start_next_steer() {
    if (!queued_steers_.empty()) {
      auto steer = std::move(queued_steers_.front());
      queued_steers_.pop_front();
      if (!co_await send_steered()) {
        ended_ = true;
        co_return;
      }
      send_prompt(std::move(steer));
    } else if (!inputs_open_) {
      ended_ = true;
    }
  }

  // The agent refused a steer for want of a running turn while its prompt
  // is still unanswered: the turn is dead; end it and go on with the steer.
  rt::Awaitable<void> settle_starved_turn() {
    LOG_WARN(log_target,
             "prompt response missing past turn-end evidence; settling the dead turn (and promoting any queued steer)");
    starved_deadline_.reset();
    prompt_outstanding_ = false;
    ++prompt_generation_;  // a late response is ignored
    settle_deadline_.reset();
    stall_deadline_.reset();
    turn_ended_at_ = clock_.now();
    open_tool_calls_.clear();
    if (!co_await send_message_completed()) {
      ended_ = true;
      co_return;
    }
    idle_ = true;
    const auto status = std::exchange(interrupted_, false) ? doc::DoneStatus::Interrupted : doc::DoneStatus::Completed;
    if (!co_await send_done(status, std::nullopt)) {
      ended_ = true;
      co_return;
    }
    co_await start_next_steer();
  }

  void on_child_exit() {
    child_exit_ = in_.child->child().status();
    kill_deadline_.reset();
    if (kill_target_) process::send_signal(*kill_target_, SIGTERM);
    exit_deadline_ = clock_.now() + exit_grace;
  }

  // The owner's stop: the turn is cancelled, then the child is signalled.
  rt::Awaitable<void> on_stop() {
    stopping_ = true;
    stop_seen_ = true;
    queued_steers_.clear();
    pending_steers_.clear();
    steer_in_flight_.reset();
    deferred_inputs_.clear();
    pending_input_.reset();
    if (!prompt_outstanding_) {
      ended_ = true;
      co_return;
    }
    interrupted_ = true;
    cancel_turn();
    cancel_sent_ = true;
    cancel_open_questions(*questions_, in_.client);
    if (kill_target_) kill_deadline_ = clock_.now() + agent_.timings.stop_grace;
    co_return;
  }

  // The owner's interrupt: the running turn is cancelled and has the settle
  // time to end; the agent and its session stay for the next turn.
  rt::Awaitable<void> on_interrupt() {
    queued_steers_.clear();
    pending_steers_.clear();
    steer_in_flight_.reset();
    deferred_inputs_.clear();
    pending_input_.reset();
    cancel_wanted_ = false;
    if (!prompt_outstanding_) {
      idle_ = true;
      auto sending = send_done(doc::DoneStatus::Interrupted, std::nullopt);
      if (!co_await std::move(sending)) ended_ = true;
      co_return;
    }
    interrupted_ = true;
    settle_deadline_ = clock_.now() + agent_.timings.settle;
    if (!cancel_sent_) {
      cancel_turn();
      cancel_sent_ = true;
    }
    cancel_open_questions(*questions_, in_.client);
    co_return;
  }

  rt::Awaitable<void> on_sign_in() {
    if (stopping_ || idle_) {
      ended_ = true;
      co_return;
    }
    idle_ = true;
    (void)co_await send_done(doc::DoneStatus::Errored, sign_in_text(name_));
    ended_ = true;
  }

  rt::Awaitable<void> end_run(bool started) {
    if (started && devin_) {
      const auto status = stopping_ ? doc::DoneStatus::Interrupted : doc::DoneStatus::Errored;
      for (auto& event : devin_->close_running(status))
        if (!co_await send(std::move(event))) break;
    }
    if (started && !in_.stream_dropped.is_cancelled() && !in_.events.is_closed()) {
      if (stopping_ && !done_after_stop_) {
        (void)co_await send_done(doc::DoneStatus::Interrupted, std::nullopt);
      } else if (!stopping_ && !idle_) {
        auto status = child_exit_;
        if (!status) {
          auto waiting = rt::with_timeout(clock_, exit_grace, in_.child->child().wait());
          auto waited = co_await std::move(waiting);
          if (waited) status = *waited;
        }
        if (kill_target_) process::send_signal(*kill_target_, SIGTERM);
        co_await StderrTail::wait_flushed(in_.flushed, clock_);
        (void)co_await send_done(doc::DoneStatus::Errored, exit_error_message(name_, status, in_.tail));
      }
    }
    for (auto& task : questions_->tasks) task.abort();
    questions_->tasks.clear();
    children_.reset();  // running tails finish as interrupted
    in_.client = JsonRpcClient();
    auto stopping = in_.child->shutdown({}, agent_.timings.kill_grace);
    co_await std::move(stopping);
    for (auto& helper : helpers_) helper.abort();
  }

  SessionTaskInput in_;
  const rt::Clock& clock_;
  const AcpAgent& agent_;
  const std::string& name_;
  rt::Executor executor_;
  std::shared_ptr<OpenQuestions> questions_;
  rt::Notify unused_interrupt_;
  rt::Sender<Reply> replies_tx_;
  rt::Receiver<Reply> replies_;
  std::vector<rt::JoinHandle<void>> helpers_;
  std::optional<process::SignalTarget> kill_target_;
  std::optional<DevinTracker> devin_;
  std::unique_ptr<ChildSessionTracker> children_;

  std::string session_id_;
  std::string message_id_;
  json::Value config_;
  bool supports_steering_ = false;
  bool supports_images_ = false;
  bool cancel_to_steer_ = false;
  Prompt prompt_;
  bool prompt_outstanding_ = false;
  bool first_prompt_ = true;
  std::uint64_t prompt_generation_ = 0;
  std::uint64_t steer_generation_ = 0;
  std::uint64_t prompt_number_ = 1;
  std::uint64_t evidence_number_ = 0;
  std::optional<std::string> prompt_id_;
  std::deque<std::string> finished_prompt_ids_;
  std::set<std::string> open_tool_calls_;
  rt::Instant last_activity_{};
  std::optional<rt::Instant> turn_ended_at_;
  std::optional<rt::Duration> stall_;
  std::optional<rt::Instant> stall_deadline_;
  std::deque<Prompt> queued_steers_;
  std::deque<Prompt> pending_steers_;
  std::optional<Prompt> steer_in_flight_;
  std::optional<rt::Instant> steer_timer_;
  std::optional<rt::Instant> starved_deadline_;
  std::optional<rt::Instant> tick_at_;
  std::deque<SessionInput> deferred_inputs_;
  std::optional<SessionInput> pending_input_;
  std::optional<rt::Instant> settle_deadline_;
  std::optional<rt::Instant> kill_deadline_;
  std::optional<int> child_exit_;
  std::optional<rt::Instant> exit_deadline_;
  bool inputs_open_ = true;
  bool cancel_wanted_ = false;
  bool cancel_sent_ = false;
  bool steer_cancel_ = false;
  bool stopping_ = false;
  bool stop_seen_ = false;
  bool stopped_before_prompt_ = false;
  bool interrupted_ = false;
  bool idle_ = false;
  bool done_after_stop_ = false;
  bool sigterm_sent_ = false;
  bool closed_seen_ = false;
  bool ended_ = false;
};

}  // namespace

std::optional<rt::Duration> stall_time(const env::Environment& env, std::optional<rt::Duration> agent_default) {
  auto value = env.raw("TESSARIN_ACP_PROMPT_STALL_MS");
  if (!value) return agent_default;
  std::string_view digits(*value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return agent_default;
  if (ms == 0) return std::nullopt;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::milliseconds(ms));
}

rt::Awaitable<void> session_task(SessionTaskInput input) {
  Session session(std::move(input));
  auto running = session.run();
  co_await std::move(running);
}

}  // namespace tessarin::harness::acp
