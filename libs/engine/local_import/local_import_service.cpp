/*
 * Declares the service in two steps that use the scope's facts about the workspace and account.
 * The open step restores read access to uploads imported in an earlier run, and the methods step
 * gathers the account's stores into one context and registers the arms. The context is complete
 * before it is handed over, and the arms then share it as const.
 */
#include "engine/local_import/local_import_service.hpp"

#include "engine/journal/run_journals.hpp"
#include "engine/local_import/import.hpp"
#include "engine/local_import/local_import_methods.hpp"
#include "engine/local_import/marker.hpp"
#include "engine/uploads/upload_store.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::local_import {

graph::ServiceDecl local_import_service() {
  return {.name = "local import",
          .needs = {graph::handle<uploads::UploadStore>()},
          .provides = {},
          .method_needs = {graph::handle<sync::DocsStore>(), graph::handle<workspace::WorkspaceHost>(),
                           graph::handle<journal::RunJournals>()},
          // The local profile's uploads stay readable for the account that
          // imported them; only the arms read the extra roots, and they are
          // served after every service has opened.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            if (facts.workspace_scope == api::WorkspaceScope::Local) return {};
            // No value when this account has no marker entry, so another account's import does not
            // open the local uploads to this one.
            if (auto imported = imported_uploads_root(facts.data_dir, facts.org_id, facts.user_id))
              scope.need<uploads::UploadStore>()->add_root(std::move(*imported));
            return {};
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto docs = scope.need<sync::DocsStore>();
            auto host = scope.need<workspace::WorkspaceHost>();
            auto journals = scope.need<journal::RunJournals>();
            // Tested before the handles, so a workspace that is not synced gets the refusals even
            // when the stores are absent.
            if (facts.workspace_scope != api::WorkspaceScope::Synced) return register_local_import_refusals(table);
            // Without all three there is no account to import into; neither method is registered,
            // and this is not an error.
            if (!docs || !host || !journals) return {};
            auto context = std::make_shared<LocalImportContext>();
            context->data_dir = facts.data_dir;
            context->device_id = facts.device_id;
            context->org_id = facts.org_id;
            context->user_id = facts.user_id;
            context->journal_dir = journals->dir();
            context->store = docs;
            context->host = host;
            // The callback keeps its own handle to the upload store for later imports. Without a
            // store it stays empty, which run_import checks before calling it.
            if (auto uploads = scope.need<uploads::UploadStore>())
              context->add_upload_root = [uploads](const std::filesystem::path& root) { uploads->add_root(root); };
            return register_local_import_methods(table, std::move(context));
          }};
}

}  // namespace tessarin::engine::local_import
