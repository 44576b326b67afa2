// Opens an engine on a data folder the test owns, as the start-up would:
// the engine lock taken at once, the device id read or made, the profile
// of the given scope under "profiles", no sign-in state (the open
// makes the development one) and no EngineInfo.
//
// Blocking; one test thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/engine_core.hpp"
#include "engine/lifetime/device_id.hpp"

namespace tessarin::test {

// The profile folder is "profiles/<name>" with its "uploads" inside.
inline engine::EngineProfile engine_profile(const std::filesystem::path& data,
                                            engine::WorkspaceScope scope = engine::WorkspaceScope::Local,
                                            std::string org = "org-1", std::string user = "user-1",
                                            const std::string& name = "local") {
  const auto folder = data / "profiles" / name;
  return engine::EngineProfile{data, folder, folder / "uploads", std::move(org), std::move(user), scope};
}

// `executor`: none opens the services without their tasks.
inline Result<std::shared_ptr<engine::EngineCore>> open_test_engine(const engine::EngineProfile& profile,
                                                                    env::Environment env,
                                                                    rt::Executor executor = {}) {
  auto lock = engine::EngineLock::acquire(profile.data_dir, {0, std::chrono::milliseconds(0)});
  if (!lock) return std::unexpected(lock.error());
  auto device = engine::load_or_create_device_id(profile.data_dir);
  if (!device) return std::unexpected(device.error());
  return engine::open_engine(engine::EngineOpen{.profile = profile,
                                                .device_id = *device,
                                                .lock = std::move(*lock),
                                                .env = std::move(env),
                                                .auth = nullptr,
                                                .info = {},
                                                .executor = std::move(executor),
                                                .clock = rt::system_clock()});
}

}  // namespace tessarin::test
