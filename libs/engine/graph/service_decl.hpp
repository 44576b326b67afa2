// One service of the engine as its domain declares it: the handles it needs
// (its constructor inputs, provided by services that open before it or
// handed in by the start-up), the handles it provides, its open and stop
// steps and its method rows. Each domain folder exports its declaration
// (`repos_service()`), and the assembly's one list of domains orders them by
// what they need (graph/service_order.hpp).
//
// The open step blocks (the assembly runs it on the blocking pool); the stop
// step is a coroutine on the runtime; the method rows are filled once every
// service is open, so they may use handles of services that open later
// (`method_needs`) without those deciding the order. Once the RPC service
// exists, the `serve` hooks connect what reaches it from outside (the doors
// of other devices), still before any call can.
// A step reads and writes only the handles its declaration names (a step
// that reaches for another is a mistake in the declaration, refused loudly).
// The engine proper reaches a domain only through these steps and the
// handles whose types sit below the domains (this folder, dispatch/).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/engine_info.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/graph/handles.hpp"

namespace tessarin::engine::graph {

// What every step may read: the facts of the run, fixed before the open.
struct OpenFacts {
  std::string device_id;
  std::filesystem::path data_dir;
  std::filesystem::path profile_dir;
  std::filesystem::path uploads_dir;
  std::string org_id;
  std::string user_id;
  // The profile folder that the signed-in user's engine keeps for another
  // organisation (the one an engine started in it opens); none outside an
  // organisation's account.
  std::function<std::filesystem::path(std::string_view org_id)> org_profile_dir{};
  // The user's home folder as the environment names it (HOME, else
  // USERPROFILE, else "/").
  std::filesystem::path home;
  api::WorkspaceScope workspace_scope = api::WorkspaceScope::Local;
  // What `EngineInfo` reports (the same as while the engine was starting).
  api::EngineInfo info;
  // What this engine can do, as its registry row announces it.
  std::vector<std::string> capabilities;
  // The cloud edge's base URL (TESSARIN_EDGE_URL, else the built-in one).
  std::string edge_url;
  // The port of the engine's local RPC listener.
  std::uint16_t ipc_port = 0;
  env::Environment env;
  // The clock every service measures time on; the start-up hands in the
  // system's, a test may hand in a simulated one.
  std::reference_wrapper<const rt::Clock> clock;
  // Where the services start their tasks; none when the engine is opened
  // outside a runtime (tests), and then they start none.
  rt::Executor executor;
};

struct ServiceDecl;

// How long one stop step may take before the shutdown cuts it and goes on
// to the next: each step has its own, so one slow step cannot use up the
// time of those after it (the terminals' kill, the chats' last save).
inline constexpr std::chrono::seconds default_stop_limit{10};

// Whether a service has work that must not be cut off (a running turn, an
// open terminal): the app-gone watcher keeps the engine while any says so.
// Called from the watcher's task.
using WorkProbe = std::function<bool()>;

// A step's view of the handles: only those its declaration names.
class ServiceScope {
public:
  enum class Step : std::uint8_t { Open, Methods, Serve, Stop };

  ServiceScope(const ServiceDecl& decl, Step step, Handles& handles, const OpenFacts& facts)
      : decl_(decl), step_(step), handles_(handles), facts_(facts) {}

  const OpenFacts& facts() const noexcept { return facts_; }

  template <class T>
  std::shared_ptr<T> need() const {
    check_reads(handle<T>());
    return handles_.get<T>();
  }

  template <class T>
  void provide(std::shared_ptr<T> value) {
    check_writes(handle<T>());
    handles_.put<T>(std::move(value));
  }

private:
  void check_reads(const Handle& key) const;
  void check_writes(const Handle& key) const;

  const ServiceDecl& decl_;
  Step step_;
  Handles& handles_;
  const OpenFacts& facts_;
};

struct ServiceDecl {
  std::string_view name;
  // Constructor inputs: each opens this service after its provider.
  std::vector<Handle> needs{};
  std::vector<Handle> provides{};
  // Read only by the method rows.
  std::vector<Handle> method_needs{};
  // Builds the service and provides its handles. Blocking.
  std::function<Result<void>(ServiceScope&)> open{};
  // Ends its tasks and saves its state; none: nothing to stop. Stops run in
  // the reverse of the open order, each cut (cancelled) after `stop_limit`.
  std::function<rt::Awaitable<void>(ServiceScope&)> stop{};
  // Registers its domain's arms (`register_*_methods`); none: it answers no method.
  std::function<Result<void>(dispatch::MethodTableBuilder&, ServiceScope&)> methods{};
  // Connects this service to the RPC service once it is built, after every
  // method row and before the engine is published; it reads its method
  // needs as the rows do. None: nothing reaches the RPC service through it.
  std::function<void(ServiceScope&, const std::shared_ptr<dispatch::RpcService>&)> serve{};
  // Its probe for the app-gone watcher, asked once after the open; none:
  // nothing of it keeps the engine.
  std::function<WorkProbe(ServiceScope&)> work_probe{};
  // Runs once every service serves, before the engine is published: work
  // the open already found waiting goes out. None: nothing waits.
  std::function<void(ServiceScope&)> started{};
  // What it does on every change of the sign-in state while the engine runs
  // with a cloud link, asked once after the open (called from the relay's
  // task); none, or an empty function: nothing.
  std::function<std::function<void()>(ServiceScope&)> sign_in_follower{};
  std::chrono::milliseconds stop_limit{default_stop_limit};
};

// A declaration that reads or writes a handle it does not name.
class UndeclaredHandle : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

}  // namespace tessarin::engine::graph
