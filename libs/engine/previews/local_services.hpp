// Connecting a preview stream to one of this device's dev servers: the
// catalog's entry for the service id, a check that the process behind it is
// still the one that was published, then a plain TCP connection. A stream
// for "agent-login:<login id>" goes to that sign-in's callback listener.
//
// Beside the catalog handle only the sign-in lookup, under its own lock;
// safe from many tasks at once. The catalog's lock is held only while the
// entry is copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class LocalPreviewServices final : public PreviewServices {
public:
  explicit LocalPreviewServices(std::shared_ptr<PreviewCatalog> catalog) : catalog_(std::move(catalog)) {}

  // Set once the sign-ins exist; until then relayed callbacks find nothing.
  void set_sign_in_callbacks(SignInCallbackPorts ports);

  // "preview service stopped" for an unknown id, "preview process changed;
  // waiting for rediscovery" when the process is no longer the published
  // one, else the connection or its error. Every device reaches the same
  // services.
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string> peer, std::string service_id) override;

private:
  std::shared_ptr<PreviewCatalog> catalog_;
  mutable std::mutex sign_ins_mutex_;
  SignInCallbackPorts sign_ins_;  // under sign_ins_mutex_
};

}  // namespace tessarin::engine::previews
