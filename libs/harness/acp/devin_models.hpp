// Devin's model catalog, read from `devin models list --format json`: the
// printed families and variants folded into a short list of models with
// reasoning levels and options, and a route table from each model and
// option combination back to the Devin model ids.
//
// `parse_catalog` is pure. `list_devin_models` runs the program under the
// cache's lock, so concurrent callers run it once; the cache is shared by
// the adapter's catalog and its runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"
#include "harness/acp/session_config.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::harness::acp {

struct RouteVariant {
  std::string model_uid;
  bool fast = false;
  std::optional<ReasoningLevel> level;
  friend bool operator==(const RouteVariant&, const RouteVariant&) = default;
};

struct DevinPair {
  std::string lead;
  std::string sidekick;
  friend bool operator==(const DevinPair&, const DevinPair&) = default;
};

struct DevinRoute {
  std::vector<RouteVariant> variants;
  std::optional<DevinPair> pair;
  friend bool operator==(const DevinRoute&, const DevinRoute&) = default;
};

struct DevinCatalog {
  std::vector<Model> models;
  std::vector<DevinRoute> routes;
};

struct DevinModelCache {
  rt::AsyncMutex mutex;
  std::optional<DevinCatalog> catalog;  // under `mutex`
  std::optional<rt::Instant> fetched_at;
};

// Lower-cased runs of ASCII letters and digits joined by "-".
std::string slug(std::string_view text);
std::vector<std::string> route_uids(const DevinRoute& route);

HarnessResult<DevinCatalog> parse_catalog(std::string_view printed);

// What the chat's model and options stand for in Devin's routes: the Devin
// ids to try with the variant's speed and level; none when no route fits.
std::optional<DevinSelection> devin_selection(const std::vector<DevinRoute>& routes, const std::string& model,
                                              const doc::ModelOptions& options);

rt::Awaitable<HarnessResult<std::vector<Model>>> list_devin_models(std::filesystem::path executable,
                                                                  rt::Duration limit, DevinModelCache& cache,
                                                                  env::Environment env,
                                                                  const rt::Clock& clock);

}  // namespace tessarin::harness::acp
