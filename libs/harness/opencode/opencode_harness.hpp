// `OpenCodeHarness`: the adapter through which the engine runs OpenCode. A
// run starts `opencode serve` on a loopback port with its own password and
// the engine's MCP server, and hands it to the session task. The model
// catalog comes from a short-lived probe server's provider list, cached.
//
// One shared object per engine; every operation may run concurrently. The
// clock must outlive the adapter and every session it started.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env/environment.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/catalog/opencode_documents.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/registry/harness_registry.hpp"
#include "harness/skills/commands_cache.hpp"

namespace tessarin::harness::opencode {

inline constexpr std::chrono::seconds catalog_deadline{60};

struct OpenCodeSettings {
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  // Named in the text shown when the program is not found.
  std::string install_script_url = "https://opencode.ai/install";
  // The engine's program versions; none: the adapter keeps its own.
  executable::ExecutableCachePtr executables{};
};

// Where the program was looked for and how to install it.
std::string not_found_text(std::string_view install_script_url);

// The catalog's models: "provider/model" of the connected providers (all
// of them when the server names none), variants as reasoning levels.
std::vector<Model> catalog_models(const opencode_catalog::ProviderCatalog& catalog);

class OpenCodeHarness final : public Harness {
public:
  explicit OpenCodeHarness(OpenCodeSettings settings) : settings_(std::move(settings)) {
    settings_.executables = executable::shared_or_own(std::move(settings_.executables), settings_.clock, settings_.env);
  }

  HarnessKind kind() const override { return HarnessKind::Opencode; }
  std::string display_name() const override { return "OpenCode"; }
  // Steered input cuts the running turn short on the server (the session
  // task's preemption) and goes out as the next turn at once.
  // A stopped turn is aborted on the server, which stays for the next one.
  bool keeps_session_after_stop() const override { return true; }
  bool is_available() const override;
  std::optional<std::filesystem::path> resolve_executable() const override;
  bool same_session_config(const SessionStart& running, const SessionStart& next) const override;
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override;
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> builtin_commands() override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(std::filesystem::path cwd) override;
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(std::filesystem::path cwd) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;

private:
  HarnessResult<ModelContext> fingerprint() const;
  // A short-lived server in `cwd` (no MCP server), for one listing.
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> probe_commands(std::filesystem::path cwd);

  OpenCodeSettings settings_;
  catalog::CatalogCache catalog_cache_;
  skills::CommandsCache command_cache_;
  // One probe server at a time.
  rt::AsyncMutex probe_lock_;
};

HarnessFactory opencode_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness::opencode
