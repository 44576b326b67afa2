#include "harness/catalog/catalog_cache.hpp"

#include <array>
#include <variant>

#include "base/bytes/sha256.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::harness::catalog {

constexpr std::string_view log_target = "tessarin_harness::catalog";
constexpr std::string_view model_context_log_target = "tessarin_harness::model_context";

namespace {

std::array<unsigned char, 32> context_key(const std::string& fingerprint) {
  // The key only has to tell contexts apart within this process.
  return bytes::sha256(fingerprint);
}

void clear(CatalogState& state) {
  state.catalog.reset();
  state.last_error.reset();
  state.retry_after.reset();
  state.refreshed_at.reset();
}

bool stops_retrying(const ModelDiscoveryError& e) {
  return e.kind == ModelDiscoveryKind::MissingExecutable || e.kind == ModelDiscoveryKind::AuthRequired ||
         is_auth_or_rate_limit_error(e.message);
}

using Outcome = std::variant<std::vector<Model>, ModelDiscoveryError>;

rt::Awaitable<Outcome> discover(const DiscoveryAttempt& attempt, const rt::Clock& clock) {
  ModelDiscoveryError failure;
  for (int n = 1; n <= discovery_attempts; ++n) {
    if (n >= 2) co_await rt::sleep(clock, backoff_step * (n - 1));
    auto result = co_await attempt();
    if (result && !result->empty()) co_return std::move(*result);
    if (result) failure = {"Harness returned an empty model catalog", ModelDiscoveryKind::Failed};
    else failure = discovery_error_from(std::move(result.error()));
    if (stops_retrying(failure)) break;
  }
  co_return failure;
}

HarnessResult<ModelCatalog> answer_from_cache(const CatalogState& state) {
  auto cached = cached_or_unavailable(state);
  if (!cached) return harness_fail(std::move(cached.error()));
  return ModelCatalog{std::move(*cached), "cache"};
}

}  // namespace

bool is_auth_or_rate_limit_error(std::string_view message) {
  auto lower = text::ascii_lower(message);
  for (std::string_view needle : {"rate limit", "rate-limit", "429", "unauthenticated", "unauthorized",
                                  "not authenticated", "isn't signed in", "auth_required", "401", "api key"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

ModelDiscoveryError discovery_error_from(HarnessError error) {
  if (const auto* md = std::get_if<HarnessError::ModelDiscovery>(&error.value())) return {md->message, md->kind};
  return error.to_discovery_error();
}

HarnessResult<std::vector<Model>> cached_or_unavailable(const CatalogState& state) {
  if (state.catalog) return *state.catalog;
  if (state.last_error) return harness_fail(HarnessError::model_discovery(state.last_error->message, state.last_error->kind));
  return harness_fail(
      HarnessError::model_discovery("Harness model catalog is unavailable; retry", ModelDiscoveryKind::Failed));
}

void log_discovery_binary(const ModelContext& context) {
  LOG_INFO(model_context_log_target, "Model discovery binary", {"binary_path", context.binary_path.string()},
           {"binary_version", context.binary_version.value_or("unknown")});
}

rt::Awaitable<HarnessResult<ModelCatalog>> refresh_cached(CatalogCache& cache, ContextSource context, bool force,
                                                          rt::Duration deadline, DiscoveryAttempt attempt,
                                                          const rt::Clock& clock) {
  const auto started = clock.now();
  auto guard = co_await cache.mutex.lock();
  auto& state = cache.state;

  auto first = context();
  if (!first) co_return harness_fail(std::move(first.error()));
  auto key = context_key(first->fingerprint);
  if (state.context_key != key) {
    clear(state);
    state.context_key = key;
  }
  if (state.refreshed_at && *state.refreshed_at >= started) co_return answer_from_cache(state);
  if (!force && state.retry_after && clock.now() < *state.retry_after) co_return answer_from_cache(state);

  auto run = discover(attempt, clock);
  auto timed = co_await rt::with_timeout(clock, deadline, std::move(run));
  Outcome outcome = timed ? std::move(*timed)
                          : Outcome(ModelDiscoveryError{"Harness model discovery timed out", ModelDiscoveryKind::Timeout});

  auto second = context();
  if (!second) co_return harness_fail(std::move(second.error()));
  if (context_key(second->fingerprint) != key) {
    clear(state);
    state.context_key.reset();
    co_return harness_fail(HarnessError::protocol("Harness credentials changed during model discovery; retry"));
  }

  const auto now = clock.now();
  state.refreshed_at = now;
  if (auto* models = std::get_if<std::vector<Model>>(&outcome)) {
    state.catalog = *models;
    state.last_error.reset();
    state.retry_after = now + success_hold;
    co_return ModelCatalog{std::move(*models), "live"};
  }
  auto failure = std::get<ModelDiscoveryError>(std::move(outcome));
  bool hard = failure.kind == ModelDiscoveryKind::MissingExecutable || failure.kind == ModelDiscoveryKind::AuthRequired;
  if (hard) state.catalog.reset();
  LOG_WARN(log_target, "Harness model refresh failed",
           {"code", std::string(discovery_kind_name(failure.kind))}, {"error", failure.message},
           {"retaining_catalog", state.catalog.has_value()});
  rt::Duration hold = hard || is_auth_or_rate_limit_error(failure.message) ? rt::Duration(long_failure_hold)
                                                                           : rt::Duration(short_failure_hold);
  state.last_error = std::move(failure);
  state.retry_after = now + hold;
  co_return answer_from_cache(state);
}

}  // namespace tessarin::harness::catalog
