// `ClaudeHarness`: the adapter through which the engine runs Claude Code.
// A run finds the program, checks the conversation to resume, launches the
// child in stream-JSON mode, writes the initialize request and the first
// user line, and hands everything to the session task; the title operation
// is the same start without tools. Also the model catalog, the command and
// skill lists, and the comparison of run requests.
//
// One shared object per engine; every operation may run concurrently. The
// initialize answer, the model catalog and the per-folder command list are
// each cached under their own async lock. The environment it is given
// decides the program search, the configuration folders and the children's
// PATH. The clock must outlive the adapter and every session it started.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/claude/launch.hpp"
#include "harness/claude/probe.hpp"
#include "harness/claude/session.hpp"
#include "harness/skills/commands_cache.hpp"

namespace tessarin::harness::claude {

struct ClaudeSettings {
  std::optional<std::filesystem::path> executable;
  SessionTimings timings;
  std::reference_wrapper<const rt::Clock> clock;
  ManagedPaths managed;
  // The engine's program versions; none: the adapter keeps its own.
  executable::ExecutableCachePtr executables{};
};

class ClaudeHarness final : public Harness {
public:
  ClaudeHarness(env::Environment env, ClaudeSettings settings)
      : env_(std::move(env)), settings_(std::move(settings)) {
    settings_.executables = executable::shared_or_own(std::move(settings_.executables), settings_.clock, env_);
  }

  HarnessKind kind() const override { return HarnessKind::ClaudeCode; }
  std::string display_name() const override { return "Claude Code"; }
  std::vector<ReasoningLevel> reasoning_levels() const override;
  bool is_available() const override;
  std::optional<std::filesystem::path> resolve_executable() const override;
  bool winds_down_on_shutdown() const override { return true; }
  bool same_session_config(const SessionStart& running, const SessionStart& next) const override;
  bool same_launch_config(const SessionStart& running, const SessionStart& next) const override;
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override;
  std::vector<Model> builtin_models() const override;
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> builtin_commands() override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(ListingPlace place) override;
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(ListingPlace place) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> generate_title(SessionStart start, EventSink sink) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;

  // The request a title session runs: no resume, extra record, MCP server,
  // attachments or model options, and permissions not bypassed.
  static SessionStart title_request(SessionStart start);

private:
  rt::Awaitable<HarnessResult<EventStreamPtr>> start_session(SessionStart start, EventSink sink, bool title);
  HarnessResult<ModelContext> fingerprint() const;
  rt::Awaitable<HarnessResult<json::Value>> initialize_answer();
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> probe_commands(std::optional<ListingPlace> place);

  env::Environment env_;
  ClaudeSettings settings_;
  InitializeCache initialize_cache_;
  catalog::CatalogCache model_catalog_cache_;
  skills::CommandsCache command_cache_;
};

}  // namespace tessarin::harness::claude
