#include "engine/dochost/dochost_service.hpp"

#include "base/http/client.hpp"
#include "engine/dochost/chat_registry_link.hpp"
#include "engine/dochost/delivery_pass.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/doc_host_methods.hpp"
#include "engine/dochost/early_transcripts.hpp"
#include "engine/graph/cloud_link.hpp"
#include "engine/dochost/queue_methods.hpp"
#include "engine/dochost/relay_command.hpp"
#include "engine/dochost/side_chat_fork.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::dochost {

graph::ServiceDecl dochost_service() {
  return {.name = "chat documents",
          .needs = {graph::handle<sync::DocsStore>(), graph::handle<workspace::WorkspaceHost>(),
                    graph::handle<PendingUploads>(), graph::handle<graph::CloudLink>(),
                    graph::handle<EarlyTranscripts>()},
          .provides = {graph::handle<DocHost>(), graph::handle<SessionPort>(),
                       graph::handle<graph::LateLink<AddViewer>>(), graph::handle<graph::LateLink<RelayPeers>>()},
          // The chat document host over the store; with a cloud link the
          // chat rooms keep its chats in step with their rooms. The session
          // port is made here, before the host; the session runtime above
          // serves it.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto sessions = std::make_shared<SessionPort>();
            auto relay_peers = std::make_shared<graph::LateLink<RelayPeers>>();
            auto workspace = scope.need<workspace::WorkspaceHost>();
            auto link = scope.need<graph::CloudLink>();
            scope.provide(DocHost::create(
                {.device_id = scope.facts().device_id,
                 .docs = scope.need<sync::DocsStore>(),
                 .edge = link ? std::optional<EdgeSettings>(EdgeSettings{link->edge_url}) : std::nullopt,
                 .registry = workspace ? std::make_shared<ChatRegistryLink>(workspace) : nullptr,
                 .standalone = 0,
                 .executor = scope.facts().executor,
                 .clock = scope.facts().clock,
                 .sessions = sessions,
                 .uploads = scope.need<PendingUploads>(),
                 .relay_peers = relay_peers,
                 // Plain http to a loopback sync service in the development scope.
                 .health_http = link && scope.facts().executor
                                    ? std::make_shared<http::Client>(
                                          scope.facts().executor,
                                          http::ClientOptions{.clock = scope.facts().clock, .allow_loopback_http = true})
                                    : nullptr}));
            scope.provide(std::move(relay_peers));
            scope.provide(std::move(sessions));
            scope.provide(std::make_shared<graph::LateLink<AddViewer>>());
            return {};
          },
          // Ends the chats' tasks, then saves and closes every open chat.
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto host = scope.need<DocHost>()) co_await host->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto host = scope.need<DocHost>();
            auto viewers = scope.need<graph::LateLink<AddViewer>>();
            AddViewer add_viewer = [viewers](std::string_view chat_id) -> std::shared_ptr<void> {
              auto bound = viewers ? viewers->get() : nullptr;
              return bound ? (*bound)(chat_id) : nullptr;
            };
            if (auto r = register_doc_host_methods(table, host, std::move(add_viewer)); !r) return r;
            if (auto r = register_fork_methods(table, host, scope.need<workspace::WorkspaceHost>()); !r) return r;
            if (auto r = register_relay_methods(table, host); !r) return r;
            return register_queue_methods(table, host);
          },
          // Work waiting in the chats the open already loaded goes out now.
          .started = [](graph::ServiceScope& scope) {
            if (auto host = scope.need<DocHost>()) {
              start_delivery_pass(host);
              open_chats_with_waiting_work(host);
              // Every service serves: the transcripts read while the engine
              // started go on over the host.
              if (auto early = scope.need<EarlyTranscripts>()) {
                // Weak: the start-up gate holds the early service for the
                // whole process.
                std::weak_ptr<graph::LateLink<AddViewer>> viewers = scope.need<graph::LateLink<AddViewer>>();
                AddViewer add_viewer = [viewers](std::string_view chat_id) -> std::shared_ptr<void> {
                  auto link = viewers.lock();
                  auto bound = link ? link->get() : nullptr;
                  return bound ? (*bound)(chat_id) : nullptr;
                };
                early->hand_over({host, std::move(add_viewer)});
              }
            }
          }};
}

graph::ServiceDecl early_transcripts_service() {
  return {.name = "early transcripts",
          .needs = {graph::handle<sync::DocsStore>(), graph::handle<dispatch::EarlyCallsSlot>()},
          .provides = {graph::handle<EarlyTranscripts>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto early = std::make_shared<EarlyTranscripts>(scope.facts().device_id, scope.need<sync::DocsStore>());
            if (auto link = scope.need<dispatch::EarlyCallsSlot>()) (void)link->bind(early);
            scope.provide(std::move(early));
            return {};
          },
          // Streams still waiting for the host end.
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto early = scope.need<EarlyTranscripts>()) early->finish();
            co_return;
          }};
}

}  // namespace tessarin::engine::dochost
