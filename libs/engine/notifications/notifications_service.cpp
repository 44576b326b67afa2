/*
 * Declares the banner service and wires its task to the engine's other services. Opening it first
 * provides the focus reports and the automations' link, then starts the task only if there is a
 * workspace host, an executor and the announced capability. The reports and the link are therefore
 * there even when no banner can be shown. A `DesktopBanners` value holds the running task together
 * with what it depends on, and stopping the service goes through that value.
 */
#include "engine/notifications/notifications_service.hpp"

#include <algorithm>

#include "base/runtime/task.hpp"
#include "engine/agent_updates/harness_updates.hpp"
#include "engine/notifications/automation_started_chats.hpp"
#include "engine/notifications/desktop_banners.hpp"
#include "engine/notifications/notify_send.hpp"
#include "engine/notifications/viewport_focus.hpp"
#include "engine/registry_room/connectivity.hpp"
#include "engine/workspace/session_view.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::notifications {

namespace {

// Stand-ins for a source this engine lacks (no agent adapters): they hold
// still while the task runs.
struct StillSources {
  // The banner task ends when one of its watches closes, so these senders have to live as long as
  // the task does.
  rt::WatchSender<api::Connectivity> connectivity{api::Connectivity{}};
  rt::WatchSender<std::vector<api::HarnessUpdate>> updates{{}};
};

// The banner task and what it follows.
class DesktopBanners {
public:
  DesktopBanners(rt::JoinHandle<void> task, std::shared_ptr<void> interest, std::shared_ptr<StillSources> still,
                 std::shared_ptr<BannerPoster> poster)
      : task_(std::move(task)), interest_(std::move(interest)), still_(std::move(still)), poster_(std::move(poster)) {}
  DesktopBanners(const DesktopBanners&) = delete;
  DesktopBanners& operator=(const DesktopBanners&) = delete;

  // The task first, so that no banner comes after the poster's stop.
  rt::Awaitable<void> stop() {
    // The abort is only a request; the join waits until the task has ended. After it the notifier
    // is not called again, and the poster can stop with no new banner on the way.
    task_.abort();
    (void)co_await task_.join();
    co_await poster_->stop();
  }

private:
  rt::JoinHandle<void> task_;
  // Comes with the session view's receiver and is only held, for as long as the banners last.
  std::shared_ptr<void> interest_;
  // Held here because the task has only the receivers.
  std::shared_ptr<StillSources> still_;
  std::shared_ptr<BannerPoster> poster_;
};

}  // namespace

graph::ServiceDecl notifications_service() {
  return {.name = "desktop banners",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<registry_room::ConnectivityView>(),
                    graph::handle<agent_updates::HarnessUpdates>()},
          .provides = {graph::handle<DesktopBanners>(), graph::handle<AutomationStartedChatsLink>(),
                       graph::handle<ViewportFocus>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            // `facts` is used by reference during the open only; what the task needs later is
            // copied or shared into it below.
            const auto& facts = scope.facts();
            // The windows' focus reports, read by the automations' notices too.
            auto viewports = std::make_shared<ViewportFocus>(facts.clock.get());
            scope.provide(viewports);
            auto automation_chats = std::make_shared<AutomationStartedChatsLink>();
            // Both values are provided before the early return, so that the focus arm and the
            // automations find them in an engine without banners too.
            scope.provide(automation_chats);
            auto host = scope.need<workspace::WorkspaceHost>();
            // Only while the engine tells the window it shows banners.
            const auto& told = facts.info.capabilities;
            const bool announced = std::ranges::find(told, "desktop-notifications-v1") != told.end();
            // Not an error: the service opens without a task, and its stop then finds nothing to
            // end.
            if (!host || !facts.executor || !announced) return {};
            auto view = workspace::watch_sessions(*host, host->live_sessions());
            const rt::Clock& clock = facts.clock.get();
            // The probe shares ownership of the reports but only refers to the clock, which must
            // outlive the task. It runs at each banner, so it judges the focus of that moment.
            FocusProbe focused = [viewports, &clock] {
              return viewports && viewport_focused_recently(viewports->focused(), clock.now());
            };
            auto poster = std::make_shared<BannerPoster>(facts.executor, facts.env);
            // The notifier and `DesktopBanners` share the poster, so it lives until both have let
            // go of it.
            Notifier notifier = [poster](const Banner& banner) { poster->post(banner.title, banner.body); };
            // The connectivity and agent-update states the window watches.
            auto still = std::make_shared<StillSources>();
            auto connectivity = scope.need<registry_room::ConnectivityView>();
            auto updates = scope.need<agent_updates::HarnessUpdates>();
            // The task always gets four watches. A missing service is replaced by a subscription
            // to a sender that sends nothing, which keeps the task's loop free of special cases.
            BannerWatches watches{std::move(view.receiver), host->watch_chats(),
                                  connectivity ? connectivity->subscribe() : still->connectivity.subscribe(),
                                  updates ? updates->subscribe() : still->updates.subscribe()};
            auto task = rt::spawn(facts.executor,
                                  run_desktop_banners(std::move(watches), std::move(focused), std::move(notifier),
                                                      facts.data_dir, "engine-" + facts.device_id, clock,
                                                      [automation_chats](std::string_view chat_id) {
                                                        // The link is looked up at each call and not once
                                                        // here, because the automations service binds it
                                                        // after this open. While it is unbound, or bound
                                                        // with an empty function, the answer is false and
                                                        // the banner may be shown.
                                                        auto chats = automation_chats->get();
                                                        return chats && chats->started && chats->started(chat_id);
                                                      }));
            // `still` and `poster` are moved only now, after the subscriptions and the notifier
            // have taken what they need from them.
            scope.provide(std::make_shared<DesktopBanners>(std::move(task), std::move(view.interest), std::move(still),
                                                           std::move(poster)));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto banners = scope.need<DesktopBanners>()) co_await banners->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            // Registered whether or not the banner task runs, so the window's focus reports are
            // accepted either way.
            return register_focus_methods(table, scope.need<ViewportFocus>());
          }};
}

}  // namespace tessarin::engine::notifications
