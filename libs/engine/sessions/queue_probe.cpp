/*
 * Answers questions about a chat's turns, resumes and run requests from the session table, which
 * it reaches through a weak pointer. Each query takes a shared pointer for its own length, so the
 * table cannot go away halfway through an answer. Once the table is gone the answers are false or
 * empty.
 */
#include "engine/sessions/queue_probe.hpp"

#include "engine/dochost/queued_delivery.hpp"
#include "engine/sessions/sessions.hpp"

namespace tessarin::engine::sessions {

namespace {

class QueueProbe final : public dochost::SessionProbe {
public:
  explicit QueueProbe(std::weak_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}

  bool turn_running(std::string_view chat_id) const override {
    auto table = sessions_.lock();
    return table && table->is_turn_running(chat_id);
  }

  std::optional<std::string> turn_opening(std::string_view chat_id) const override {
    auto table = sessions_.lock();
    return table ? table->turn_opening(chat_id) : std::nullopt;
  }

  bool resume_on_its_way(std::string_view chat_id) const override {
    auto table = sessions_.lock();
    return table && table->resume_on_its_way(chat_id);
  }

  // A resume that waits for its limit, is being dispatched or resumes a
  // cut turn goes first; one that only carries the user's text lets the
  // queue go on.
  bool held_for_usage_limit(std::string_view chat_id) const override {
    auto table = sessions_.lock();
    // A table without limit resumes holds no queue back, nor does a chat without an entry.
    if (!table || !table->limit_resumes()) return false;
    auto entry = table->limit_resumes()->get(chat_id);
    if (!entry) return false;
    const auto& saved = entry->saved;
    // An entry with from_text set, not in flight, without resuming_since and in a state other than
    // Waiting gives false; any one of these four being otherwise holds the queue.
    return entry->in_flight || saved.resuming_since || !saved.from_text ||
           saved.state == doc::LimitResumeState::Waiting;
  }

  std::optional<doc::RunRequest> run_request(std::string_view chat_id,
                                             const doc::QueuedMessageEntry& message) const override {
    auto table = sessions_.lock();
    if (!table) return std::nullopt;
    // The table builds the request from the chat and the prompt, then message_run_request combines
    // it with the queued message; when the table has none to give, the answer is empty.
    auto start = table->run_request_for(chat_id, message.request.prompt);
    if (!start) return std::nullopt;
    return dochost::message_run_request(std::move(*start), message);
  }

private:
  std::weak_ptr<Sessions> sessions_;
};

}  // namespace

std::shared_ptr<const dochost::SessionProbe> queue_probe(std::weak_ptr<Sessions> sessions) {
  return std::make_shared<QueueProbe>(std::move(sessions));
}

}  // namespace tessarin::engine::sessions
