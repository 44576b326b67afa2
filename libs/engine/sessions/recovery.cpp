// Recovery at start: the runs the previous engine left in flight, found by
// their resume markers.
#include "base/log/log.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/transcript.hpp"
#include "engine/sessions/turn_loop.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
constexpr std::string_view recovered_note_id = "e-recovered";
constexpr std::string_view crashed_note = "Run interrupted: the engine stopped before the turn finished.";
}  // namespace

std::size_t Sessions::recover_stale_sessions() {
  const auto& dir = opts_.journal_dir;
  std::size_t handled = 0;
  for (auto& marker : read_resume_markers(dir)) {
    const std::string chat = marker.chat_id;
    if (!opts_.doc_host) break;
    auto opened = opts_.doc_host->open_chat(chat);
    if (!opened) {
      LOG_WARN(log_target, "stale session left for later", {"chat", chat}, {"error", opened.error().chain_text()});
      continue;
    }
    const bool stopped = marker_exists(dir, chat, stopped_ending);
    const bool shut_down = marker_exists(dir, chat, shutdown_ending);
    auto note = shut_down ? shutdown_note : crashed_note;
    if (auto closed = close_streaming_messages(*(*opened)->doc, recovered_note_id, note, clock().wall_ms()); !closed)
      LOG_WARN(log_target, "stale messages could not be closed", {"chat", chat}, {"error", closed.error().chain_text()});
    remove_marker(dir, chat, shutdown_ending);
    ++handled;

    // A turn the agent started by itself is closed, not run again.
    if (stopped || marker.message_id.empty() || !opts_.executor) {
      remove_marker(dir, chat, stopped_ending);
      remove_marker(dir, chat, resume_ending);
      append_journal(chat, doc::event::Done{doc::DoneStatus::Interrupted, std::nullopt, std::nullopt, std::nullopt});
      set_status(chat, SessionStatus::Idle, false, std::nullopt, TurnOutcomeStatus::Interrupted);
      continue;
    }
    // The run goes on: its message is started again, resuming the agent's
    // own session where the marker names one.
    {
      std::lock_guard lock(requests_mu_);
      interrupted_runs_.insert_or_assign(chat, InterruptedRun{std::nullopt, marker.message_id,
                                                              marker.request.attachments, 0});
    }
    TurnStart start{.chat_id = chat,
                    .kind = marker.harness,
                    .request = to_session_start(marker.request),
                    .message_id = marker.message_id};
    auto work = [self = shared_from_this(), start = std::move(start)]() mutable -> rt::Awaitable<void> {
      auto chat_id = start.chat_id;
      auto started = co_await self->start_turn(std::move(start));
      if (!started) {
        LOG_WARN(log_target, "interrupted run could not be resumed", {"chat", chat_id},
                 {"error", started.error().chain_text()});
        remove_marker(self->journal_dir(), chat_id, resume_ending);
        self->set_status(chat_id, SessionStatus::Idle, false, std::nullopt, TurnOutcomeStatus::Interrupted);
      } else if (!started->empty())
        LOG_INFO(log_target, "resumed a run interrupted by the last stop", {"chat", chat_id});
    };
    [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
  }
  if (handled > 0) LOG_INFO(log_target, "stale sessions recovered on boot", {"recovered", handled});
  return handled;
}

}  // namespace tessarin::engine::sessions
