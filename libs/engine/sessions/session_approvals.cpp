/*
 * Answers both approval questions from the live sessions, locked anew on each call; once they are
 * gone, nothing is auto-approved and a request counts as an approval.
 */
#include "engine/sessions/session_approvals.hpp"

namespace tessarin::engine::sessions {

bool ChatApprovals::auto_approves(std::string_view chat_id) const {
  auto sessions = sessions_.lock();
  if (!sessions) return false;
  auto last = sessions->last_run_request(chat_id);
  return last && last->auto_approve;
}

bool ChatApprovals::asks_approval(std::string_view chat_id, std::string_view request_id) const {
  auto sessions = sessions_.lock();
  return !sessions || sessions->refuses_agent_answer(chat_id, request_id);
}

}  // namespace tessarin::engine::sessions
