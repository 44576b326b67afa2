/*
 * Registers the visuals' method with the sessions, uploads folder and clock taken from the service
 * scope; opening does nothing.
 */
#include "engine/visuals/visuals_service.hpp"

#include "engine/sessions/sessions.hpp"
#include "engine/visuals/visual_methods.hpp"

namespace tessarin::engine::visuals {

graph::ServiceDecl visuals_service() {
  return {.name = "visuals",
          .needs = {},
          .provides = {},
          .method_needs = {graph::handle<sessions::Sessions>()},
          .open = [](graph::ServiceScope&) -> Result<void> { return {}; },
          .stop = {},
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            // The sessions handle is passed on unchecked because the registration itself accepts
            // an empty one and then adds no method.
            return register_visual_methods(table, {.sessions = scope.need<sessions::Sessions>(),
                                                   .uploads_dir = scope.facts().uploads_dir,
                                                   .clock = scope.facts().clock});
          }};
}

}  // namespace tessarin::engine::visuals
