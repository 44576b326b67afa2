// The held-sends stage of a run: the request a held run was sent with, and
// the park of a run that must wait for the chat's running turn.
#include "base/runtime/blocking.hpp"
#include "engine/sessions/held_sends.hpp"
#include "engine/sessions/turn_preparation.hpp"

namespace tessarin::engine::sessions {

void TurnPreparation::take_held_request(Run& run) {
  // A run held while another turn ran comes back from the queue as a
  // plain message: it keeps the request it was sent with.
  auto& chat = *run.chat;
  auto& request = run.request;
  std::lock_guard lock(chat.held_runs_mu);
  if (auto held = chat.held_run_requests.extract(run.payload.message_id)) {
    auto prompt = std::move(request.prompt);
    auto attachments = std::move(request.attachments);
    request = std::move(held.mapped());
    request.prompt = std::move(prompt);
    request.attachments = std::move(attachments);
  }
}

rt::Awaitable<Result<bool>> TurnPreparation::hold_send_stage(Run& run, doc::HarnessKind kind) {
  const auto& chat_id = run.chat->chat_id;
  auto holder = table();
  auto running = running_harness(*holder, chat_id);
  bool hold = running && *running != kind;
  if (!hold) hold = co_await should_hold_send(*holder, chat_id, kind, run.request);
  if (!hold) co_return false;
  HeldSend send{run.payload.message_id, run.request.prompt, run.command.issued_at, false, run.request};
  auto park = [host = run.host, chat = run.chat, send = std::move(send)]() mutable {
    return hold_send(*host, *chat, std::move(send));
  };
  auto parked = co_await rt::run_blocking(std::move(park));
  if (!parked) co_return fail(std::move(parked.error()));
  co_return true;
}

}  // namespace tessarin::engine::sessions
