// The shared refresh policy of agent model catalogs: one `CatalogCache` per
// adapter remembers the last good catalog, the last failure and when the
// agent may be asked again; `refresh_cached` runs up to three discovery
// attempts under one deadline and serves the last good catalog on failure.
//
// A `CatalogCache` is shared by every caller of its adapter; its async mutex
// is held for a whole refresh, so one adapter never discovers in parallel and
// a caller that waited takes the outcome of the refresh it waited for.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"

namespace tessarin::harness::catalog {

inline constexpr int discovery_attempts = 3;
inline constexpr std::chrono::milliseconds backoff_step{250};
inline constexpr std::chrono::seconds success_hold{60};
inline constexpr std::chrono::seconds long_failure_hold{60};
inline constexpr std::chrono::seconds short_failure_hold{10};
inline constexpr std::chrono::seconds default_deadline{20};

// The deadline of a discovery whose every attempt is bounded by
// `per_attempt`: room for all its attempts and the back-offs between them.
constexpr rt::Duration attempts_deadline(rt::Duration per_attempt) {
  return per_attempt * discovery_attempts + std::chrono::seconds(1);
}

struct CatalogState {
  std::optional<std::vector<Model>> catalog;
  std::optional<ModelDiscoveryError> last_error;
  std::optional<rt::Instant> retry_after;
  std::optional<rt::Instant> refreshed_at;
  std::optional<std::array<unsigned char, 32>> context_key;
};

class CatalogCache {
public:
  CatalogCache() = default;
  CatalogCache(const CatalogCache&) = delete;
  CatalogCache& operator=(const CatalogCache&) = delete;

  rt::AsyncMutex mutex;
  CatalogState state;  // under `mutex`
};

using ContextSource = std::function<HarnessResult<ModelContext>()>;
using DiscoveryAttempt = std::function<rt::Awaitable<HarnessResult<std::vector<Model>>>()>;

rt::Awaitable<HarnessResult<ModelCatalog>> refresh_cached(CatalogCache& cache, ContextSource context, bool force,
                                                          rt::Duration deadline, DiscoveryAttempt attempt,
                                                          const rt::Clock& clock);

// The cached catalog, else the last failure, else "Harness model catalog is
// unavailable; retry" (kind failed).
HarnessResult<std::vector<Model>> cached_or_unavailable(const CatalogState& state);

bool is_auth_or_rate_limit_error(std::string_view message);

ModelDiscoveryError discovery_error_from(HarnessError error);

void log_discovery_binary(const ModelContext& context);

}  // namespace tessarin::harness::catalog
