// The engine core: what the engine open builds. It owns the engine lock
// (released when the core goes away), the facts of the run, the handle of
// every service (each provided by its declaration's open step, in the
// order of core/domains.hpp) and the RPC service over the method table the
// declarations filled.
//
// Shared as std::shared_ptr<EngineCore>. Set by the open and read-only
// afterwards; the services' own handles are theirs to synchronise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/replies/engine_info.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/profile.hpp"
#include "engine/dispatch/agent_credentials.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/dispatch/early_calls.hpp"
#include "engine/dispatch/voice_stop.hpp"
#include "engine/graph/handles.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/graph/restartable.hpp"
#include "engine/graph/service_decl.hpp"
#include "engine/lifetime/engine_lock.hpp"
#include "engine/lifetime/settings.hpp"

namespace tessarin::engine {

using api::EngineInfo;

// What the open is given, filled by name.
struct EngineOpen {
  EngineProfile profile;
  std::string device_id;  // read once, at the start of the run
  HarnessKind default_harness = HarnessKind::ClaudeCode;
  EngineLock lock;
  // The variables the services read; only the program's entry picks the
  // process's own.
  Environment env;
  // The sign-in state of the run; the open makes a development one when
  // none is given.
  std::shared_ptr<auth::Auth> auth;
  // What `EngineInfo` reports (the same as while the engine was starting).
  EngineInfo info;
  // The port the RPC listener bound, which agents' MCP servers dial (a
  // configured 0 is the kernel's pick); absent: the configured port.
  std::optional<std::uint16_t> ipc_port;
  // Where the services start their tasks; none when the engine is opened
  // outside a runtime (tests), and then they start none.
  rt::Executor executor;
  // The clock the services run on.
  std::reference_wrapper<const rt::Clock> clock;
  // How the self-update restarts this engine; none: it never does.
  std::shared_ptr<graph::Restartable> restart{};
  // The start-up gate's link to the voice sessions, which the voice
  // service binds; none outside a run.
  std::shared_ptr<graph::LateLink<dispatch::VoiceStop>> voice_stop{};
  // The credentials of the agents' sessions, which the local channel
  // admits; none: the open makes its own (no channel admits them then).
  std::shared_ptr<dispatch::AgentCredentials> agent_credentials{};
  // The start-up gate's link to the services that answer held calls while
  // the engine is assembled; none: the open makes one that nothing asks.
  std::shared_ptr<dispatch::EarlyCallsSlot> early_calls{};
};

struct EngineCore {
  explicit EngineCore(graph::OpenFacts open_facts) : facts(std::move(open_facts)) {}
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  graph::OpenFacts facts;
  graph::Handles handles;
  // The services in the order they opened; they stop in the reverse.
  std::vector<graph::ServiceDecl> services;

  // The RPC service, published by the assembly once the open is done.
  std::shared_ptr<dispatch::RpcService> rpc;
  // The services' probes for the app-gone watcher.
  std::vector<graph::WorkProbe> work_probes;
  // What the services do on every sign-in change (the start-up relays them).
  std::vector<std::function<void()>> sign_in_followers;

  EngineLock lock;

  // A service's handle; none when no service of this engine provides it.
  template <class T>
  std::shared_ptr<T> get() const {
    return handles.get<T>();
  }
};

// Opens the engine: orders the declared services by what they need, runs
// their open steps in that order, then fills the method table from their
// rows, builds the RPC service over it, runs the `serve` hooks and then the
// `started` ones. Blocking. On failure the lock is released before
// returning.
Result<std::shared_ptr<EngineCore>> open_engine(EngineOpen open);

}  // namespace tessarin::engine
