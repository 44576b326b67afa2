// The design methods' arms: the three file methods served to the window
// (and to the user's other devices), the broker methods (`DesignOpen`,
// `DesignScreenshot`, `WatchDesignRequests`, `DesignRespond`) and the page
// reports (`DesignReport`, `DesignConsole`, `DesignSelection`), plus the HTML
// page methods (`PublishHtml`, `PreviewHtml`). A method whose service is
// missing (no workspace targets, no sessions) gets no arm and answers
// "unknown method: X".
//
// File work runs on the blocking pool; the file methods wait for it at most
// 6 seconds (the work itself then finishes in the background). A write
// first takes the workspace writers' hold against a branch switch or a
// discard of its checkout (waited for at most 4 s, then refused), and keeps
// it until its work has ended. Handlers hold no other lock across a wait.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/design/design_broker.hpp"
#include "engine/design/page_reports.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/files/workspace_target.hpp"

namespace tessarin::engine::sessions {
class Sessions;
}

namespace tessarin::engine::files {
class WorkspaceFiles;
}

namespace tessarin::engine::design {

struct DesignServices {
  std::shared_ptr<DesignBroker> broker;
  std::shared_ptr<DesignPages> pages;
  std::shared_ptr<const files::TargetContext> targets;
  // Whose hold keeps the writes out of a checkout the engine's own git
  // rewrites (a branch switch, a discard).
  std::shared_ptr<files::WorkspaceFiles> files;
  std::reference_wrapper<const rt::Clock> clock;
};

Result<void> register_design_methods(dispatch::MethodTableBuilder& table, DesignServices services);

struct HtmlServices {
  std::shared_ptr<DesignBroker> broker;
  std::shared_ptr<sessions::Sessions> sessions;
  // The engine's folder of published pages.
  std::filesystem::path pages_dir;
};

Result<void> register_html_methods(dispatch::MethodTableBuilder& table, HtmlServices services);

}  // namespace tessarin::engine::design
