/*
 * Binds the update service, the harness registry and the installer to the method table, one arm
 * per API method. The arms share ownership of what they capture, apart from the clock, so they can
 * run long after registration has returned. The check and the apply run their work as a spawned
 * task and join it, while the cancel, dismiss and policy arms answer straight from a call on the
 * service. A broken task and an error from the work itself both reach the caller as an error
 * reply, told apart by a text prefix.
 */
#include "engine/agent_updates/update_methods.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/harness/harness_params.hpp"
#include "api/harness/harness_updates.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_updates/agent_install.hpp"
#include "engine/agent_updates/background_loop.hpp"
#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::agent_updates {

namespace {

using api::HarnessUpdate;
using dispatch::make_arm;
using Updates = std::shared_ptr<HarnessUpdates>;

std::unexpected<Error> unavailable() { return fail(std::string(updates_unavailable)); }
std::unexpected<Error> harness_required() { return fail(Error::bad_params("harness is required")); }

// Serves both the watch stream and the check reply, so the two send the states in the same shape.
json::Value states_value(const UpdateStates& states) { return json::to_value(states); }

}  // namespace

// Stops at the first arm the table refuses and returns that error, with the earlier arms already
// added. A null `updates` or `harnesses` does not fail here: the arms that need one test it on
// each call, so the methods exist either way.
Result<void> register_update_methods(dispatch::MethodTableBuilder& table, Updates updates,
                                     std::shared_ptr<harness::HarnessRegistry> harnesses, env::Environment env,
                                     const rt::Clock& clock, harness::executable::ExecutableCachePtr executables) {
  auto watch = make_arm([updates]() -> Result<rpc::ReplyStreamPtr> {
    if (!updates) return unavailable();
    // A window that opens the list looks at programs changed on disk.
    updates->spawn_background([updates]() { return check_changed_agents(updates); });
    return dispatch::make_watch_stream(updates->subscribe(), &states_value);
  });
  if (auto r = table.add(api::Method::WatchHarnessUpdates, std::move(watch)); !r) return r;

  auto check = make_arm<api::HarnessUpdateParams>(
      [updates](api::HarnessUpdateParams params) -> rt::Awaitable<Result<json::Value>> {
        if (!updates) co_return unavailable();
        // The body holds its own share of the service and a copy of the kind, so it does not
        // depend on this call's parameters. A named kind turns its failure into the reply's error;
        // with no kind, failures stay in the states, so one failing agent does not hide the
        // results of the others.
        auto body = [updates, kind = params.harness]() -> rt::Awaitable<std::expected<UpdateStates, std::string>> {
          if (kind) {
            if (auto failed = co_await check_one_harness(updates, *kind)) co_return std::unexpected(*failed);
          } else {
            (void)co_await check_all_harnesses(updates);
          }
          // Taken after the check, so the reply already shows its outcome.
          co_return updates->snapshot();
        };
        // Leaving the call does not stop the check.
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = rt::spawn(ex, std::move(body));
        auto joined = co_await task.join();
        // Two layers can fail: the outer one means the task itself broke down and gets the prefix,
        // the inner one is the check's own error text and passes unchanged.
        if (!joined) co_return fail("agent update check task failed: " + joined.error().chain_text());
        if (!*joined) co_return fail(joined->error());
        co_return states_value(**joined);
      });
  if (auto r = table.add(api::Method::CheckHarnessUpdates, std::move(check)); !r) return r;

  auto apply = make_arm<api::HarnessUpdateParams>(
      [updates](api::HarnessUpdateParams params) -> rt::Awaitable<Result<api::ApplyHarnessUpdateReply>> {
        // Tested before the service, so a call that lacks both gets the bad-parameter error.
        if (!params.harness) co_return harness_required();
        if (!updates) co_return unavailable();
        auto body = [updates, kind = *params.harness]() { return apply_harness_update(updates, kind); };
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = rt::spawn(ex, std::move(body));
        auto joined = co_await task.join();
        if (!joined) co_return fail("agent update task failed: " + joined.error().chain_text());
        if (!*joined) co_return fail(joined->error());
        // Reached only when both layers succeeded, so a failed update arrives as an error and
        // never as a reply with `ok` false.
        co_return api::ApplyHarnessUpdateReply{.ok = true, .version = **joined};
      });
  if (auto r = table.add(api::Method::ApplyHarnessUpdate, std::move(apply)); !r) return r;

  auto cancel = make_arm<api::HarnessUpdateParams>(
      [updates](api::HarnessUpdateParams params) -> Result<api::CancelHarnessUpdateReply> {
        if (!params.harness) return harness_required();
        if (!updates) return unavailable();
        // Runs at once with no task to join, so it can reach an update whose apply call is still
        // waiting.
        return api::CancelHarnessUpdateReply{updates->cancel_update(*params.harness)};
      });
  if (auto r = table.add(api::Method::CancelHarnessUpdate, std::move(cancel)); !r) return r;

  auto dismiss = make_arm<api::DismissHarnessUpdateParams>(
      [updates](api::DismissHarnessUpdateParams params) -> Result<HarnessUpdate> {
        if (!updates) return unavailable();
        return updates->dismiss_update(params.harness, std::move(params.version));
      });
  if (auto r = table.add(api::Method::DismissHarnessUpdate, std::move(dismiss)); !r) return r;

  auto policy = make_arm<api::SetHarnessUpdatePolicyParams>(
      [updates](api::SetHarnessUpdatePolicyParams params) -> Result<HarnessUpdate> {
        if (!updates) return unavailable();
        return updates->set_update_policy(params.harness, params.policy);
      });
  if (auto r = table.add(api::Method::SetHarnessUpdatePolicy, std::move(policy)); !r) return r;

  auto list = make_arm([harnesses]() -> rt::Awaitable<std::vector<harness::HarnessInfo>> {
    // No registry means an empty list here, whereas the install arm below reports an error.
    if (!harnesses) co_return std::vector<harness::HarnessInfo>{};
    co_return co_await harnesses->infos();
  });
  if (auto r = table.add(api::Method::ListHarnesses, std::move(list)); !r) return r;

  // Shared by the install and the cancel arm, which is how a cancel finds an install in progress;
  // with an object each, neither would see the other's.
  auto installs = std::make_shared<AgentInstalls>();
  auto install = make_arm<api::ListModelsParams>(
      [installs, harnesses, env, updates, &clock, executables](api::ListModelsParams params)
          -> rt::Awaitable<Result<std::vector<harness::HarnessInfo>>> {
        // The registry is required, the update service is not: without it the request just carries
        // a null HTTP client.
        if (!harnesses) co_return fail("harness registry unavailable");
        // Named before the await: GCC 12 destroys a braced temporary
        // inside a co_await expression twice.
        InstallRequest request{.registry = harnesses,
                               .installs = installs.get(),
                               .env = env,
                               .clock = clock,
                               .process_clock = clock,
                               .http = updates ? updates->config().http : nullptr,
                               .executables = executables};
        // The request holds a bare pointer to the installs, so the arm's share of them must last
        // until this await ends.
        auto installed = co_await install_harness(std::move(request), params.harness);
        if (!installed) co_return fail(installed.error());
        co_return std::move(*installed);
      });
  if (auto r = table.add(api::Method::InstallHarness, std::move(install)); !r) return r;

  auto cancel_install = make_arm<api::ListModelsParams>([installs](api::ListModelsParams params) {
    // Whatever the cancel found, the reply is the same empty object, so it does not tell whether
    // an install was running.
    installs->cancel(params.harness);
    return json::Value(json::Object{});
  });
  return table.add(api::Method::CancelInstall, std::move(cancel_install));
}

}  // namespace tessarin::engine::agent_updates
