// Recovery at start: the runs the previous engine left in flight, found by
// their resume markers.
#include <memory>
#include <optional>

#include "base/log/log.hpp"
#include "engine/dochost/queued_delivery.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/transcript.hpp"
#include "engine/sessions/turn_loop.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
constexpr std::string_view recovered_note_id = "e-recovered";
constexpr std::string_view crashed_note = "Run interrupted: the engine stopped before the turn finished.";
// Holds the chat in the table's set of resumes on their way until released
// (or dropped, also with an abandoned task).
class ResumeOnItsWay {
public:
  ResumeOnItsWay(std::shared_ptr<Sessions> sessions, std::string chat_id)
      : sessions_(std::move(sessions)), chat_id_(std::move(chat_id)) {
    if (sessions_) sessions_->mark_resume_on_its_way(chat_id_, true);
  }
  ResumeOnItsWay(ResumeOnItsWay&& other) noexcept
      : sessions_(std::move(other.sessions_)), chat_id_(std::move(other.chat_id_)) {}
  ResumeOnItsWay(const ResumeOnItsWay&) = delete;
  ResumeOnItsWay& operator=(const ResumeOnItsWay&) = delete;
  ResumeOnItsWay& operator=(ResumeOnItsWay&&) = delete;
  ~ResumeOnItsWay() { release(); }
  void release() {
    if (sessions_) sessions_->mark_resume_on_its_way(chat_id_, false);
    sessions_.reset();
  }

private:
  std::shared_ptr<Sessions> sessions_;
  std::string chat_id_;
};

}  // namespace

Result<std::size_t> Sessions::recover_stale_sessions() {
  if (auto swept = sweep_set_aside_markers(opts_.journal_dir))
    LOG_INFO(log_target, "markers set aside by the last engine removed", {"count", swept});
  return resume_interrupted_runs();
}

Result<std::size_t> Sessions::resume_interrupted_runs() {
  const auto& dir = opts_.journal_dir;
  auto markers = load_resume_markers(dir);
  if (!markers) return std::unexpected(std::move(markers.error()));
  std::size_t handled = 0;
  for (auto& marker : *markers) {
    const std::string chat = marker.chat_id;
    if (!opts_.doc_host) break;
    // The markers are the data folder's, the chats their organisation's:
    // a chat of another workspace is taken up once the engine is in it,
    // never opened or run in this one's store and registry.
    if (!registry_holds(chat)) continue;
    // A chat of the workspace just entered that already runs again.
    if (has_runtime(chat) || turn_starting(chat) || resume_on_its_way(chat)) continue;
    const bool stopped = marker_exists(dir, chat, stopped_ending);
    // A turn the agent started by itself is closed, not run again.
    const bool resumes = !stopped && !marker.message_id.empty() && opts_.executor;
    // Opening the chat starts its queue's delivery: a run about to be
    // resumed is a prompt on its way, which the queue waits for.
    ResumeOnItsWay on_its_way(resumes ? shared_from_this() : nullptr, chat);
    auto opened = opts_.doc_host->open_chat(chat);
    if (!opened) {
      LOG_WARN(log_target, "stale session left for later", {"chat", chat}, {"error", opened.error().chain_text()});
      continue;
    }
    // A reply that ended complete before the marker went answered its
    // message: the run is over, only its marker was left.
    std::optional<std::string> answered;
    if (resumes)
      if (auto messages = (*opened)->doc->read_messages())
        answered = complete_reply_to(*messages, marker.message_id);
    const bool shut_down = marker_exists(dir, chat, shutdown_ending);
    auto note = shut_down ? shutdown_note : crashed_note;
    if (auto closed = close_streaming_messages(*(*opened)->doc, recovered_note_id, note, clock().wall_ms()); !closed)
      LOG_WARN(log_target, "stale messages could not be closed", {"chat", chat}, {"error", closed.error().chain_text()});
    remove_marker(dir, chat, shutdown_ending);
    ++handled;

    if (answered) {
      LOG_INFO(log_target, "a run that ended before the last stop is not run again", {"chat", chat});
      remove_marker(dir, chat, stopped_ending);
      remove_marker(dir, chat, resume_ending);
      set_status(chat, SessionStatus::Idle, false, answered, TurnOutcomeStatus::Completed);
      on_its_way.release();
      // The queue was held while the marker stood: what it holds goes now.
      auto work = [self = shared_from_this(), chat]() -> rt::Awaitable<void> { co_await self->deliver_queued(chat); };
      [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
      continue;
    }
    if (!resumes) {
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
    auto work = [self = shared_from_this(), start = std::move(start),
                 on_its_way = std::move(on_its_way)]() mutable -> rt::Awaitable<void> {
      auto chat_id = start.chat_id;
      auto started = co_await self->start_turn(std::move(start));
      on_its_way.release();
      if (!started) {
        LOG_WARN(log_target, "interrupted run could not be resumed", {"chat", chat_id},
                 {"error", started.error().chain_text()});
        remove_marker(self->journal_dir(), chat_id, resume_ending);
        self->set_status(chat_id, SessionStatus::Idle, false, std::nullopt, TurnOutcomeStatus::Interrupted);
      } else if (!started->empty()) {
        LOG_INFO(log_target, "resumed a run interrupted by the last stop", {"chat", chat_id});
        co_return;
      }
      // No turn came of it: what the queue held back goes now.
      co_await self->deliver_queued(chat_id);
    };
    [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
  }
  return handled;
}

void Sessions::mark_resume_on_its_way(std::string_view chat_id, bool on_its_way) {
  std::lock_guard lock(requests_mu_);
  if (!on_its_way) {
    if (auto it = resumes_on_their_way_.find(chat_id); it != resumes_on_their_way_.end()) resumes_on_their_way_.erase(it);
    return;
  }
  resumes_on_their_way_.emplace(chat_id);
}

rt::Awaitable<void> Sessions::deliver_queued(std::string chat_id) {
  auto opened = co_await open_chat(chat_id);
  if (!opened || !opts_.doc_host) co_return;
  co_await dochost::send_queued_messages(opts_.doc_host, std::move(*opened));
}

}  // namespace tessarin::engine::sessions
