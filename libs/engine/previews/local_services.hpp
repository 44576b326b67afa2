// Connecting a preview stream to one of this device's dev servers: the
// catalog's entry for the service id, a check that the process behind it is
// still the one that was published, then a plain TCP connection. A stream
// for "agent-login:<login id>" goes to that sign-in's callback listener.
//
// Beside the catalog handle only the sign-in lookup, fixed at construction;
// safe from many tasks at once. The catalog's lock is held only while the
// entry is copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/previews/catalog.hpp"
#include "engine/previews/preview_mux.hpp"
#include "engine/previews/socket.hpp"

namespace tessarin::engine::previews {

inline constexpr std::string_view agent_login_prefix = "agent-login:";

// The loopback port of an agent sign-in waiting for the browser callback
// that `peer` relays as the service "agent-login:<login id>"; none: the
// service names no agent sign-in; an error: the refusal's text.
using SignInCallbackPorts =
    std::function<Result<std::optional<std::uint16_t>>(std::string_view peer, std::string_view service_id)>;

// The sign-ins' side of relayed callbacks, as the engine's agent accounts
// hand it to the previews.
struct RelayedSignIns {
  SignInCallbackPorts ports;
};

class LocalPreviewServices final : public PreviewServices {
public:
  // Without `sign_ins`, relayed callbacks find no sign-in.
  explicit LocalPreviewServices(std::shared_ptr<PreviewCatalog> catalog, SignInCallbackPorts sign_ins = {})
      : catalog_(std::move(catalog)), sign_ins_(std::move(sign_ins)) {}

  // "preview service stopped" for an unknown id, "preview process changed;
  // waiting for rediscovery" when the process is no longer the published
  // one, else the connection or its error. Every device reaches the same
  // services.
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string> peer, std::string service_id) override;

private:
  std::shared_ptr<PreviewCatalog> catalog_;
  const SignInCallbackPorts sign_ins_;
};

}  // namespace tessarin::engine::previews
