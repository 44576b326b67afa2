// The viewports of the window that have focus, as `SetViewportFocus`
// reports them: read by the banners (and the automations' notices) to stay
// quiet while the user looks.
//
// `ViewportFocus` is safe for concurrent use (one mutex); its arm is
// registered once by the engine's open.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::notifications {

// The viewports of the window that have focus, each with the moment it
// gained it.
class ViewportFocus {
public:
  explicit ViewportFocus(const rt::Clock& clock) : clock_(clock) {}
  void set(const std::string& viewport_id, bool focused);
  std::map<std::string, rt::Instant> focused() const;

private:
  const rt::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, rt::Instant> focused_;  // under mu_
};

// None: the reports are taken and forgotten.
Result<void> register_focus_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<ViewportFocus> viewports);

}  // namespace tessarin::engine::notifications
