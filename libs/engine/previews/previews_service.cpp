#include "engine/previews/previews_service.hpp"

#include "api/previews/preview_params.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/account_sign_in.hpp"
#include "engine/previews/coordinator_settings.hpp"
#include "engine/previews/discovery_task.hpp"
#include "engine/previews/login_streams.hpp"
#include "engine/previews/previews_watch.hpp"
#include "engine/previews/proxy.hpp"
#include "engine/previews/gst_webrtc.hpp"
#include "engine/previews/remote_previews.hpp"
#include "engine/remote_peers/sign_in_relays.hpp"
#include "engine/workspace/device_name.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::previews {

namespace {


// The working folders of this device's chats, in row order.
ProjectRoots chat_folders(std::shared_ptr<workspace::WorkspaceHost> host, std::string device_id) {
  return [host = std::move(host), device_id = std::move(device_id)] {
    std::vector<std::string> roots;
    auto list = host->watch_chats().get();
    if (!list) return roots;
    for (const auto& chat : *list)
      if (chat.device_id == device_id && chat.cwd) roots.push_back(*chat.cwd);
    return roots;
  };
}

// This device's services straight from the local connector, within the
// serving side's 5 seconds; as over a multiplexed stream, the browser learns
// only that the service is unavailable (the reason stays on the serving
// side). Other devices' through their peer connection, under the 30 s limit
// (a device that cannot be reached is forgotten, so that its next request
// starts anew).
PreviewStreamOpener preview_opener(std::shared_ptr<PreviewHub> hub, std::shared_ptr<PreviewPeers> peers,
                                   const rt::Clock& clock) {
  return [hub, peers, &clock](const PreviewService& service, bool upgrade) -> rt::Awaitable<Result<ServiceStream>> {
    if (service.device_id == hub->catalog()->device_id()) {
      Result<Socket> connected = co_await rt::with_timeout(clock, service_connect_timeout,
                                                           hub->local_services()->connect(service.id));
      if (!connected) co_return fail("preview service unavailable");
      co_return ServiceStream(std::move(*connected));
    }
    if (!peers) co_return fail("preview networking stopped");
    Result<PreviewStream> stream = co_await peers->open_remote_stream_within(service.device_id, service.id, upgrade, true);
    if (!stream) co_return std::unexpected(stream.error());
    co_return ServiceStream(std::move(*stream));
  };
}

rt::Awaitable<Result<rpc::ReplyStreamPtr>> watch_previews(std::shared_ptr<workspace::WorkspaceHost> host,
                                                          std::shared_ptr<PreviewHub> hub, std::string device_id,
                                                          api::WatchPreviewsParams params) {
  auto chats = host->watch_chats();
  const auto list = chats.get();
  // The registry itself as well: the chat list follows a change a moment
  // later, and a chat made just before this call is known already.
  const bool known = (list && std::ranges::any_of(*list, [&](const auto& chat) { return chat.id == params.chat_id; })) ||
                     host->chat_row(params.chat_id).has_value();
  if (!known) co_return fail("Project session not found");
  auto available = require_preview_discovery(hub);
  if (!available) co_return std::unexpected(available.error());
  co_return make_previews_watch(std::move(params.chat_id), (*available)->catalog()->subscribe(), std::move(chats),
                                std::move(device_id));
}

}  // namespace

Result<std::shared_ptr<PreviewHub>> require_preview_discovery(const std::shared_ptr<PreviewHub>& hub) {
  if (!hub) return fail("Preview discovery unavailable");
  return hub;
}

graph::ServiceDecl previews_service() {
  return {.name = "previews",
          // After the sign-in: the coordinator link takes the user's token.
          // After the agent accounts: browser callbacks that another device
          // relays over a direct link reach the sign-ins started for it.
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<dispatch::AccountSignIn>(),
                    graph::handle<rpc::device_room::AccessTokenSource>(), graph::handle<RelayedSignIns>()},
          // The peer layer to other devices' previews, when the engine runs one.
          .provides = {graph::handle<PreviewHub>(), graph::handle<dispatch::LoginRelays>(),
                       graph::handle<PreviewPeers>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto host = scope.need<workspace::WorkspaceHost>();
            auto name = workspace::device_display_name(std::nullopt, facts.device_id, facts.env);
            auto sign_ins = scope.need<RelayedSignIns>();
            auto hub = PreviewHub::open(facts.profile_dir / "previews.json", facts.device_id, std::move(name),
                                        sign_ins ? sign_ins->ports : SignInCallbackPorts{});
            if (!hub) return std::unexpected(std::move(hub.error()));
            std::shared_ptr<PreviewPeers> peers;
            if (host && facts.executor) {
              auto& h = **hub;
              h.tasks().spawn(facts.executor,
                              run_preview_discovery(real_discovery_ports(chat_folders(host, facts.device_id),
                                                                         facts.clock.get()),
                                                    h.catalog(), h.shutdown_token(), facts.clock.get()));
              auto settings = signed_in_coordinator_settings(facts.env, facts.edge_url, facts.org_id,
                                                             scope.need<rpc::device_room::AccessTokenSource>(),
                                                             scope.need<dispatch::AccountSignIn>());
              peers = start_remote_previews(h, facts.executor, gstreamer_webrtc(facts.clock.get()),
                                            ice_servers_from(facts.env), std::move(settings), facts.clock.get());
              ProxyContext proxy{.catalog = h.catalog(),
                                 .open_stream = preview_opener(*hub, peers, facts.clock.get()),
                                 .stop = h.shutdown_token(),
                                 .clock = facts.clock};
              h.tasks().spawn(facts.executor, serve_local_previews(std::move(proxy)));
              // Sign-ins forwarded to another device finish through this
              // device's browser, over the same direct links.
              auto streams = std::make_shared<PreviewLoginStreams>(*hub, peers, facts.executor);
              scope.provide(std::shared_ptr<dispatch::LoginRelays>(
                  std::make_shared<remote_peers::SignInRelays>(facts.executor, std::move(streams), facts.clock.get())));
            }
            scope.provide(std::move(*hub));
            scope.provide(std::move(peers));  // after the hub: it goes first
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto relays = scope.need<dispatch::LoginRelays>()) co_await relays->stop();
            if (auto hub = scope.need<PreviewHub>()) co_await hub->stop();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto host = scope.need<workspace::WorkspaceHost>();
            auto hub = scope.need<PreviewHub>();
            auto device_id = scope.facts().device_id;
            if (!host) return {};
            return table.add(api::Method::WatchPreviews,
                             dispatch::make_arm<api::WatchPreviewsParams>(
                                 [host, hub, device_id](api::WatchPreviewsParams params) {
                                   return watch_previews(host, hub, device_id, std::move(params));
                                 }));
          }};
}

}  // namespace tessarin::engine::previews
