// Changes that agents propose: recorded as pending changes in
// automations.json with a notice, applied through the ordinary save when
// the user approves, dropped when rejected. Also the JSON merge patch the
// proposals' patches use.
//
// Blocking (file writes of automations.json); no lock is held across a
// save of the approved automation. An approval claims its change first (it
// leaves the pending list under the definitions lock), so two approvals of
// one change save it once; a failed save puts it back.
#pragma once

#include "api/automations/automation_list.hpp"
#include "base/json/value.hpp"
#include "engine/automations/automation_host.hpp"

namespace tessarin::engine::automations {

inline constexpr std::size_t pending_limit = 20;
inline constexpr std::size_t note_chars = 500;

// RFC 7396: a non-object patch replaces the target; null members remove.
void json_merge_patch(json::Value& target, const json::Value& patch);

Result<api::automations::PendingChange> propose_change(AutomationHost& host, std::optional<std::string> automation_id,
                                                       api::automations::Automation proposed,
                                                       std::optional<std::string> chat_id,
                                                       std::optional<std::string> note);

// The saved automation after an approval; none after a rejection.
Result<std::optional<api::automations::Automation>> resolve_change(AutomationHost& host, std::string_view change_id,
                                                                   bool approve);

}  // namespace tessarin::engine::automations
