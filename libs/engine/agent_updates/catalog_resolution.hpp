// `ListModels`' choice of answer: a fresh discovery that finishes in time,
// else the cache file of the same agent and credentials, else the adapter's
// built-in list. Every call starts its own discovery as a task that may
// outlive the answer and then refreshes the cache file.
//
// Tasks of the runtime; the only shared data are the adapter, the keep-alive
// hold and the cache files. The credential fingerprint is read before and
// after the discovery, so a catalog found under one set of credentials is
// never answered or stored for another.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/adapter/harness.hpp"

namespace tessarin::engine::agent_updates {

// How long a caller with a cache file waits for the agent program.
inline constexpr std::chrono::milliseconds cached_wait{100};

struct ResolveRequest {
  std::filesystem::path data_dir;
  harness::HarnessPtr adapter;
  bool force = false;
  // Held until the call and its discovery have both ended (the kind's hold
  // against updates of its program).
  std::shared_ptr<void> keep_alive;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<harness::HarnessResult<std::vector<harness::Model>>> resolve_catalog(ResolveRequest request);

// True when the adapter still reports this fingerprint; an error or no
// context is false.
rt::Awaitable<bool> same_context(harness::HarnessPtr adapter, std::string fingerprint);

// The discovery error as a catalog failure: a discovery error passes as it
// is, anything else gets its class and its display text.
harness::HarnessError as_discovery_error(const harness::HarnessError& error);

}  // namespace tessarin::engine::agent_updates
