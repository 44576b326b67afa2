#include "engine/automations/automations_service.hpp"

#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/automations_methods.hpp"
#include "engine/automations/engine_host_ops.hpp"
#include "engine/automations/scheduler.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::automations {
namespace {

// The scheduler loop's task and the sending end of its trigger channel
// (the trigger watchers take copies). The loop is tracked, not joined: a
// join handle kept in the engine's handles would outlive the runtime that
// owns its executor.
class AutomationScheduler {
public:
  AutomationScheduler(const rt::Executor& executor, rt::Awaitable<void> loop, TriggerSender triggers)
      : triggers_(std::move(triggers)) {
    (void)tasks_.spawn(executor, std::move(loop));
  }
  AutomationScheduler(const AutomationScheduler&) = delete;
  AutomationScheduler& operator=(const AutomationScheduler&) = delete;

  const TriggerSender& triggers() const noexcept { return triggers_; }
  rt::Awaitable<void> stop() {
    tasks_.abort_all();
    co_await tasks_.wait();
  }

private:
  rt::TaskTracker tasks_;
  TriggerSender triggers_;
};

}  // namespace

graph::ServiceDecl automations_service() {
  return {.name = "automations",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<dochost::DocHost>(),
                    graph::handle<sessions::Sessions>(), graph::handle<sessions::BridgeEnv>()},
          .provides = {graph::handle<AutomationHost>(), graph::handle<AutomationScheduler>()},
          // The store, the run database and the first view, from the data
          // folder; then the scheduler loop.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto ops = std::make_shared<EngineHostOps>(EngineHostLinks{.device_id = facts.device_id,
                                                                       .workspace = scope.need<workspace::WorkspaceHost>(),
                                                                       .docs = scope.need<dochost::DocHost>(),
                                                                       .sessions = scope.need<sessions::Sessions>()});
            // Each run's bridge shows its run's key when it asks for the run's tools.
            std::function<void(std::string_view, std::optional<std::string_view>)> run_keys;
            if (auto bridge = scope.need<sessions::BridgeEnv>())
              run_keys = [bridge](std::string_view chat, std::optional<std::string_view> key) {
                if (key) bridge->set(chat, "TESSARIN_AUTOMATION_RUN", std::string(*key));
                else bridge->clear(chat);
              };
            auto host = AutomationHost::open(
                {.data_folder = facts.data_dir, .ops = std::move(ops), .run_keys = std::move(run_keys)});
            if (!host) return fail(std::move(host.error()));
            if (facts.executor) {
              auto channel = rt::unbounded_channel<TriggerBatch>();
              auto loop = run_automation_scheduler(*host, std::move(channel.receiver), BatchMatcher{});
              scope.provide(
                  std::make_shared<AutomationScheduler>(facts.executor, std::move(loop), std::move(channel.sender)));
            }
            scope.provide(std::move(*host));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto scheduler = scope.need<AutomationScheduler>()) co_await scheduler->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_automations_methods(table, scope.need<AutomationHost>());
          }};
}

}  // namespace tessarin::engine::automations
