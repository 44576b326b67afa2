// `AcpHarness`: the one adapter behind which every ACP agent runs. Its value
// is the agent's definition; a run starts the agent child and its JSON-RPC
// client and hands them to the session task; the catalog comes from a probe
// session's state, merged with the agent's built-in list.
//
// One shared object per agent kind; every operation may run concurrently
// (the catalog cache has its own lock). The clock must outlive the adapter
// and every run it started.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/acp/agents.hpp"
#include "harness/acp/devin_models.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/registry/harness_registry.hpp"
#include "harness/skills/commands_cache.hpp"

namespace tessarin::harness::acp {

class AcpHarness final : public Harness {
public:
  // Probes through `executables` (the engine's cache), or a cache of its own.
  AcpHarness(AcpAgent agent, env::Environment env, const rt::Clock& clock,
             executable::ExecutableCachePtr executables = nullptr)
      : agent_(std::move(agent)), env_(std::move(env)), clock_(&clock),
        executables_(executable::shared_or_own(std::move(executables), clock, env_)) {}

  HarnessKind kind() const override { return agent_.kind; }
  std::string display_name() const override { return agent_.display_name; }
  SteeringMode steering_mode() const override {
    return agent_.waits_for_turn_end ? SteeringMode::TurnBoundary : SteeringMode::StepBoundary;
  }
  std::vector<ReasoningLevel> reasoning_levels() const override { return agent_.reasoning_levels; }
  bool is_available() const override;
  std::optional<std::filesystem::path> resolve_executable() const override;
  bool ends_turns_itself() const override { return false; }
  // A stop cancels the turn; the agent and its session stay.
  bool keeps_session_after_stop() const override { return true; }
  bool same_session_config(const SessionStart& parked, const SessionStart& next) const override;
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override;
  std::vector<Model> builtin_models() const override { return agent_.builtin_models; }
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> builtin_commands() override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(ListingPlace place) override;
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(ListingPlace place) override;

  const AcpAgent& agent() const { return agent_; }
  HarnessResult<ModelContext> fingerprint() const;

private:
  rt::Awaitable<HarnessResult<std::vector<Model>>> probe_models();
  // The commands a probe session in `cwd` announces (cached per folder).
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> announced_commands(std::filesystem::path cwd);
  // The agent's skill commands merged in, its hidden commands left out.
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> with_skill_commands(
      HarnessResult<std::vector<doc::SlashCommand>> discovered);

  AcpAgent agent_;
  env::Environment env_;
  const rt::Clock* clock_;
  executable::ExecutableCachePtr executables_;
  catalog::CatalogCache cache_;
  // The commands of a discovery without a folder, kept once found.
  rt::AsyncMutex default_commands_mutex_;
  std::optional<std::vector<doc::SlashCommand>> default_commands_;  // under its mutex
  skills::CommandsCache folder_commands_;
  // Devin's own listing, shared with its runs.
  std::shared_ptr<DevinModelCache> devin_cache_ = std::make_shared<DevinModelCache>();
};

bool same_session_config(const SessionStart& parked, const SessionStart& next);

// The registry's entry for one ACP agent kind.
HarnessFactory acp_factory(HarnessKind kind, env::Environment env, const rt::Clock& clock,
                           executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness::acp
