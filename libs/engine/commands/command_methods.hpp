// `SetViewportFocus`, the arm the command handler's domain serves.
//
// Registered once by the engine's open; the arms are safe to call
// concurrently.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::commands {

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

struct CommandMethodServices {
  std::shared_ptr<ViewportFocus> viewports;
};

Result<void> register_command_methods(dispatch::MethodTableBuilder& table, CommandMethodServices services);

}  // namespace tessarin::engine::commands
