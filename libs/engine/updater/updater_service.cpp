/*
 * Declares how the updater lives inside the service graph. Opening builds it from the scope's
 * facts, starts it when it can and then provides it; the stop, method and sign-in hooks each ask
 * the scope for that provided object. The idle and sign-in callbacks hold weak pointers, so
 * neither keeps its target alive.
 */
#include "engine/updater/updater_service.hpp"

#include <unistd.h>

#include "engine/sessions/sessions.hpp"
#include "engine/updater/activation.hpp"
#include "engine/updater/restartable.hpp"
#include "engine/updater/updater.hpp"
#include "engine/updater/updater_methods.hpp"

namespace tessarin::engine::updater {

graph::ServiceDecl updater_service() {
  return {.name = "self-update",
          // The start-up hands in how the engine restarts, when it can.
          .needs = {graph::handle<sessions::Sessions>(), graph::handle<Restartable>()},
          .provides = {graph::handle<Updater>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            std::weak_ptr<sessions::Sessions> sessions = scope.need<sessions::Sessions>();
            auto updater = Updater::create(UpdaterConfig{
                .feed = FeedConfig{.default_base = facts.edge_url,
                                   .env = facts.env,
                                   .executor = facts.executor,
                                   .clock = facts.clock,
                                   .ca_file = facts.env.non_empty("TESSARIN_RELEASES_CA_FILE")},
                .layout = install_layout(facts.env),
                .idle = [sessions] {
                  auto s = sessions.lock();
                  // A session table that is already gone counts as idle, since it can have no
                  // active work to wait for.
                  return !s || !s->has_active_work();
                },
                .pid = static_cast<long>(::getpid())});
            // Without an executor the updater is still built and provided, but not started.
            if (facts.executor) updater->start(facts.executor);
            // Without the run's hook, only as the user service it runs in.
            if (auto restart = scope.need<Restartable>(); restart && (restart->hook || runs_in_tessarin_service()))
              updater->mark_restartable(restart->hook);
            // The move empties the local pointer, so starting and marking have to come before it.
            scope.provide(std::move(updater));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto updater = scope.need<Updater>()) co_await updater->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_updater_methods(table, scope.need<Updater>());
          },
          // With a cloud link, every sign-in change has the updater check at once.
          .sign_in_follower = [](graph::ServiceScope& scope) -> std::function<void()> {
            auto updater = scope.need<Updater>();
            // With no updater the result is an empty function, which a caller must test before
            // calling.
            if (!updater) return {};
            return [weak = std::weak_ptr<Updater>(updater)] {
              if (auto u = weak.lock()) u->request_check();
            };
          }};
}

}  // namespace tessarin::engine::updater
