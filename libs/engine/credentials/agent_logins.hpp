// The agents' logins from the vault's grant, written into each agent
// program's own credential files on a Cloud machine, through the writers
// the agent accounts use for a switch: Claude Code's `.credentials.json`
// ("claudeAiOauth", this machine's own keys kept) and the "oauthAccount"
// of its account file, under Claude Code's refresh lock; Codex's
// `auth.json` in its home, whole. An agent whose key is in the engine's
// environment is left alone: the key is what it runs with.
//
// Coroutines without state; the file work runs on the blocking pool. A
// login the grant lacks leaves that agent's files as they are. Failures
// name the agent, never a token.
#pragma once

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/live_locations.hpp"
#include "engine/dispatch/vault_grant.hpp"

namespace tessarin::engine::credentials {

rt::Awaitable<Result<void>> write_claude_login(const agent_accounts::LiveLocations& at,
                                               const dispatch::ClaudeVaultLogin& login, const rt::Clock& clock,
                                               rt::Executor executor);

rt::Awaitable<Result<void>> write_codex_login(const agent_accounts::LiveLocations& at,
                                              const dispatch::CodexVaultLogin& login);

}  // namespace tessarin::engine::credentials
