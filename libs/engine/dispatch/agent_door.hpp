// Where an agent session's credential meets the method table. On the local
// channel a connection that came with a credential is served by an
// `AgentDoor` in front of the window's own door chain: each call must come
// while the credential lives and be one the method's agent column (and, for
// Mutate, its op row's) lets an agent make; it is then marked as the
// credential's chat's (`Call::agent`), and the dispatcher writes its origin
// from that mark. The doors of the user's other devices hold a call that an
// agent started there (it carries an `agentOrigin`) to the same columns.
//
// The doors are shared by every call of their connections; they hold no
// lock across a wait and keep nothing between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dispatch/agent_credentials.hpp"
#include "engine/dispatch/call_handler.hpp"
#include "rpc/server.hpp"

namespace tessarin::engine::dispatch {

inline constexpr std::string_view agent_session_ended = "this agent session has ended: its credential no longer works";

// Why an agent may not make this call, as the user reads it; none when it
// may. A Mutate call must name an op whose row lets agents use it; an
// agent's params are an object (or none), so that the origin written into
// them is the one the arm reads.
std::optional<std::string> agent_refusal(const Call& call);
// "X is not available to agents: only the Tessarin window can do that".
std::string window_only_refusal(std::string_view what);

class AgentDoor final : public CallHandler {
public:
  AgentDoor(std::shared_ptr<const AgentCredentials> credentials, CredentialKey key, std::shared_ptr<CallHandler> next)
      : credentials_(std::move(credentials)), key_(key), next_(std::move(next)) {}
  rt::Awaitable<CallResult> handle_call(Call call) override;

private:
  std::shared_ptr<const AgentCredentials> credentials_;
  CredentialKey key_;
  std::shared_ptr<CallHandler> next_;
};

// On the other devices' doors: a call whose params carry an `agentOrigin`
// is refused as an agent's call here would be.
class AgentOriginHook final : public CallHandler {
public:
  explicit AgentOriginHook(std::shared_ptr<CallHandler> next) : next_(std::move(next)) {}
  rt::Awaitable<CallResult> handle_call(Call call) override;

private:
  std::shared_ptr<CallHandler> next_;
};

// The local channel's admission: the window's token is served by `window`;
// a live agent credential by an AgentDoor in front of it; anything else is
// refused.
rpc::Admission local_admission(std::shared_ptr<const std::string> window_token, std::shared_ptr<CallHandler> window,
                               std::shared_ptr<const AgentCredentials> agents);

}  // namespace tessarin::engine::dispatch
