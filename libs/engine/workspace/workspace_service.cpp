#include "engine/workspace/workspace_service.hpp"

#include "base/fs/private_folder.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/version.hpp"
#include "engine/graph/cloud_link.hpp"
#include "engine/repos/registry_rows.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/workspace/agent_reach.hpp"
#include "engine/workspace/device_name.hpp"
#include "engine/workspace/legacy_documents.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/space_stamp.hpp"
#include "engine/workspace/space_watchers.hpp"
#include "engine/workspace/workspace_methods.hpp"
#include "harness/registry/harness_registry.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::workspace {

namespace {

// Another organisation's registry lives where an engine started in that
// organisation keeps its stores: a switch never puts two organisations'
// rows in one copy, and a restart there finds the copy the switch left.
// The document store follows the switch too, but only after the registry
// has opened the new copy (chat_rooms/store_switch.cpp): a copy uses it
// only while it is in the copy's folder, and otherwise opens that folder's
// file itself.
std::function<Result<RegistryCopy>(const std::string&)> org_copies(const graph::OpenFacts& facts,
                                                                   std::shared_ptr<sync::DocsStore> docs) {
  if (!facts.org_profile_dir) return {};
  return [docs = std::move(docs), home_org = std::string(text::trim_ascii(facts.org_id)), home = facts.profile_dir,
          folder_of = facts.org_profile_dir, clock = facts.clock](const std::string& org) -> Result<RegistryCopy> {
    auto store = docs;
    const auto folder = text::trim_ascii(org) == home_org ? home : folder_of(text::trim_ascii(org));
    if (docs->path().parent_path() != folder) {
      if (auto made = fs::create_private_folders(folder); !made) return std::unexpected(made.error());
      auto opened = sync::DocsStore::open(folder, {.clock = clock});
      if (!opened) return fail(Error::store(opened.error().text()));
      store = std::move(*opened);
    }
    return RegistryCopy{.snapshots = std::make_shared<DocsSnapshotStore>(store, folder),
                        .legacy = std::make_shared<DocsLegacyDocuments>(store)};
  };
}

}  // namespace

graph::ServiceDecl workspace_service() {
  return {
      .name = "workspace",
      .needs = {graph::handle<sync::DocsStore>(), graph::handle<graph::CloudLink>()},
      .provides = {graph::handle<WorkspaceHost>(), graph::handle<rt::WatchSender<SessionList>>(),
                   graph::handle<repos::RegistryRows>(), graph::handle<dispatch::RegistryView>(),
                   graph::handle<dispatch::AgentBounds>()},
      .method_needs = {graph::handle<ChatLinks>(), graph::handle<CloudChatLinks>(), graph::handle<VoiceStop>()},
      // The account registry replica, from its snapshot in the document store
      // (on the first start after an older engine, from its workspace document).
      .open = [](graph::ServiceScope& scope) -> Result<void> {
        const auto& facts = scope.facts();
        auto live = std::make_shared<rt::WatchSender<SessionList>>(empty_list<registry::Session>());
        auto docs = scope.need<sync::DocsStore>();
        // With a cloud link the registry syncs through its room
        // (libs/engine/registry_room).
        std::optional<EdgeSettings> edge;
        if (auto link = scope.need<graph::CloudLink>()) edge = EdgeSettings{link->edge_url};
        auto host = load_workspace_host(
            std::make_shared<DocsSnapshotStore>(docs, facts.profile_dir),
            {.device_id = facts.device_id,
             .device_name = device_display_name(facts.env.text("TESSARIN_DEVICE_NAME"), facts.device_id, facts.env),
             .platform = harness::device_platform(facts.env),
             .registry_scope = facts.profile_dir.filename().string(),
             .org_id = facts.org_id,
             .open_copy = edge ? org_copies(facts, docs) : nullptr,
             .edge = edge,
             .local_only = facts.workspace_scope == api::WorkspaceScope::Local && !edge,
             .engine_version = std::string(version),
             .cursor_sdk_version = facts.info.cursor_sdk_version,
             .capabilities = facts.capabilities,
             .legacy = std::make_shared<DocsLegacyDocuments>(docs),
             .executor = facts.executor,
             .clock = facts.clock,
             .live_sessions = live->subscribe()});
        if (!host) return std::unexpected(host.error());
        // What the repository arms read of the registry.
        scope.provide(std::make_shared<repos::RegistryRows>(repos::RegistryRows{
            .find_space = [h = *host](std::string_view id) {
              return h->read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, id); });
            },
            .find_chat = [h = *host](std::string_view id) {
              return h->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, id); });
            }}));
        // What the dispatcher reads of the registry, and how far an agent's
        // calls reach.
        scope.provide<dispatch::RegistryView>(*host);
        scope.provide<dispatch::AgentBounds>(
            std::make_shared<AgentReach>(AgentReachOptions{
                .registry = *host, .home = facts.home, .clock = facts.clock, .env = facts.env}));
        scope.provide(std::move(*host));
        scope.provide(std::move(live));
        return {};
      },
      // This device's last-seen time and the registry snapshot, saved last.
      .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
        auto host = scope.need<WorkspaceHost>();
        if (!host) co_return;
        auto close = [host] { close_workspace_host(*host); };
        (void)co_await rt::run_blocking(std::move(close));
      },
      .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
        MutateServices mutate;
        mutate.registry = scope.need<WorkspaceHost>();
        if (auto chats = scope.need<ChatLinks>()) {
          mutate.forget_chat_doc = chats->forget_chat_doc;
          mutate.end_chat_session = chats->end_chat_session;
          mutate.drop_design_state = chats->drop_design_state;
          mutate.is_turn_running = chats->is_turn_running;
          mutate.start_space_teardown = chats->start_space_teardown;
        }
        if (auto cloud = scope.need<CloudChatLinks>()) {
          mutate.start_cloud_chat = cloud->start_cloud_chat;
          mutate.start_cloud_teardown = cloud->start_cloud_teardown;
        }
        if (auto voice = scope.need<VoiceStop>()) mutate.end_voice_session = voice->stop_chat;
        return register_workspace_methods(table, std::move(mutate));
      }};
}

graph::ServiceDecl spaces_service(FolderWatch watch_folder) {
  return {.name = "spaces",
          .needs = {graph::handle<WorkspaceHost>(), graph::handle<repos::RepoContext>()},
          .provides = {graph::handle<SpaceWatchers>()},
          // The git identity of the spaces this device hosts, and the sweep
          // of chats whose space is gone.
          .open = [watch_folder = std::move(watch_folder)](graph::ServiceScope& scope) -> Result<void> {
            auto registry = scope.need<WorkspaceHost>();
            SpaceWatchersOptions options;
            options.registry = registry;
            options.stamp = git_space_stamp(scope.need<repos::RepoContext>(), registry);
            options.executor = scope.facts().executor;
            options.watch_folder = watch_folder;
            scope.provide(SpaceWatchers::start(std::move(options)));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto spaces = scope.need<SpaceWatchers>()) spaces->shutdown();
            co_return;
          }};
}

}  // namespace tessarin::engine::workspace
