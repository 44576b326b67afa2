// `CodexHarness`: the engine's adapter for the Codex CLI. Each run starts
// one `codex app-server` and hands it to the session task; discovery of
// models and skills asks a short-lived app server.
//
// One shared object per engine; every operation may run concurrently (the
// catalog cache has its own lock). The environment it is given decides the
// program search, the credentials it fingerprints and the children's PATH.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::harness {

class CodexHarness final : public Harness {
public:
  // Probes through `executables` (the engine's cache), or a cache of its own.
  CodexHarness(std::optional<std::filesystem::path> configured, env::Environment env,
               const rt::Clock& clock, executable::ExecutableCachePtr executables = nullptr);

  HarnessKind kind() const override { return HarnessKind::Codex; }
  std::string display_name() const override { return "Codex"; }
  std::vector<ReasoningLevel> reasoning_levels() const override;
  bool is_available() const override;
  std::optional<std::filesystem::path> resolve_executable() const override;
  // A stop interrupts the turn; the app server and its thread stay.
  bool keeps_session_after_stop() const override { return true; }
  bool same_session_config(const SessionStart& parked, const SessionStart& next) const override;
  bool same_launch_config(const SessionStart& parked, const SessionStart& next) const override;
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override;
  std::vector<Model> builtin_models() const override;
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> builtin_commands() override;
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(ListingPlace place) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> generate_title(SessionStart start, EventSink sink) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run_idle(SessionStart start, EventSink sink) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;

  HarnessResult<std::filesystem::path> executable() const;

private:
  rt::Awaitable<HarnessResult<EventStreamPtr>> start_runtime(SessionStart start, EventSink sink, bool title, bool idle);

  std::optional<std::filesystem::path> configured_;
  env::Environment env_;
  const rt::Clock* clock_;
  executable::ExecutableCachePtr executables_;
  catalog::CatalogCache cache_;
};

// The registry's entry for Codex: its description, the availability check
// (the executable search) and the adapter's constructor, both under `env`
// and through `executables`.
HarnessFactory codex_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness
