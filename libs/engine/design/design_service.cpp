/*
 * Builds one page table and one broker when the service opens, then hands them to the method
 * registrations along with the workspace file and session services. The open step stores both in
 * the scope and the methods step reads them back, so the design methods and the HTML methods share
 * one broker. Both objects take the clock from the scope's facts.
 */
#include "engine/design/design_service.hpp"

#include "engine/design/design_broker.hpp"
#include "engine/design/design_methods.hpp"
#include "engine/design/page_reports.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/files/workspace_target.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_service.hpp"

namespace tessarin::engine::design {

graph::ServiceDecl design_service() {
  return {.name = "design pages",
          // The chats' links, to forget a deleted chat's page reports.
          .needs = {graph::handle<workspace::ChatLinks>()},
          .provides = {graph::handle<DesignBroker>(), graph::handle<DesignPages>()},
          .method_needs = {graph::handle<files::TargetContext>(), graph::handle<files::WorkspaceFiles>(),
                           graph::handle<sessions::Sessions>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto pages = std::make_shared<DesignPages>(scope.facts().clock.get());
            // The links are optional here: without them no hook is set. The callback holds its own
            // reference to the page table, so it can still run after the scope has let go of it.
            if (auto links = scope.need<workspace::ChatLinks>())
              links->drop_design_state = [pages](std::string_view chat_id) { pages->drop(chat_id); };
            scope.provide(std::make_shared<DesignBroker>(scope.facts().clock.get()));
            // Moved last, since the callback above needed its copy first.
            scope.provide(std::move(pages));
            return {};
          },
          .stop = {},
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto broker = scope.need<DesignBroker>();
            std::shared_ptr<const files::TargetContext> targets = scope.need<const files::TargetContext>();
            DesignServices design{.broker = broker,
                                  .pages = scope.need<DesignPages>(),
                                  .targets = targets,
                                  .files = scope.need<files::WorkspaceFiles>(),
                                  .clock = scope.facts().clock};
            // A failed registration ends the step here, before the HTML methods are added.
            if (auto r = register_design_methods(table, std::move(design)); !r) return r;
            return register_html_methods(table, {.broker = broker,
                                                 .sessions = scope.need<sessions::Sessions>(),
                                                 .pages_dir = scope.facts().uploads_dir});
          }};
}

}  // namespace tessarin::engine::design
