#include "harness/adapter/harness.hpp"

namespace tessarin::harness {

std::string_view steering_mode_name(SteeringMode mode) {
  return mode == SteeringMode::TurnBoundary ? "turn-boundary" : "step-boundary";
}

bool Harness::same_launch_config(const SessionStart& running, const SessionStart& next) const {
  return running.model == next.model && running.reasoning == next.reasoning &&
         running.model_options == next.model_options && running.cwd == next.cwd &&
         running.project_settings == next.project_settings;
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> Harness::builtin_commands() {
  co_return std::vector<doc::SlashCommand>{};
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> Harness::list_commands(ListingPlace) {
  co_return co_await builtin_commands();
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> Harness::list_skills(ListingPlace) {
  co_return std::vector<Skill>{};
}

rt::Awaitable<HarnessResult<EventStreamPtr>> Harness::generate_title(SessionStart start, EventSink sink) {
  // The request and the sink go before the caller learns of the failure.
  { [[maybe_unused]] auto dropped = std::move(start); [[maybe_unused]] auto gone = std::move(sink); }
  co_return harness_fail(HarnessError::protocol("title generation is not supported by this harness"));
}

rt::Awaitable<HarnessResult<EventStreamPtr>> Harness::run_idle(SessionStart start, EventSink sink) {
  { [[maybe_unused]] auto dropped = std::move(start); [[maybe_unused]] auto gone = std::move(sink); }
  co_return harness_fail(HarnessError::protocol("idle runtime unsupported"));
}

}  // namespace tessarin::harness
