// `MockHarness`: the scripted agent that starts no program. Each run answers
// with a list of events built from its base script and the switches of the
// environment it was given (read at each run), or with the question or fan-out script, whose task
// feeds the returned stream.
//
// Shared and used concurrently: the base script is read-only after
// construction and every run copies what it needs; the clock must outlive
// the adapter and every stream it returned.
#pragma once

#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/harness.hpp"

namespace tessarin::harness {

class MockHarness final : public Harness {
public:
  MockHarness(std::vector<AgentEvent> script, env::Environment env, const rt::Clock& clock);

  HarnessKind kind() const override { return HarnessKind::Mock; }
  std::string display_name() const override { return "Mock"; }
  std::vector<ReasoningLevel> reasoning_levels() const override { return {ReasoningLevel::Medium}; }
  bool is_available() const override { return true; }
  std::optional<std::filesystem::path> resolve_executable() const override { return std::nullopt; }
  bool ends_turns_itself() const override { return false; }
  bool quiet_close_self_turns_only() const override { return false; }
  bool parkable_after_turn() const override { return false; }
  bool same_session_config(const SessionStart&, const SessionStart&) const override { return false; }
  rt::Awaitable<HarnessResult<std::vector<Model>>> discover_models() override;
  HarnessResult<std::optional<ModelContext>> model_context() const override { return std::nullopt; }
  rt::Awaitable<HarnessResult<ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<HarnessResult<std::vector<Skill>>> list_skills(ListingPlace place) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> generate_title(SessionStart start, EventSink sink) override;
  rt::Awaitable<HarnessResult<EventStreamPtr>> run(SessionStart start, EventSink sink) override;

  // The reply list of an ordinary run under the current environment.
  std::vector<AgentEvent> reply_events() const;

private:
  std::vector<AgentEvent> script_;
  env::Environment env_;
  const rt::Clock* clock_;
};

// The scout count of a "/fanout" prompt, or nullopt when the prompt is no
// fan-out. The prompt is already trimmed.
std::optional<std::uint64_t> fanout_count(std::string_view prompt);
// The message of an "/error" prompt, or nullopt when it has none.
std::optional<std::string> error_command(std::string_view prompt);

// Splits every text and reasoning delta into pieces of `chars` characters.
std::vector<AgentEvent> split_deltas(std::vector<AgentEvent> events, std::size_t chars);

}  // namespace tessarin::harness
