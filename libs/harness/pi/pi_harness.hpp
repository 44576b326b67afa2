// `PiHarness`: the adapter through which the engine runs the Pi coding
// agent. A run decides how an earlier Pi session is resumed (its record,
// Pi's session files, or the empty-session state), starts `pi` in RPC mode
// with the MCP bridge and hands it to the session task. Also Pi's model
// catalog and command list (each read from a short-lived Pi, each cached),
// its skills, and whether a parked session can take a new request.
//
// One shared object per engine; every operation may run concurrently. The
// model catalog and the command list are cached under their own async
// locks. The clock must outlive the adapter and every session it started.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env/environment.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/catalog/catalog_cache.hpp"
#include "harness/pi/process.hpp"
#include "harness/pi/session.hpp"
#include "harness/registry/harness_registry.hpp"
#include "harness/skills/commands_cache.hpp"

namespace tessarin::harness::pi {

inline constexpr std::chrono::seconds catalog_refresh_deadline{65};
inline constexpr std::size_t session_search_limit = 20000;

class PiHarness final : public Harness {
public:
  explicit PiHarness(PiSettings settings) : settings_(std::move(settings)) {}

  HarnessKind kind() const override { return HarnessKind::Pi; }
  std::string display_name() const override { return "Pi"; }
  bool is_available() const override { return resolve_executable().has_value(); }
  std::optional<std::filesystem::path> resolve_executable() const override;
  bool same_session_config(const SessionStart& parked, const SessionStart& requested) const override;
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override;
  std::vector<Model> builtin_models() const override;
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> builtin_commands() override;
  rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(ListingPlace place) override;
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(ListingPlace place) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;

  std::filesystem::path agent_dir() const;
  std::filesystem::path sessions_dir() const;
  const PiSettings& settings() const { return settings_; }

private:
  HarnessResult<ModelContext> fingerprint() const;

  PiSettings settings_;
  catalog::CatalogCache model_catalog_cache_;
  skills::CommandsCache command_cache_;
};

// How a run resumes `start.resume`: the extra arguments, or (with no
// arguments) the notice of a fresh start.
struct ResumePlan {
  std::vector<std::string> args;
  std::optional<std::string> notice;
};
ResumePlan plan_resume(const std::filesystem::path& agent_dir, const std::filesystem::path& sessions_dir,
                       const std::filesystem::path& home, const SessionStart& start);
// The session file of `id` below the search folders (two levels deep at
// most, 20000 entries a folder at most), or why it was not found.
HarnessResult<std::filesystem::path> find_session_file(const std::vector<std::filesystem::path>& folders,
                                                       const std::string& id);
// Whether the file's first line (within 64 KiB) is Pi's session header for
// `id`.
bool is_session_file(const std::filesystem::path& path, const std::string& id);

HarnessFactory pi_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness::pi
