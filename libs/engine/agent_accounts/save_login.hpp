// Recording a login as a saved login: the slot of its account is written
// (or refreshed) when the login carries credentials; a live Claude Code
// login older than its slot leaves the slot alone.
//
// Blocking; callers hold the accounts lock of `AgentAccounts`.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::agent_accounts {

Result<void> save_captured_login(const std::filesystem::path& data_dir, HarnessKind harness, const CapturedLogin& login,
                                 std::int64_t now_ms);

}  // namespace tessarin::engine::agent_accounts
