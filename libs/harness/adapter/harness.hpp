// `Harness`: the one interface behind which every agent adapter sits, with
// the defaults that adapters inherit.
//
// Every adapter is one shared object (held by `std::shared_ptr`) used by
// many sessions and callers at once: every operation may be called
// concurrently, any state an adapter keeps is guarded inside it, and the
// constant operations never block. `run`, `run_idle` and `generate_title`
// take their request and sink by value; the stream they return is read by
// one task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/adapter/event_stream.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"
#include "harness/adapter/session.hpp"
#include "harness/skills/skill.hpp"

namespace tessarin::harness {

enum class SteeringMode : std::uint8_t { StepBoundary = 0, TurnBoundary = 1 };

// Where a listing of commands or skills looks: the folder (resolved), and
// whether the program may read that folder's project settings there, as a
// chat started in it would.
struct ListingPlace {
  ListingPlace(std::filesystem::path folder, bool project_settings = false)
      : folder(std::move(folder)), project_settings(project_settings) {}
  std::filesystem::path folder;
  bool project_settings = false;
};

class Harness {
public:
  virtual ~Harness() = default;

  virtual HarnessKind kind() const = 0;
  virtual std::string display_name() const = 0;
  virtual bool supports_steering() const { return true; }
  virtual SteeringMode steering_mode() const { return SteeringMode::StepBoundary; }
  virtual std::vector<ReasoningLevel> reasoning_levels() const { return {}; }
  virtual bool is_available() const = 0;
  virtual std::optional<std::filesystem::path> resolve_executable() const = 0;
  virtual bool ends_turns_itself() const { return true; }
  virtual bool quiet_close_self_turns_only() const { return true; }
  virtual bool parkable_after_turn() const { return true; }
  // Whether a run ends its stream by itself once the sink's shutdown fires
  // (after stopping its agent as gently as it can); else the engine ends a
  // run by dropping its stream.
  virtual bool winds_down_on_shutdown() const { return false; }
  // Whether a run goes on after a stop of its turn: its session and
  // processes stay for the next turn, and the sink's `stop` reaches it at
  // every stop; else a stopped turn ends the run.
  virtual bool keeps_session_after_stop() const { return false; }
  virtual bool same_session_config(const SessionStart& running, const SessionStart& next) const = 0;
  virtual bool same_launch_config(const SessionStart& running, const SessionStart& next) const;
  virtual rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() = 0;
  virtual HarnessResult<std::optional<ModelContext>> model_context() const = 0;
  virtual std::vector<Model> builtin_models() const { return {}; }
  virtual rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) = 0;
  virtual rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> builtin_commands();
  virtual rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(ListingPlace place);
  // None by default: an adapter whose agent keeps skill folders lists them
  // with `skills::discover_skills` under its own environment.
  virtual rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(ListingPlace place);
  virtual rt::Awaitable<HarnessResult<EventStreamPtr>> generate_title(SessionStart start, EventSink sink);
  virtual rt::Awaitable<HarnessResult<EventStreamPtr>> run_idle(SessionStart start, EventSink sink);
  virtual rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) = 0;

protected:
  Harness() = default;
  Harness(const Harness&) = default;
  Harness& operator=(const Harness&) = default;
};

using HarnessPtr = std::shared_ptr<Harness>;

// "step-boundary" / "turn-boundary".
std::string_view steering_mode_name(SteeringMode mode);

}  // namespace tessarin::harness
