/*
 * Declares two services that share one upload store. Opening the first settles the legacy folder,
 * builds the store and provides it together with the resolver of pending references; its method
 * step later wires the same store to the chat registry and the document host. The second service
 * wraps the store and the document host in the object that bounds attachments. A handle that is
 * absent leaves its feature out instead of failing the start.
 */
#include "engine/uploads/uploads_service.hpp"

#include "doc/registry/tables.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/uploads/chat_uploads.hpp"
#include "engine/uploads/chunked_upload.hpp"
#include "engine/uploads/pending_uploads.hpp"
#include "engine/uploads/upload_methods.hpp"
#include "engine/uploads/upload_roots.hpp"
#include "engine/uploads/upload_store.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::uploads {

graph::ServiceDecl uploads_service() {
  return {
      .name = "uploads",
      .needs = {},
      .provides = {graph::handle<UploadStore>(), graph::handle<dochost::PendingUploads>()},
      .method_needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<dochost::DocHost>()},
      .open = [](graph::ServiceScope& scope) -> Result<void> {
        // A failure to settle the legacy folder fails the opening, so no store is provided in that
        // case. The owner is built by position: the organisation id comes first, then the user id.
        const auto& facts = scope.facts();
        auto legacy = decide_legacy_uploads_root(facts.data_dir, {facts.org_id, facts.user_id}, facts.workspace_scope);
        if (!legacy) return std::unexpected(legacy.error());
        auto store = std::make_shared<UploadStore>(facts.uploads_dir, std::move(*legacy));
        // The resolver takes its own share of the store before the handle is moved away on the
        // next line.
        scope.provide(pending_upload_resolver(store));
        scope.provide(std::move(store));
        return {};
      },
      .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
        auto store = scope.need<UploadStore>();
        if (!store) return {};
        // The two callbacks start empty and are filled below only when their host is there.
        UploadServices services{.uploads = std::make_shared<ChunkedUploads>(store, scope.facts().clock.get()),
                                .chat_folders = {},
                                .home = scope.facts().home,
                                .committed = {}};
        if (auto host = scope.need<workspace::WorkspaceHost>())
          services.chat_folders = [host] {
            // Runs on each call, so folders of chats added later are seen. The paths are gathered
            // into a vector of their own, and nothing refers to the document once the read ends.
            return host->read([](const registry::RegistryDoc& doc) {
              std::vector<std::string> cwds;
              for (auto& chat : registry::chat_rows(doc))
                if (chat.cwd) cwds.push_back(std::move(*chat.cwd));
              return cwds;
            });
          };
        if (auto docs = scope.need<dochost::DocHost>()) services.committed = [docs] { kick_open_chats(docs); };
        return register_upload_methods(table, std::move(services));
      }};
}

graph::ServiceDecl attachment_bounds_service() {
  return {.name = "attachment bounds",
          .needs = {graph::handle<UploadStore>(), graph::handle<dochost::DocHost>()},
          .provides = {graph::handle<dispatch::AttachmentBounds>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            if (auto store = scope.need<UploadStore>())
              scope.provide<dispatch::AttachmentBounds>(
                  std::make_shared<ChatUploads>(std::move(store), scope.need<dochost::DocHost>()));
            return {};
          }};
}

}  // namespace tessarin::engine::uploads
