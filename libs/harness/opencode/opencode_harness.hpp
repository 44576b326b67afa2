// `OpenCodeHarness`: the adapter through which the engine runs OpenCode. A
// run starts `opencode serve` on a loopback port with its own password and
// the engine's MCP server, and hands it to the session task. The model
// catalog comes from a short-lived probe server's providers and agents,
// cached; the built-in commands are read once for the adapter's life.
//
// One shared object per engine; every operation may run concurrently. The
// clock must outlive the adapter and every session it started.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::harness::opencode {

// The limit of one model discovery: every attempt may take a whole server
// start-up (TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS).
rt::Duration catalog_deadline(const env::Environment& env);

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

class OpenCodeHarness final : public Harness {
public:
  explicit OpenCodeHarness(OpenCodeSettings settings) : settings_(std::move(settings)) {
    settings_.executables = executable::shared_or_own(std::move(settings_.executables), settings_.clock, settings_.env);
  }

  HarnessKind kind() const override { return HarnessKind::Opencode; }
  std::string display_name() const override { return "OpenCode"; }
  std::vector<ReasoningLevel> reasoning_levels() const override {
    return {ReasoningLevel::Low, ReasoningLevel::Medium, ReasoningLevel::High, ReasoningLevel::Xhigh,
            ReasoningLevel::Max};
  }
  // Steered input cuts the running turn short on the server (the session
  // task's preemption) and goes out as the next turn at once.
  // A stopped turn is aborted on the server, which stays for the next one.
  bool keeps_session_after_stop() const override { return true; }
  bool is_available() const override;
  std::optional<std::filesystem::path> resolve_executable() const override;
  // The running server takes another model or level for the next turn: a
  // new request only may not drop one the session was given.
  bool same_session_config(const SessionStart& running, const SessionStart& next) const override;
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override;
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> builtin_commands() override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(ListingPlace place) override;
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(ListingPlace place) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;

private:
  struct ProbeServer;

  HarnessResult<ModelContext> fingerprint() const;
  // A server in a private scratch folder (the home folder when none can be
  // made), with no MCP server. The caller holds the probe lock.
  rt::Awaitable<HarnessResult<std::unique_ptr<ProbeServer>>> launch_probe_server();
  // The command listing of a probe server (the built-in commands).
  rt::Awaitable<HarnessResult<json::Value>> catalog_listing();
  // A short-lived server in the project folder `cwd` (no MCP server): its
  // command listing as the server answers it.
  rt::Awaitable<HarnessResult<json::Value>> project_listing(ListingPlace place);
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_once();
  std::optional<std::vector<doc::SlashCommand>> known_commands();
  // Fills the command catalog unless it is set or being filled.
  void offer_commands(const json::Value& listing);

  OpenCodeSettings settings_;
  catalog::CatalogCache catalog_cache_;
  // One probe server at a time.
  rt::AsyncMutex probe_lock_;
  // The built-in commands, read once for the adapter's life: `commands_fill_`
  // is held by the one caller filling it.
  rt::AsyncMutex commands_fill_;
  std::mutex commands_mu_;
  std::optional<std::vector<doc::SlashCommand>> commands_;  // under commands_mu_
};

HarnessFactory opencode_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness::opencode
