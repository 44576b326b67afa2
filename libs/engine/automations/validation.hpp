// The checks an automation passes before it is stored, in a fixed order; the
// first failure's message reaches the user unchanged. Tool names and the
// name are normalised in place, and the normalised values are what is saved.
//
// Synchronous; reads the prompt file and asks the host operations. Safe from
// any thread.
#pragma once

#include "api/automations/automation.hpp"
#include "base/error.hpp"
#include "base/time/clock.hpp"
#include "engine/automations/defs_file.hpp"
#include "engine/automations/host_ops.hpp"

namespace tessarin::engine::automations {

// The prompt file as the checks read it (none without one): a save keeps
// the digest of those very bytes.
Result<std::optional<SavedPromptFile>> validate_automation(const AutomationHostOps& ops,
                                                           api::automations::Automation& automation, Timestamp now);

// The regular-expression engine's text, the draft/merged rule, and lists
// that need values.
Result<void> check_filter(const api::automations::Filter& filter);
Result<void> check_harness_sandbox(proto::HarnessKind harness, std::optional<api::automations::Sandbox> sandbox);
// Up to 12 occurrences after now, at least 5 minutes apart.
Result<void> check_schedule_spacing(const api::automations::ScheduleTrigger& trigger, Timestamp now);

}  // namespace tessarin::engine::automations
