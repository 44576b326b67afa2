// What the bound check (dispatch/bound_check.hpp) reads of the automations:
// how an automation's run runs (its sandbox, whether it approves on its own,
// its project's folder) and which automation a run's chat belongs to.
//
// Shared by every call; the stores are read on the blocking pool.
#pragma once

#include <memory>

#include "engine/automations/automation_host.hpp"
#include "engine/dispatch/bound_check.hpp"

namespace tessarin::engine::automations {

class RunBounds final : public dispatch::AutomationBounds {
public:
  explicit RunBounds(std::weak_ptr<AutomationHost> host) : host_(std::move(host)) {}

  rt::Awaitable<std::optional<dispatch::AutomationRunShape>> run_shape(std::string automation_id) const override;
  rt::Awaitable<std::optional<std::string>> automation_of_run(std::string chat_id) const override;

private:
  std::weak_ptr<AutomationHost> host_;
};

}  // namespace tessarin::engine::automations
