/*
 * Every coroutine here finishes at once with the stored reason, starting no process and touching
 * no argument, so callers meet the ordinary error path of a working agent.
 */
#include "engine/sessions/unavailable_agent.hpp"

#include "proto/harness_kind.hpp"

namespace tessarin::engine::sessions {

std::string UnavailableAgent::display_name() const { return std::string(proto::harness_display_name(kind_)); }

rt::Awaitable<harness::HarnessResult<std::vector<harness::Model>>> UnavailableAgent::discover_models() {
  co_return harness::harness_fail(why_);
}

// The flag is unnamed because even a forced refresh has no catalog to fetch.
rt::Awaitable<harness::HarnessResult<harness::ModelCatalog>> UnavailableAgent::refresh_model_catalog(bool) {
  co_return harness::harness_fail(why_);
}

rt::Awaitable<harness::HarnessResult<harness::EventStreamPtr>> UnavailableAgent::run(harness::SessionStart,
                                                                                     harness::EventSink) {
  co_return harness::harness_fail(why_);
}

}  // namespace tessarin::engine::sessions
