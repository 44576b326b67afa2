// What the bound check (dispatch/bound_check.hpp) reads of the sessions: a
// chat's approvals as its last run asked for them, and whether its agent
// waits on a request as a permission or approval request.
//
// Shared by every call; each read takes the sessions' own locks briefly.
#pragma once

#include <memory>

#include "engine/dispatch/bound_check.hpp"
#include "engine/sessions/sessions.hpp"

namespace tessarin::engine::sessions {

class ChatApprovals final : public dispatch::SessionApprovals {
public:
  explicit ChatApprovals(std::weak_ptr<const Sessions> sessions) : sessions_(std::move(sessions)) {}

  // A chat that has not run since the engine started asks first.
  bool auto_approves(std::string_view chat_id) const override;
  // Fails closed: a request this engine cannot see waiting as a question
  // (a chat hosted on another device, a request already settled) counts as
  // one the agent may not answer; the host judges it again.
  bool asks_approval(std::string_view chat_id, std::string_view request_id) const override;

private:
  std::weak_ptr<const Sessions> sessions_;
};

}  // namespace tessarin::engine::sessions
