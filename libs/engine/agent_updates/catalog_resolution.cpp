/*
 * Answers a model list request by racing a new discovery against the cache file. resolve_catalog
 * reads the adapter's context, loads the cached list, then spawns refresh_and_store, which asks
 * the adapter and updates or retires the file. With a cached list the caller waits at most
 * cached_wait for that task; without one it waits for the task to end. Both coroutines check the
 * fingerprint again after their waits, and a change turns the result into an error. Blocking
 * adapter and file calls go through rt::run_blocking.
 */
#include "engine/agent_updates/catalog_resolution.hpp"

#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_updates/catalog_files.hpp"

namespace tessarin::engine::agent_updates {

constexpr std::string_view log_target = "tessarin_engine::model_catalogs";

namespace {

using harness::HarnessError;
using harness::HarnessResult;
using harness::Model;
using harness::ModelCatalog;
using harness::ModelContext;
using harness::ModelDiscoveryKind;

constexpr std::string_view context_changed = "model discovery context changed; retry";
constexpr std::string_view unavailable = "model catalog unavailable; retry";

std::string_view kind_debug_name(ModelDiscoveryKind kind) {
  switch (kind) {
    case ModelDiscoveryKind::Timeout: return "Timeout";
    case ModelDiscoveryKind::Failed: return "Failed";
    case ModelDiscoveryKind::MissingExecutable: return "MissingExecutable";
    case ModelDiscoveryKind::AuthRequired: return "AuthRequired";
  }
  // Reached for a value outside the named enumerators, which logs as a plain failure.
  return "Failed";
}

// The error as the logs show it: the variant's name around its content.
std::string debug_form(const HarnessError& error) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, HarnessError::BinaryNotFound>) return fmt::format("NotInstalled({:?})", v.text);
        else if constexpr (std::is_same_v<V, HarnessError::Protocol>) return fmt::format("Protocol({:?})", v.text);
        else if constexpr (std::is_same_v<V, HarnessError::AdapterInstall>) return fmt::format("Install({:?})", v.text);
        else if constexpr (std::is_same_v<V, HarnessError::ModelDiscovery>)
          return fmt::format("Discovery(CatalogFailure {{ code: {}, message: {:?} }})", kind_debug_name(v.kind),
                             v.message);
        else if constexpr (std::is_same_v<V, HarnessError::Io>) return fmt::format("Io({:?})", v.error.chain_text());
        else return fmt::format("NotSignedIn({:?})", v.text);
      },
      error.value());
}

// Prints the ids without the rest of each model: ids a and b from source live give ModelCatalog {
// models: ["a", "b"], source: "live" }.
std::string debug_form(const ModelCatalog& catalog) {
  std::string ids;
  for (const auto& model : catalog.models) ids += (ids.empty() ? "" : ", ") + fmt::format("{:?}", model.id);
  return fmt::format("ModelCatalog {{ models: [{}], source: {:?} }}", ids, catalog.source);
}

std::string version_field(const ModelContext& context) { return context.binary_version.value_or("None"); }

// Has three results that callers must tell apart: an error, success with no context (the agent
// cannot be identified), and success with a context. A failure of the pool is turned into a
// harness error, so it looks like a failed read.
rt::Awaitable<HarnessResult<std::optional<ModelContext>>> read_context(const harness::HarnessPtr& adapter) {
  auto read = [adapter] { return adapter->model_context(); };
  auto ran = co_await rt::run_blocking(std::move(read));
  if (!ran) co_return harness::harness_fail(HarnessError::from(ran.error()));
  co_return std::move(*ran);
}

// Everything the discovery needs, held by value because the task may still run after
// resolve_catalog has returned and its frame is gone. keep_alive is never read; holding it is its
// purpose. The clock is a reference, so it must outlive the task.
struct RefreshJob {
  harness::HarnessPtr adapter;
  ModelContext context;
  std::filesystem::path path;
  bool force = false;
  std::shared_ptr<void> keep_alive;
  std::reference_wrapper<const rt::Clock> clock;
};

rt::Awaitable<HarnessResult<ModelCatalog>> refresh_and_store(RefreshJob job) {
  auto refreshed = co_await job.adapter->refresh_model_catalog(job.force);
  // Comes before the result is looked at, so that a discovery that ran across a change of
  // credentials neither stores its list nor retires the file of the old fingerprint.
  if (!co_await same_context(job.adapter, job.context.fingerprint))
    co_return harness::harness_fail(HarnessError::protocol(std::string(context_changed)));
  if (!refreshed) {
    const auto code = refreshed.error().discovery_kind();
    LOG_WARN(log_target, "Model discovery failed", {"code", harness::discovery_kind_name(code)},
             {"error", refreshed.error().text()});
    // These two kinds mean that the cached list no longer describes a usable agent. After a
    // timeout or a general failure the file stays, so later calls can still answer from it.
    if (code == ModelDiscoveryKind::MissingExecutable || code == ModelDiscoveryKind::AuthRequired) {
      auto retire_file = [path = job.path] { return retire(path); };
      auto retired = co_await rt::run_blocking(std::move(retire_file));
      if (!retired) LOG_WARN(log_target, "Could not retire model catalog", {"error", retired.error().chain_text()});
    }
    co_return refreshed;
  }
  // An empty list is not written, since read_saved would refuse it and a good older file would be
  // lost. Lists from a source other than live or cache are not persisted either.
  if (!refreshed->models.empty() && (refreshed->source == "live" || refreshed->source == "cache")) {
    // Capturing by reference works because this coroutine is suspended on the result below, which
    // keeps job and refreshed alive while the pool runs the lambda.
    auto store = [&job, &refreshed]() -> Result<void> {
      // The adapter's own copy is stored only where the engine has none.
      if (refreshed->source == "cache" && read_saved(job.path, job.context.binary_version)) return {};
      return write_saved(job.path, job.context.binary_version, refreshed->models, job.clock);
    };
    auto stored = co_await rt::run_blocking(std::move(store));
    // A failed write costs the next call its cache, not this call its answer: the models are
    // returned all the same.
    if (!stored) LOG_WARN(log_target, "Could not persist model catalog", {"error", stored.error().chain_text()});
  }
  co_return refreshed;
}

// What the discovery task gave within the wait: nothing in time, the task's
// own failure, or the refresh result.
using Outcome = std::optional<Result<HarnessResult<ModelCatalog>>>;

// Unwraps the three layers in order: no outcome within the wait gives None, a task that failed
// itself gives Some with its error text, and a finished refresh gives Some(Ok(...)) or
// Some(Err(...)).
std::string debug_form(const Outcome& outcome) {
  if (!outcome) return "None";
  if (!*outcome) return fmt::format("Some({:?})", outcome->error().chain_text());
  const auto& refreshed = **outcome;
  if (refreshed) return fmt::format("Some(Ok({}))", debug_form(*refreshed));
  return fmt::format("Some(Err({}))", debug_form(refreshed.error()));
}

}  // namespace

harness::HarnessError as_discovery_error(const HarnessError& error) {
  if (const auto* discovery = std::get_if<HarnessError::ModelDiscovery>(&error.value())) return {*discovery};
  return HarnessError::model_discovery(error.text(), error.discovery_kind());
}

// Takes its arguments by value so that they live in the coroutine's frame, where the reference
// handed to read_context stays valid across the wait.
rt::Awaitable<bool> same_context(harness::HarnessPtr adapter, std::string fingerprint) {
  auto context = co_await read_context(adapter);
  co_return context && *context && (*context)->fingerprint == fingerprint;
}

rt::Awaitable<HarnessResult<std::vector<Model>>> resolve_catalog(ResolveRequest request) {
  auto adapter = request.adapter;
  auto context_read = co_await read_context(adapter);
  if (!context_read) {
    LOG_WARN(log_target, "Model discovery context unavailable",
             {"code", harness::discovery_kind_name(context_read.error().discovery_kind())},
             {"error", context_read.error().text()});
    co_return harness::harness_fail(as_discovery_error(context_read.error()));
  }
  if (!*context_read) {
    // An agent that cannot be identified is asked directly: nothing to key a
    // cache file by.
    auto refreshed = co_await adapter->refresh_model_catalog(request.force);
    if (!refreshed) co_return harness::harness_fail(std::move(refreshed.error()));
    co_return std::move(refreshed->models);
  }
  const ModelContext context = std::move(**context_read);
  auto path = catalog_path(request.data_dir, adapter->kind(), context.fingerprint);
  // Read before the discovery is started, because that task may overwrite or retire this same file
  // while the call is still choosing its answer.
  auto read_cached = [path, version = context.binary_version] { return read_saved(path, version); };
  auto cached_read = co_await rt::run_blocking(std::move(read_cached));
  // If the pool could not run the read, the call goes on as if there were no cache file, and so
  // waits for the discovery in full.
  auto cached = cached_read ? std::move(*cached_read) : std::nullopt;

  auto ex = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn(ex, refresh_and_store({.adapter = adapter,
                                               .context = context,
                                               .path = path,
                                               .force = request.force,
                                               .keep_alive = request.keep_alive,
                                               .clock = request.clock}));
  Outcome outcome;
  if (!cached) {
    // With nothing to fall back on but the built-in list, the call waits for the task with no
    // limit of its own.
    outcome = co_await task.join();
  } else {
    // Past the wait the discovery runs on alone and refreshes the file.
    auto join = task.join();
    auto joined = co_await rt::with_timeout(request.clock.get(), cached_wait, std::move(join));
    // A timeout leaves outcome empty, while another failure is kept as the task's own error for
    // the log below. With the 100 ms wait, a discovery of 60 ms supplies the answer, and one of 3
    // s leaves it to the cached list.
    if (joined) outcome = std::move(joined);
    else if (!rt::is_timeout(joined.error())) outcome = Result<HarnessResult<ModelCatalog>>(std::unexpected(joined.error()));
  }
  // Needed even though the task makes the same check: the task may still be running, and the
  // cached list was read for the old fingerprint too.
  if (!co_await same_context(adapter, context.fingerprint))
    co_return harness::harness_fail(HarnessError::protocol(std::string(context_changed)));

  // Every successful answer for an identified agent passes through here, so the log line names the
  // source that was really used.
  auto answer = [&](std::vector<Model> models, std::string_view source) -> HarnessResult<std::vector<Model>> {
    LOG_INFO(log_target, "Model discovery", {"harness", proto::harness_id(adapter->kind())}, {"source", source},
             {"binary_path", context.binary_path.string()}, {"binary_version", version_field(context)},
             {"model_count", models.size()});
    return models;
  };
  // The first test asks whether something arrived in time, the second whether the task itself ran
  // to a result. That result can still be a discovery error.
  if (outcome && *outcome) {
    auto& refreshed = **outcome;
    // An empty list from a successful discovery is not an answer; it falls through to the cached
    // and built-in lists.
    if (refreshed && !refreshed->models.empty()) co_return answer(std::move(refreshed->models), refreshed->source);
    if (!refreshed) {
      const auto code = refreshed.error().discovery_kind();
      // This kind answers with its built-in models when sign-in is missing. The test must stand
      // before the next one, which would turn the same code into an error.
      if (code == ModelDiscoveryKind::AuthRequired && adapter->kind() == proto::HarnessKind::ClaudeCode)
        co_return answer(adapter->builtin_models(), "static");
      // Returned even when a cached list was loaded above, since the task has just retired that
      // file for the same reason.
      if (code == ModelDiscoveryKind::AuthRequired || code == ModelDiscoveryKind::MissingExecutable)
        co_return harness::harness_fail(as_discovery_error(refreshed.error()));
    }
  }
  LOG_WARN(log_target, "Model discovery unavailable", {"error", debug_form(outcome)},
           {"binary_path", context.binary_path.string()}, {"binary_version", version_field(context)});
  // The order is the preference: the cached list came from an earlier discovery with this
  // fingerprint and version, while the built-in one knows nothing of the account.
  if (cached) co_return answer(std::move(*cached), "cache");
  if (auto builtin = adapter->builtin_models(); !builtin.empty()) co_return answer(std::move(builtin), "static");
  co_return harness::harness_fail(HarnessError::protocol(std::string(unavailable)));
}

}  // namespace tessarin::engine::agent_updates
