/*
 * Connects this engine to the relay's device room, for calls that arrive from it and for links to
 * other devices. Opening starts four background tasks: the host session, link resets, remote wakes
 * and relay presence. Calls that arrive early wait at a door until the serve step fills it with
 * the hooked service. Stopping ends the tasks in an order that keeps the shared HTTP client usable
 * until its two users are done. Without tokens, an executor or an edge address none of this
 * starts, and the later steps find nothing to do.
 */
#include "engine/device_room/device_room_service.hpp"

#include "base/runtime/task.hpp"
#include "engine/graph/cloud_link.hpp"
#include "engine/dispatch/account_sign_in.hpp"
#include "engine/dispatch/hooks.hpp"
#include "engine/dispatch/runner_activity.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/device_room/nudge_sink.hpp"
#include "engine/device_room/remote_wake.hpp"
#include "engine/workspace/relay_presence.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "rpc/device_room/host.hpp"
#include "rpc/device_room/peer_links.hpp"

namespace tessarin::engine::device_room {

namespace {

// Calls from the room wait for the door, then go through it.
class DoorHandler final : public rpc::RpcHandler {
public:
  explicit DoorHandler(std::shared_ptr<DeviceRoomDoor> door) : door_(std::move(door)) {}
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override {
    auto watch = door_->watch();
    auto handler = watch.get();
    // Loops because a change of the door may still carry no handler; the call goes on only with a
    // real one.
    while (!handler) {
      auto next = co_await watch.next();
      // A wait that ends without a value is taken as the engine stopping, so the caller gets an
      // error and does not hang.
      if (!next) co_return rpc::rpc_fail(dispatch::call_failure(Error(ErrorKind::ShutDown, "the engine is stopping")));
      handler = std::move(*next);
    }
    co_return co_await handler->handle_request(std::move(method), std::move(params));
  }

private:
  std::shared_ptr<DeviceRoomDoor> door_;
};

// The doc host's view of the links.
class RoomPeers final : public dochost::RelayPeers {
public:
  explicit RoomPeers(std::shared_ptr<rpc::device_room::PeerLinks> links) : links_(std::move(links)) {}
  rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>> dial(std::string device_id) override {
    co_return co_await links_->dial_via_device_room(std::move(device_id));
  }
  void forget(std::string_view device_id) override { links_->evict(device_id); }

private:
  std::shared_ptr<rpc::device_room::PeerLinks> links_;
};

// The host session's and the link resets' tasks, stopped with the service.
struct RoomTasks {
  // Both of these are ended by abort on stop, while the wake dispatcher is ended through its
  // token.
  rt::JoinHandle<void> host;
  rt::JoinHandle<void> resets;
  // The remote wakes of chats other devices host, over their own client.
  std::unique_ptr<http::Client> http;
  rt::CancellationToken wake_stop;
  rt::JoinHandle<void> wakes;
  // The relay's checks of devices the registry room has not heard lately.
  rt::JoinHandle<void> relay_presence;
};

}  // namespace

graph::ServiceDecl device_room_service() {
  return {.name = "device room",
          .needs = {graph::handle<rpc::device_room::AccessTokenSource>(), graph::handle<dochost::DocHost>(),
                    graph::handle<graph::LateLink<dochost::RelayPeers>>(), graph::handle<workspace::WorkspaceHost>(),
                    graph::handle<graph::CloudLink>()},
          .provides = {graph::handle<rpc::device_room::PeerLinks>(), graph::handle<DeviceRoomDoor>(),
                       graph::handle<RoomTasks>(), graph::handle<RoomClients>(),
                       graph::handle<dispatch::RunnerActivity>()},
          .method_needs = {graph::handle<dispatch::AccountSignIn>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto clients = std::make_shared<RoomClients>();
            // Provided before the early return below, so the connection count and the runner
            // activity exist without a cloud link as well.
            scope.provide(clients);
            scope.provide(std::make_shared<dispatch::RunnerActivity>());
            auto tokens = scope.need<rpc::device_room::AccessTokenSource>();
            auto docs = scope.need<dochost::DocHost>();
            // Only with a cloud link; the host session itself stays out of
            // the room while signed out and redials when the token changes.
            auto link = scope.need<graph::CloudLink>();
            // Leaving here counts as success, as the engine can run without the room. No door and
            // no tasks are provided then, which is why stop and serve test for them.
            if (!tokens || !facts.executor || !link || link->edge_url.empty()) return {};
            const std::string edge_url = link->edge_url;
            // A device gone quiet for minutes fails its dial at once.
            std::weak_ptr<workspace::WorkspaceHost> presence = scope.need<workspace::WorkspaceHost>();
            // A workspace host that is already gone, or any presence other than offline, lets the
            // dial go ahead. The weak pointer keeps the links from holding the host alive.
            auto is_offline = [presence](std::string_view device_id) {
              auto host = presence.lock();
              return host && host->device_presence(device_id) == workspace::DevicePresence::offline;
            };
            auto links = rpc::device_room::PeerLinks::create(
                facts.executor, {.relay_base = edge_url,
                                 .tokens = tokens,
                                 .is_offline = std::move(is_offline),
                                 .clock = facts.clock,
                                 .readiness_method = std::string(readiness_method),
                                 .readiness_params = json::Value(nullptr)});
            if (auto relay = scope.need<graph::LateLink<dochost::RelayPeers>>())
              (void)relay->bind(std::make_shared<RoomPeers>(links));
            // Starts out empty. The host session below can receive calls before serve has set the
            // service, and DoorHandler holds them until then.
            auto door = std::make_shared<DeviceRoomDoor>();
            // The nudge sink gets the doc host as a weak pointer, so this reference does not
            // prolong the host's life while the session runs.
            std::weak_ptr<dochost::DocHost> weak_docs = docs;
            auto executor = facts.executor;
            auto nudge = room_nudge_sink(weak_docs, executor, docs ? docs->docs() : nullptr);
            auto tasks = std::make_shared<RoomTasks>();
            tasks->resets = rt::spawn(facts.executor, rpc::device_room::PeerLinks::run_resets(links));
            tasks->host = rt::spawn(facts.executor,
                                    rpc::device_room::run_host({.relay_base = edge_url,
                                                                .device_id = facts.device_id,
                                                                .tokens = tokens,
                                                                .handler = std::make_shared<DoorHandler>(door),
                                                                .nudge_sink = std::move(nudge),
                                                                .connections = [clients](std::size_t n) {
                                                                  // Stores the latest total, not a difference, so
                                                                  // hearing the same number twice does no harm. The
                                                                  // callback shares ownership of the counter object.
                                                                  clients->count = static_cast<std::uint32_t>(n);
                                                                },
                                                                .clock = facts.clock}));
            // The wakes and the relay presence task borrow this client as a raw pointer, so
            // RoomTasks must keep it alive until both have ended.
            tasks->http = std::make_unique<http::Client>(facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true});
            std::weak_ptr<workspace::WorkspaceHost> registry = scope.need<workspace::WorkspaceHost>();
            tasks->wakes = rt::spawn(
                facts.executor,
                run_remote_wake_dispatcher({.host = docs,
                                            .tokens = tokens,
                                            .http = tasks->http.get(),
                                            .base_url = edge_url,
                                            .registry_synced = [registry] {
                                              // Without a workspace host the answer is no, just as
                                              // it is before the client has synced.
                                              auto host = registry.lock();
                                              return host && host->client_synced();
                                            },
                                            .clock = facts.clock},
                                           tasks->wake_stop));
            // Shares the HTTP client with the wakes but not their token; stop aborts this task
            // instead.
            tasks->relay_presence = rt::spawn(facts.executor,
                                              workspace::run_relay_presence({.host = registry,
                                                                             .tokens = tokens,
                                                                             .http = tasks->http.get(),
                                                                             .base_url = edge_url,
                                                                             .clock = facts.clock}));
            // Moved only now, since the handlers and tasks above needed their copies first. Once
            // the tasks are in the scope, stop can find them.
            scope.provide(std::move(links));
            scope.provide(std::move(door));
            scope.provide(std::move(tasks));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto tasks = scope.need<RoomTasks>()) {
              // The wake dispatcher is asked to end through its token and the other three are
              // aborted. All four are told before the first join, so they wind down together and
              // not one after another.
              tasks->wake_stop.cancel();
              tasks->host.abort();
              tasks->resets.abort();
              tasks->relay_presence.abort();
              (void)co_await tasks->wakes.join();
              (void)co_await tasks->relay_presence.join();
              // Comes after the two joins above because those tasks used this client. The host and
              // reset tasks were not given it, so they can be joined afterwards.
              tasks->http->shutdown();
              (void)co_await tasks->host.join();
              (void)co_await tasks->resets.join();
            }
          },
          // Calls from the device room pass the remote door's hooks, never
          // the bare service; on a Cloud runner the calls that do work are
          // counted first.
          .serve = [](graph::ServiceScope& scope, const std::shared_ptr<dispatch::RpcService>& rpc) {
            auto door = scope.need<DeviceRoomDoor>();
            // Open made no door without a cloud link, so there is no room session to serve.
            if (!door) return;
            std::shared_ptr<std::atomic<std::uint64_t>> counted;
            auto sign_in = scope.need<dispatch::AccountSignIn>();
            // The counter stays null on an engine that is not a Cloud runner, and the chain below
            // receives it that way.
            if (auto activity = scope.need<dispatch::RunnerActivity>(); activity && sign_in && sign_in->is_cloud_runner())
              counted = activity->calls;
            // Opens the door: calls that have waited since the host session started now go on
            // through this chain.
            door->set(dispatch::remote_door_chain(std::make_shared<dispatch::WeakServiceHook>(rpc), std::move(counted)));
          }};
}

}  // namespace tessarin::engine::device_room
