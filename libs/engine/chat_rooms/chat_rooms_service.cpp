#include "engine/chat_rooms/chat_rooms_service.hpp"

#include "api/uploads/tool_blob_params.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/dochost/chat_registry_link.hpp"
#include "engine/dochost/tool_payload_sink.hpp"
#include "engine/graph/cloud_link.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "engine/workspace/workspace_service.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

// The rooms' own HTTP client: the development scope's sync service listens
// on plain http on the loopback address (every other address still needs
// https).
struct RoomsHttp {
  std::unique_ptr<http::Client> client;
};

// The turns' finished replies, for the tool payloads they kept.
class PayloadSink final : public dochost::ToolPayloadSink {
public:
  explicit PayloadSink(std::weak_ptr<ChatRooms> rooms) : rooms_(std::move(rooms)) {}
  void reply_finished(const std::shared_ptr<dochost::OpenChat>& chat, std::string_view message_id) override {
    if (auto rooms = rooms_.lock()) rooms->move_tool_payloads(chat, std::string(message_id));
  }

private:
  std::weak_ptr<ChatRooms> rooms_;
};

// Where an organisation's chats are stored: the organisation the engine
// started in keeps the profile folder it opened, any other one the folder
// an engine started in it would open (as its registry copy does).
std::function<std::filesystem::path(std::string_view)> store_folders(const graph::OpenFacts& facts) {
  if (!facts.org_profile_dir) return {};
  return [home_org = std::string(text::trim_ascii(facts.org_id)), home = facts.profile_dir,
          folder_of = facts.org_profile_dir](std::string_view org) {
    const auto trimmed = text::trim_ascii(org);
    return trimmed == home_org ? home : folder_of(trimmed);
  };
}

}  // namespace

graph::ServiceDecl chat_rooms_service() {
  return {.name = "chat rooms",
          .needs = {graph::handle<dochost::DocHost>(), graph::handle<rpc::device_room::AccessTokenSource>(),
                    graph::handle<workspace::WorkspaceHost>(), graph::handle<graph::LateLink<diffs::DiffSidecar>>(),
                    graph::handle<graph::LateLink<dochost::ToolPayloadSink>>(), graph::handle<graph::CloudLink>()},
          .provides = {graph::handle<ChatRooms>(), graph::handle<RoomsHttp>()},
          .method_needs = {graph::handle<workspace::ChatLinks>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto host = scope.need<dochost::DocHost>();
            auto tokens = scope.need<rpc::device_room::AccessTokenSource>();
            auto link = scope.need<graph::CloudLink>();
            if (!host || !host->edge() || !link || !tokens || !facts.executor) return {};
            auto workspace = scope.need<workspace::WorkspaceHost>();
            std::shared_ptr<dochost::ChatRegistry> registry =
                workspace ? std::make_shared<ChatRegistryLink>(workspace) : nullptr;
            auto http = std::make_shared<RoomsHttp>();
            http->client = std::make_unique<http::Client>(facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true});
            auto rooms = ChatRooms::create(host, ChatRoomsOptions{.base_url = host->edge()->base_url,
                                                                  .tokens = tokens,
                                                                  .http = http->client.get(),
                                                                  .registry = registry,
                                                                  .current_org = link->current_org,
                                                                  .store_folder_of = store_folders(facts),
                                                                  .journals_dir = facts.data_dir / "journals",
                                                                  .workspace = workspace});
            rooms->start();
            // Checkout diffs go to the sync service too, except from a cloud
            // device.
            auto platform = facts.env.text("TESSARIN_DEVICE_PLATFORM");
            const bool cloud = platform && text::trim_ascii(*platform) == "cloud";
            if (auto link = scope.need<graph::LateLink<diffs::DiffSidecar>>(); link && !cloud) {
              std::weak_ptr<ChatRooms> weak = rooms;
              link->bind(std::make_shared<diffs::DiffSidecar>(
                  [weak](const diffs::PublishedDiff& diff, const std::vector<std::string>& chats) {
                    if (auto r = weak.lock()) r->publish_diff(diff, chats);
                  }));
            }
            if (auto link = scope.need<graph::LateLink<dochost::ToolPayloadSink>>())
              link->bind(std::make_shared<PayloadSink>(rooms));
            scope.provide(std::move(rooms));
            scope.provide(std::move(http));
            return {};
          },
          // The rooms close before the host saves and closes its chats.
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto rooms = scope.need<ChatRooms>()) co_await rooms->shutdown();
            if (auto http = scope.need<RoomsHttp>()) http->client->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            // Served without a sync service too: it then answers that the
            // engine is offline.
            auto rooms = scope.need<ChatRooms>();
            SidecarClient client = rooms ? rooms->sidecars() : SidecarClient{};
            return table.add(api::Method::FetchToolBlob,
                             dispatch::make_arm<api::FetchToolBlobParams>(
                                 [client](api::FetchToolBlobParams params) -> rt::Awaitable<Result<api::FetchToolBlobReply>> {
                                   auto text = co_await client.fetch(std::move(params.blob_ref));
                                   if (!text) co_return std::unexpected(text.error());
                                   co_return api::FetchToolBlobReply{std::move(*text)};
                                 }));
          },
          // A switch moves the chats' store once the registry has opened
          // the new organisation's copy (its follower is in by now).
          .started = [](graph::ServiceScope& scope) {
            auto rooms = scope.need<ChatRooms>();
            auto cloud = scope.need<graph::CloudLink>();
            if (!rooms || !cloud || !cloud->follow_switches || !scope.facts().org_profile_dir) return;
            // From the moment the session is in the new organisation until
            // the store has followed, the chats open are the one left's:
            // their commands wait.
            if (auto host = scope.need<dochost::DocHost>())
              host->set_store_check([weak = std::weak_ptr<ChatRooms>(rooms)] {
                auto rooms = weak.lock();
                return !rooms || rooms->store_is_current_org();
              });
            // The agents of the chats left stop before their chats close,
            // so that nothing they write after the switch is lost.
            StopSessions stop;
            ResumeRuns resume;
            if (auto links = scope.need<workspace::ChatLinks>()) {
              stop = links->stop_chat_sessions;
              resume = links->resume_interrupted_runs;
            }
            cloud->follow_switches([weak = std::weak_ptr<ChatRooms>(rooms), stop, resume](std::string org)
                                       -> rt::Awaitable<Result<void>> {
              auto rooms = weak.lock();
              if (!rooms) co_return Result<void>{};
              co_return co_await rooms->move_store_to(std::move(org), stop, resume);
            });
          }};
}

}  // namespace tessarin::engine::chat_rooms
