#include "engine/agent_updates/model_list.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "engine/agent_updates/catalog_resolution.hpp"

namespace tessarin::engine::agent_updates {

namespace {

rt::Awaitable<harness::HarnessResult<std::vector<harness::Model>>> discover(std::shared_ptr<harness::HarnessRegistry> harnesses,
                                                                             std::filesystem::path data_dir,
                                                                             harness::HarnessKind kind, bool force,
                                                                             const rt::Clock& clock) {
  // An update of the agent's program waits for the discovery, and the other
  // way round: the hold lasts as long as the discovery, also past the answer.
  auto ready = harnesses->get_when_ready(kind);
  auto lease = std::make_shared<rt::ReadGuard>(co_await std::move(ready));
  auto adapter = co_await harnesses->get(kind);
  if (!adapter) co_return harness::harness_fail(std::move(adapter.error()));
  if (data_dir.empty()) {
    // No data folder to keep catalogs in: the adapter answers alone.
    auto catalog = co_await (*adapter)->refresh_model_catalog(force);
    if (!catalog) co_return harness::harness_fail(std::move(catalog.error()));
    co_return std::move(catalog->models);
  }
  // Named before the await: GCC 12 destroys a braced temporary inside a
  // co_await expression twice.
  ResolveRequest request{
      .data_dir = std::move(data_dir),
      .adapter = std::move(*adapter),
      .force = force,
      .keep_alive = std::move(lease),
      .clock = clock};
  co_return co_await resolve_catalog(std::move(request));
}

}  // namespace

rt::Awaitable<Result<std::vector<harness::Model>>> list_models(std::shared_ptr<harness::HarnessRegistry> harnesses,
                                                               std::filesystem::path data_dir,
                                                               api::ListModelsParams params, const rt::Clock& clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn(ex, discover(std::move(harnesses), std::move(data_dir), params.harness, params.force, clock));
  auto joined = co_await task.join();
  if (!joined)
    co_return fail(harness::HarnessError::protocol("model discovery task failed: " + joined.error().chain_text()).text());
  if (!*joined) co_return fail(joined->error().text());
  co_return std::move(**joined);
}

}  // namespace tessarin::engine::agent_updates
