#include "engine/automations/automations_service.hpp"

#include <algorithm>

#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/automations_methods.hpp"
#include "engine/automations/engine_host_ops.hpp"
#include "engine/automations/git_ref_watch.hpp"
#include "engine/automations/linear_oauth.hpp"
#include "engine/automations/linear_poller.hpp"
#include "engine/automations/pr_poller.hpp"
#include "engine/automations/run_bounds.hpp"
#include "engine/automations/run_controls.hpp"
#include "engine/automations/scheduler.hpp"
#include "engine/automations/trigger_host.hpp"
#include "engine/automations/trigger_match.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/notifications/automation_started_chats.hpp"
#include "engine/notifications/desktop_banners.hpp"
#include "engine/notifications/notify_send.hpp"
#include "engine/notifications/viewport_focus.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::automations {
namespace {

// The scheduler loop's task, the trigger host's loop and the trigger
// watchers, with the sending end of the trigger channel (the watchers take
// copies). All are tracked, not joined: a join handle kept in the engine's
// handles would outlive the runtime that owns its executor.
class AutomationScheduler {
public:
  AutomationScheduler(const rt::Executor& executor, std::shared_ptr<AutomationHost> host, LinearSignInSettings linear,
                      std::shared_ptr<notifications::BannerPoster> banners)
      : executor_(executor), banners_(std::move(banners)) {
    const rt::Clock* timers = &host->timers();
    auto repos = std::make_shared<GithubRepoCache>(
        [host] { return host->now(); },
        [timers, env = host->env()](std::filesystem::path folder) { return gh_repo_of(std::move(folder), *timers, env); });
    RepoLookup repo_of = [repos](ProjectInfo project) { return repos->repo_of(std::move(project)); };
    auto channel = rt::unbounded_channel<TriggerBatch>();
    triggers_ = std::move(channel.sender);
    BatchMatcher match = [repo_of](std::shared_ptr<AutomationHost> h, TriggerBatch batch, Timestamp now) {
      return match_trigger_batch(std::move(h), std::move(batch), now, repo_of);
    };
    (void)tasks_.spawn(executor, run_automation_scheduler(host, std::move(channel.receiver), std::move(match)));
    WatcherStarters starters;
    starters.git = [this, timers, env = host->env()](std::filesystem::path folder, std::filesystem::path state,
                                                     std::optional<std::chrono::seconds> fetch) {
      GitWatchOptions options{.folder = std::move(folder),
                              .state_file = std::move(state),
                              .fetch_interval = fetch,
                              .sender = triggers_,
                              .clock = *timers,
                              .env = env};
      return watcher_tasks_.spawn(executor_, watch_git_refs(std::move(options)));
    };
    starters.pr = [this, timers, env = host->env()](std::string repo, std::filesystem::path state,
                                                    std::chrono::seconds period) {
      PrPollOptions options{.repo = std::move(repo),
                            .state_file = std::move(state),
                            .period = period,
                            .sender = triggers_,
                            .clock = *timers,
                            .env = env};
      return watcher_tasks_.spawn(executor_, poll_pull_requests(std::move(options)));
    };
    starters.linear = [this, timers, host, linear](std::filesystem::path state) {
      LinearPollOptions options{.state_file = std::move(state),
                                .authorization = [host, linear] { return linear_authorization(host, linear); },
                                .sender = triggers_,
                                .clock = *timers,
                                .now = [host] { return host->now(); },
                                .endpoints = linear.endpoints};
      return watcher_tasks_.spawn(executor_, poll_linear_issues(std::move(options)));
    };
    watchers_ = std::make_shared<TriggerWatchers>(host->store().data_folder() / "automations" / "triggers",
                                                  std::move(starters));
    (void)tasks_.spawn(executor, run_trigger_host(host, watchers_, std::move(repo_of)));
  }
  AutomationScheduler(const AutomationScheduler&) = delete;
  AutomationScheduler& operator=(const AutomationScheduler&) = delete;

  const TriggerSender& triggers() const noexcept { return triggers_; }
  // The trigger host first, so that no watcher starts once they are
  // stopped; the notices' banners last, after the tasks that post them.
  rt::Awaitable<void> stop() {
    tasks_.abort_all();
    co_await tasks_.wait();
    watchers_.reset();
    watcher_tasks_.abort_all();
    co_await watcher_tasks_.wait();
    if (banners_) co_await banners_->stop();
  }

private:
  rt::Executor executor_;
  rt::TaskTracker tasks_;
  rt::TaskTracker watcher_tasks_;
  TriggerSender triggers_;
  std::shared_ptr<TriggerWatchers> watchers_;
  std::shared_ptr<notifications::BannerPoster> banners_;
};

// Banners for the notices, while the engine runs in the background for the
// desktop application (it then announces desktop notifications).
std::optional<NoticeLinks> notice_links(graph::ServiceScope& scope) {
  const auto& facts = scope.facts();
  const auto& told = facts.info.capabilities;
  if (!facts.executor || std::ranges::find(told, "desktop-notifications-v1") == told.end()) return std::nullopt;
  auto viewports = scope.need<notifications::ViewportFocus>();
  const rt::Clock& clock = facts.clock.get();
  return NoticeLinks{.data_dir = facts.data_dir,
                     .foreground = [viewports, &clock] {
                       return viewports && notifications::viewport_focused_recently(viewports->focused(), clock.now());
                     },
                     .banners = std::make_shared<notifications::BannerPoster>(facts.executor, facts.env)};
}

}  // namespace

graph::ServiceDecl automations_service() {
  return {.name = "automations",
          // The session runtime is needed only for the order: the runs'
          // chats use it, so it stops after the automations.
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<dochost::DocHost>(),
                    graph::handle<sessions::Sessions>(), graph::handle<sessions::BridgeEnv>(),
                    graph::handle<harness::HarnessRegistry>(),
                    graph::handle<notifications::ViewportFocus>(), graph::handle<notifications::AutomationStartedChatsLink>()},
          .provides = {graph::handle<AutomationHost>(), graph::handle<AutomationScheduler>(),
                       graph::handle<dispatch::AutomationBounds>()},
          // The store, the run database and the first view, from the data
          // folder; then the scheduler loop, the trigger watchers and the
          // catch-up, except on a Cloud machine.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            // A Cloud machine keeps the definitions and answers the methods,
            // but never fires them: the user's desktop does, and a second
            // scheduler here would run every schedule twice.
            const bool hosts_runs = facts.executor && harness::device_platform(facts.env) != "cloud";
            std::optional<NoticeLinks> notices = hosts_runs ? notice_links(scope) : std::nullopt;
            std::shared_ptr<notifications::BannerPoster> banners = notices ? notices->banners : nullptr;
            auto ops = std::make_shared<EngineHostOps>(EngineHostLinks{.device_id = facts.device_id,
                                                                       .workspace = scope.need<workspace::WorkspaceHost>(),
                                                                       .docs = scope.need<dochost::DocHost>(),
                                                                       .notices = std::move(notices),
                                                                       .clock = facts.clock,
                                                                       .env = facts.env,
                                                                       .harnesses = scope.need<harness::HarnessRegistry>()});
            // Each run's bridge shows its run's key when it asks for the run's tools.
            std::function<void(std::string_view, std::optional<std::string_view>)> run_keys;
            if (auto bridge = scope.need<sessions::BridgeEnv>())
              run_keys = [bridge](std::string_view chat, std::optional<std::string_view> key) {
                if (key) bridge->set(chat, "TESSARIN_AUTOMATION_RUN", std::string(*key));
                else bridge->clear(chat);
              };
            auto host = AutomationHost::open({.data_folder = facts.data_dir,
                                              .ops = std::move(ops),
                                              .timers = facts.clock,
                                              .env = facts.env,
                                              .run_keys = std::move(run_keys)});
            if (!host) return fail(std::move(host.error()));
            if (hosts_runs) {
              scope.provide(std::make_shared<AutomationScheduler>(
                  facts.executor, *host, linear_sign_in_from_env(facts.env, facts.clock), std::move(banners)));
            }
            // The desktop banners leave the run ends of the chats it started
            // to its notices.
            if (auto banners_link = scope.need<notifications::AutomationStartedChatsLink>()) {
              std::weak_ptr<AutomationHost> weak = *host;
              (void)banners_link->bind(std::make_shared<notifications::AutomationStartedChats>(
                  notifications::AutomationStartedChats{[weak](std::string_view chat_id) {
                    auto live = weak.lock();
                    return live && automation_started_chat(*live, chat_id);
                  }}));
            }
            // What the bound check reads of an automation an agent's call names.
            scope.provide<dispatch::AutomationBounds>(std::make_shared<RunBounds>(*host));
            scope.provide(std::move(*host));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto scheduler = scope.need<AutomationScheduler>()) co_await scheduler->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_automations_methods(table, scope.need<AutomationHost>(),
                                                linear_sign_in_from_env(scope.facts().env, scope.facts().clock));
          }};
}

}  // namespace tessarin::engine::automations
