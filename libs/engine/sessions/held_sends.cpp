#include "engine/sessions/held_sends.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/sessions/transcript.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";

// An agent without a description waits, to be safe.
bool must_wait_for(const std::vector<harness::HarnessInfo>& infos, doc::HarnessKind kind) {
  for (const auto& info : infos)
    if (info.id == kind) return !info.supports_steering || info.steering_mode == harness::SteeringModeName::TurnBoundary;
  return true;
}
}  // namespace

std::optional<doc::HarnessKind> running_harness(const Sessions& sessions, std::string_view chat_id) {
  if (!sessions.is_turn_running(chat_id)) return std::nullopt;
  auto live = sessions.runtime_view(chat_id);
  if (!live) return std::nullopt;
  return live->kind;
}

rt::Awaitable<bool> should_hold_send(const Sessions& sessions, std::string chat_id,
                                     std::optional<doc::HarnessKind> kind,
                                     std::optional<harness::SessionStart> request) {
  if (!sessions.is_turn_running(chat_id)) co_return false;
  auto live = sessions.runtime_view(chat_id);
  if (!live || !live->running) co_return false;
  if (kind && request && sessions.would_replace(chat_id, *kind, *request)) co_return false;
  const auto running_kind = live->kind;
  auto infos = co_await sessions.harnesses()->infos();
  co_return must_wait_for(infos, running_kind);
}

Result<std::size_t> reserve_steer_slot(dochost::OpenChat& chat, std::string_view message_id) {
  std::lock_guard lock(chat.held_steers_mu);
  auto queue = chat.doc->read_queue();
  std::vector<std::string> kept;
  for (const auto& entry : queue)
    if (std::find(chat.held_steers.begin(), chat.held_steers.end(), entry.id) != chat.held_steers.end())
      kept.push_back(entry.id);
  chat.held_steers = std::move(kept);
  std::size_t position = 0;
  while (position < queue.size() &&
         std::find(chat.held_steers.begin(), chat.held_steers.end(), queue[position].id) != chat.held_steers.end())
    ++position;
  chat.held_steers.emplace_back(message_id);
  return position;
}

Result<void> hold_send(dochost::DocHost& host, dochost::OpenChat& chat, HeldSend send) {
  doc::QueuedMessageEntry entry;
  entry.id = send.message_id;
  entry.request.prompt = send.text;
  if (send.request) entry.request.attachments = send.request->attachments;
  entry.issued_by = host.device_id();
  entry.issued_at = std::min(host.clock().wall_ms(), send.issued_at);
  if (chat.doc->queue_index_of(entry.id)) return {};
  if (send.request) {
    std::lock_guard lock(chat.held_runs_mu);
    chat.held_run_requests.insert_or_assign(entry.id, *send.request);
  }
  if (send.steer) {
    auto position = reserve_steer_slot(chat, entry.id);
    if (!position) return fail(std::move(position.error()));
    if (auto r = chat.doc->insert_queued_message(*position, entry); !r) return r;
  } else if (auto r = chat.doc->append_queued_message(entry); !r) {
    return r;
  }
  chat.queue_paused.store(false);
  host.publish_queue(chat);
  return {};
}

void cancel_held_sends(dochost::DocHost& host, dochost::OpenChat& chat) {
  std::vector<std::string> ids;
  {
    std::lock_guard runs(chat.held_runs_mu);
    std::lock_guard steers(chat.held_steers_mu);
    for (auto& [id, request] : chat.held_run_requests) ids.push_back(id);
    chat.held_run_requests.clear();
    for (auto& id : chat.held_steers)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    chat.held_steers.clear();
  }
  bool taken_any = false;
  for (const auto& id : ids) {
    auto taken = chat.doc->take_queued_message(id);
    if (!taken || !*taken) continue;
    taken_any = true;
    const auto& entry = **taken;
    auto written = user_message_if_new(*chat.doc, entry.id, entry.request.prompt, entry.issued_at, host.device_id());
    if (!written)
      LOG_WARN(log_target, "cancelled held send write failed", {"chat", chat.chat_id},
               {"error", written.error().chain_text()});
  }
  if (taken_any) host.publish_queue(chat);
}

}  // namespace tessarin::engine::sessions
