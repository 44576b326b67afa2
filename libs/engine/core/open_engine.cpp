#include "base/log/log.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/core/services.hpp"

namespace tessarin::engine {

std::shared_ptr<auth::Auth> EngineCore::auth() const {
  std::lock_guard lock(auth_mutex_);
  return auth_;
}

void EngineCore::set_auth(std::shared_ptr<auth::Auth> a) {
  std::lock_guard lock(auth_mutex_);
  auth_ = std::move(a);
}

Result<std::shared_ptr<EngineCore>> open_engine(EngineOpen in) {
  // Any failure below drops the core on return, and with it the engine
  // lock, for the next engine.
  auto core = std::make_shared<EngineCore>();
  core->data_dir = in.profile.data_dir;
  core->profile_dir = in.profile.profile_dir;
  core->org_id = in.profile.org_id;
  core->user_id = in.profile.user_id;
  core->workspace_scope = in.profile.workspace_scope;
  core->default_harness = in.default_harness;
  core->device_id = in.device_id;
  core->info = in.info;
  core->lock = std::move(in.lock);
  for (const auto& service : engine_services()) {
    if (auto opened = service.open(*core, in); !opened) {
      LOG_ERROR("tessarin_engine", "engine open failed", {"service", service.name},
                {"error", opened.error().message()});
      return std::unexpected(opened.error());
    }
  }
  return core;
}

}  // namespace tessarin::engine
