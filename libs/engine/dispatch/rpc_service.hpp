// The engine's RPC service: the one handler behind every door (the local
// channel, paired computers, the device room), and the last gate of a call's
// envelope. For each call it completes the agent's origin, applies the mesh
// gate and the bound check, sends the call to the device or the Cloud where it must run, and
// otherwise hands it to the family handler or the arm of the method table.
//
// Built once by the assembly and never changed; shared by every call, each
// of which holds a reference for its whole life. The frame keeps nothing
// between calls and holds no lock across a wait.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime/clock.hpp"
#include "engine/dispatch/bound_check.hpp"
#include "engine/dispatch/call_handler.hpp"
#include "engine/dispatch/cloud_router.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/login_relays.hpp"
#include "engine/dispatch/views.hpp"
#include "rpc/device_room/peer_links.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

// The services the frame itself reaches. Everything but the device id and
// the method table is optional: an engine without it routes and answers as
// such an engine must.
struct DispatchServices {
  std::string device_id;
  std::shared_ptr<const MethodTable> methods;
  std::shared_ptr<const RegistryView> registry;
  std::shared_ptr<RemotePeers> remote_peers;
  std::shared_ptr<rpc::device_room::PeerLinks> device_room;
  // Ends every live voice session (before a call that changes the
  // credentials they run under).
  std::function<void()> reset_voice_sessions;
  // The Cloud's side of calls aimed at it.
  std::shared_ptr<CloudRouter> cloud{};
  // The browser side of agent sign-ins forwarded to another device.
  std::shared_ptr<LoginRelays> login_relays{};
  // What agents' and paired devices' calls may reach (bound_check.hpp);
  // without a judge, its part is not bounded.
  std::shared_ptr<const AgentBounds> agent_bounds{};
  std::shared_ptr<const SessionApprovals> session_approvals{};
  std::shared_ptr<const AutomationBounds> automation_bounds{};
  std::shared_ptr<const AttachmentBounds> attachment_bounds{};
  std::reference_wrapper<const rt::Clock> clock;
};

class RpcService final : public CallHandler, public std::enable_shared_from_this<RpcService> {
public:
  static std::shared_ptr<RpcService> create(DispatchServices services);

  rt::Awaitable<CallResult> handle_call(Call call) override;

  const std::string& device_id() const noexcept { return services_.device_id; }
  const DispatchServices& services() const noexcept { return services_; }

  explicit RpcService(DispatchServices services) : services_(std::move(services)) {}

private:
  DispatchServices services_;
};

// The texts of families whose component this engine lacks.
inline constexpr std::string_view automations_unavailable = "automations are not available";
inline constexpr std::string_view remote_access_local_only = "Remote access is only managed on the device itself";
inline constexpr std::string_view stays_here_refusal = "forbidden: paired devices can't forward calls to other devices";
inline constexpr std::string_view auth_unavailable = "auth unavailable";
inline constexpr std::string_view cloud_needs_sign_in =
    "Cloud needs a signed-in Tessarin account with sync on. Sign in from Settings \u2192 Account.";

}  // namespace tessarin::engine::dispatch
