// The session runtime's arms of the method table: `LimitResume` (the cancel
// and resume-now of a turn stopped at a usage limit), `RegenerateChatTitle`
// (no titles without the title service) and the title settings.
//
// Registered once by the engine's open; the arms are safe to call
// concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/titles.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::sessions {

class Sessions;

struct SessionMethodServices {
  // None: `RegenerateChatTitle` answers `titles_unavailable`.
  std::shared_ptr<dochost::DocHost> host;
  std::shared_ptr<workspace::WorkspaceHost> registry;
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  // None: the title settings live in the harness preferences alone.
  std::shared_ptr<TitleService> titles;
  // None: `LimitResume` finds nothing to cancel or resume.
  std::shared_ptr<Sessions> sessions;
  // Writes the harness preferences file; failures are its own to log.
  std::function<void(const harness::HarnessPrefs&)> save_prefs;
};

inline constexpr std::string_view titles_unavailable = "Titles aren't available here";

// The title settings after a change: a model without an agent, or an agent
// that cannot write titles, is refused.
rt::Awaitable<Result<harness::TitleSettings>> set_title_settings(harness::HarnessRegistry& harnesses,
                                                                 harness::TitleSettings wanted);

Result<void> register_session_methods(dispatch::MethodTableBuilder& table, SessionMethodServices services);

}  // namespace tessarin::engine::sessions
