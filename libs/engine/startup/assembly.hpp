// The assembly: turns the prepared start-up state into a working engine in
// the background while the RPC channel already answers through the gate.
//
// assemble_engine_task() is one task, started once by the background run;
// it reports its outcome once on the boot status channel. The engine slot
// is guarded by an async lock so the shutdown can wait for it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/lifetime/boot_status.hpp"
#include "engine/startup/managed.hpp"
#include "engine/startup/startup_gate.hpp"

namespace tessarin::engine {

struct EngineSlot {
  rt::AsyncMutex mutex;
  std::shared_ptr<EngineCore> core;  // under mutex
  rt::JoinHandle<void> app_watcher;  // under mutex
};

// What the background run hands the assembly, filled by name.
struct AssemblyInputs {
  EngineSettings settings;
  std::string device_id;
  // Absent until a signed-in account finishes onboarding; the assembly then
  // waits for it.
  std::optional<EngineProfile> profile;
  WorkspaceScope workspace_scope = WorkspaceScope::Local;
  std::shared_ptr<auth::Auth> auth;
  EngineInfo info;
  EngineLock lock;
  BootStatusSender boot;
  std::shared_ptr<EngineSlot> slot;
  std::shared_ptr<RpcServiceSlot> service;
  StopSender stop;
  const rt::Clock* clock = nullptr;
  Environment env = Environment::from_process();
};

rt::Awaitable<void> assemble_engine_task(AssemblyInputs inputs);

}  // namespace tessarin::engine
