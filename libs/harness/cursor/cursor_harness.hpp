// `CursorHarness`: the adapter through which the engine runs Cursor's agent.
// The agent is the Cursor SDK inside node, driven by the engine's own shim
// program: a run picks the conversation's store folder and takes its lease,
// installs the shim when needed, starts it with the "run" op and hands it to
// the session task. Also the catalog read through the shim's models mode
// (cached, with the ids of max-mode models), the credential fingerprint and
// whether a parked session can take a new request.
//
// One shared object per engine; every operation may run concurrently. The
// catalog cache has its own async lock and the max-mode ids a plain one.
// The clock must outlive the adapter and every session it started.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/env/environment.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/cursor/session_task.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::harness::cursor {

inline constexpr std::size_t event_capacity = 256;
inline constexpr auto catalog_deadline = std::chrono::seconds(20);

struct CursorSettings {
  // Probes through `executables` (the engine's cache), or a cache of its own.
  CursorSettings(env::Environment environment, const rt::Clock& clock,
                 executable::ExecutableCachePtr executables = nullptr)
      : env(std::move(environment)), clock(clock),
        executables(executable::shared_or_own(std::move(executables), clock, env)) {}
  env::Environment env;
  // Run instead of the installed shim (no arguments); runs then keep no
  // conversation store.
  std::optional<std::filesystem::path> executable_override;
  CursorTimings timings;
  rt::Duration silence_timeout = std::chrono::seconds(600);
  std::reference_wrapper<const rt::Clock> clock;
  executable::ExecutableCachePtr executables;
};

class CursorHarness final : public Harness {
public:
  explicit CursorHarness(CursorSettings settings) : settings_(std::move(settings)) {}

  HarnessKind kind() const override { return HarnessKind::Cursor; }
  std::string display_name() const override { return "Cursor"; }
  bool is_available() const override;
  std::optional<std::filesystem::path> resolve_executable() const override;
  // The session ends by the shim's own "interrupt", escalated to signals.
  bool winds_down_on_shutdown() const override { return true; }
  bool same_session_config(const SessionStart& parked, const SessionStart& requested) const override {
    return parked.cwd == requested.cwd;
  }
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override;
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;

  HarnessResult<ModelContext> fingerprint() const;
  std::set<std::string> max_mode_ids() const;
  const CursorSettings& settings() const { return settings_; }

private:
  rt::Awaitable<std::vector<Model>> catalog_for_defaults();

  CursorSettings settings_;
  catalog::CatalogCache catalog_cache_;
  mutable std::mutex max_mode_mutex_;
  std::set<std::string> max_mode_ids_;  // under `max_mode_mutex_`
};

// The "run" op: the first line the shim reads.
json::Object run_op(const SessionStart& start, const std::optional<std::filesystem::path>& store_dir,
                    json::Array images, rt::Duration silence_timeout);

HarnessFactory cursor_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness::cursor
