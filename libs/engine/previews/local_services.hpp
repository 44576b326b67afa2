// Connecting a preview stream to one of this device's dev servers: the
// catalog's entry for the service id, a check that the process behind it is
// still the one that was published, then a plain TCP connection.
//
// No state beyond the catalog handle; safe from many tasks at once. The
// catalog's lock is held only while the entry is copied.
#pragma once

#include <memory>
#include <string_view>

#include "engine/previews/catalog.hpp"
#include "engine/previews/preview_mux.hpp"
#include "engine/previews/socket.hpp"

namespace tessarin::engine::previews {

class LocalPreviewServices final : public PreviewServices {
public:
  explicit LocalPreviewServices(std::shared_ptr<PreviewCatalog> catalog) : catalog_(std::move(catalog)) {}

  // "preview service stopped" for an unknown id, "preview process changed;
  // waiting for rediscovery" when the process is no longer the published
  // one, else the connection or its error. Every device reaches the same
  // services.
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string> peer, std::string service_id) override;

private:
  std::shared_ptr<PreviewCatalog> catalog_;
};

}  // namespace tessarin::engine::previews
