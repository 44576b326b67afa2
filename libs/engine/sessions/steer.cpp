// A message steered into a chat's running turn, and the interrupt of a
// running or starting turn.
#include <algorithm>
#include <chrono>

#include "base/log/log.hpp"
#include "engine/sessions/carried_context.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/transcript.hpp"
#include "engine/sessions/turn_loop.hpp"
#include "harness/adapter/helpers.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
constexpr std::chrono::milliseconds settle_poll{10};
}  // namespace

rt::Awaitable<Result<SteerOutcome>> Sessions::steer_turn(SteerRequest steer) {
  const auto& chat = steer.chat_id;
  std::string runtime_id;
  rt::Sender<TurnInput> turn_tx;
  std::shared_ptr<RuntimeShared> shared;
  doc::HarnessKind kind{};
  bool resuming = false;
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat);
    if (it == runtimes_.end() || !it->second.accepts_turns || it->second.shared->closed.load())
      co_return SteerOutcome::NoLiveTurn;
    runtime_id = it->second.runtime_id;
    turn_tx = it->second.turn_tx;
    shared = it->second.shared;
    kind = it->second.kind;
    resuming = it->second.start.resume.has_value();
  }
  if (auto refusal = proto::invocation::check_native_skills(steer.text, kind)) co_return fail(*refusal);
  std::string message_id = steer.message_id.value_or("");
  if (message_id.empty()) message_id = harness::new_uuid_string();
  std::optional<SessionStart> request = last_run_request(chat);
  if (request) {
    request->prompt = steer.text;
    request->attachments.clear();
  }

  if (opts_.harnesses->is_held(kind)) co_return SteerOutcome::Held;
  // The user's message stands in the chat before the agent can answer it;
  // a steer that finds no turn leaves it for the turn its caller starts.
  auto opened = co_await open_chat(chat);
  if (!opened) co_return fail(std::move(opened.error()));
  auto now = clock().wall_ms();
  auto at = steer.issued_at_ms > 0 ? std::min(steer.issued_at_ms, now) : now;
  auto written = user_message_if_new(*(*opened)->doc, message_id, steer.text, at, opts_.device_id);
  if (!written) co_return fail(std::move(written.error()));
  std::optional<std::string> carried;
  if (!shared->context_delivered.load())
    carried = carried_context_prompt(*(*opened)->doc, kind, steer.text, resuming);
  {
    std::lock_guard lock(shared->pending_mu);
    if (shared->closed.load()) co_return SteerOutcome::NoLiveTurn;
    shared->pending_inputs.push_back(PendingInput{steer.text, message_id, request, carried.has_value(), false});
  }
  TurnInput input{agent_prompt(carried ? *carried : steer.text, kind), {}, message_id, std::nullopt};
  auto sent = co_await turn_tx.send(std::move(input));
  shared->wake.notify_one();
  if (!sent) {
    shared->remove_pending(message_id);
    co_return SteerOutcome::NoLiveTurn;
  }
  if (request) call_turn_hook(chat, request->cwd);

  if (entry_equals(chat, runtime_id)) {
    if (carried) shared->context_delivered.store(true);
    set_status(chat, SessionStatus::Working, false);
    record_last_message(chat, steer.text);
    co_return SteerOutcome::Delivered;
  }
  // The runtime went away meanwhile: it either took the message or left it.
  if (shared->remove_pending(message_id)) co_return SteerOutcome::NoLiveTurn;
  record_last_message(chat, steer.text);
  co_return SteerOutcome::Delivered;
}

rt::Awaitable<bool> Sessions::interrupt_turn(std::string chat_id) {
  if (!is_turn_running(chat_id) && !runtime_busy(chat_id) && !turn_starting(chat_id)) co_return false;
  // A start under way ends the turn it registers by itself; what it leaves
  // is interrupted as a running turn is.
  const bool starting = request_stop(chat_id);
  if (starting) co_await starts_settled(chat_id);
  (void)co_await end_running_turn(std::move(chat_id));
  co_return true;
}

rt::Awaitable<Result<bool>> Sessions::stop_chat_turn(std::string chat_id) {
  if (!keeps_session_after_stop(chat_id)) co_return co_await stop_chat_session(std::move(chat_id));
  // A parked session has no turn to stop: it stays as it is.
  if (!is_turn_running(chat_id) && !runtime_busy(chat_id) && !turn_starting(chat_id)) co_return false;
  const bool starting = request_stop(chat_id);
  if (starting) co_await starts_settled(chat_id);
  auto ended = co_await end_running_turn(std::move(chat_id));
  if (ended == ShutDown::StillRunning)
    co_return fail("The chat's agent did not stop; its processes are still running.");
  co_return true;
}

bool Sessions::keeps_session_after_stop(std::string_view chat_id) const {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  return it != runtimes_.end() && it->second.harness && it->second.harness->keeps_session_after_stop();
}

rt::Awaitable<std::optional<ShutDown>> Sessions::end_running_turn(std::string chat_id) {
  std::string runtime_id;
  std::shared_ptr<RuntimeShared> shared;
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat_id);
    if (it != runtimes_.end() && it->second.interruptible && it->second.shared->interrupt_ready.load() &&
        !it->second.shared->closed.load()) {
      runtime_id = it->second.runtime_id;
      shared = it->second.shared;
    }
  }
  if (!shared) {
    // An agent that cannot end a turn alone loses its runtime instead; a
    // runtime already ending (a stopped start's) is waited for.
    co_return co_await shut_down_runtime(chat_id);
  }
  shared->drop_waiters();
  shared->interrupt.store(true);
  shared->wake.notify_one();
  const auto deadline = clock().now() + stop_settle_limit;
  while (clock().now() < deadline && entry_equals(chat_id, runtime_id) && shared->busy.load() != 0)
    co_await rt::sleep(clock(), settle_poll);
  if (entry_equals(chat_id, runtime_id) && shared->busy.load() != 0) {
    LOG_WARN(log_target, "turn stop did not settle; tearing the runtime down", {"chat", chat_id});
    co_return co_await shut_down_runtime(chat_id);
  }
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  if (it == runtimes_.end() || it->second.runtime_id != runtime_id) co_return ShutDown::Ended;
  // The Stop is spent on the turn it ended: a later turn of the session that
  // stays is resumed after an engine restart as any turn is.
  if (it->second.harness && it->second.harness->keeps_session_after_stop()) it->second.stop_requested = false;
  co_return std::nullopt;
}

}  // namespace tessarin::engine::sessions
