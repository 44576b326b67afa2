// The provider-keyed auth files of Grok, Pi and OpenCode: several logins in
// one `auth.json`, one entry per issuer or provider, written by the agents
// themselves. The engine changes one entry at a time, under the agent's own
// lock (a lock folder for Pi, a flock'd lock file for Grok and OpenCode),
// and commits only when nobody changed the file since it was read.
//
// Blocking: waits sleep the calling thread on the given clock (25 ms for the
// lock, 50 ms between attempts, 5 s deadline, 3 attempts). Callers hold the
// accounts lock and run this on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "engine/agent_accounts/live_locations.hpp"
#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::agent_accounts {

enum class AuthLockKind { folder, file };

struct ProviderEntryUpdate {
  std::filesystem::path auth_file;
  std::string key;
  // The entry's new value; none removes it.
  std::optional<json::Value> value;
  std::filesystem::path lock_path;
  AuthLockKind lock_kind = AuthLockKind::file;
  std::reference_wrapper<const rt::Clock> clock;
  // Runs after the new content is staged and before the file is read again
  // to check for other writers (tests put a competing writer here).
  std::function<void()> before_recheck;
};

Result<void> update_provider_entry(const ProviderEntryUpdate& update);

// The auth file, lock path and lock kind of grok, pi or opencode, waited on
// with `clock`.
ProviderEntryUpdate provider_auth_target(const LiveLocations& at, HarnessKind harness, const rt::Clock& clock);

// Grok: the slot's credentials under its issuer ("storeKey").
Result<void> install_grok_login(const LiveLocations& at, const Slot& slot, const rt::Clock& clock);
// Grok: removes the entry of the login Grok's identity reader picks; fails
// with "Couldn't find grok's live login to sign out." when there is none.
Result<void> remove_grok_login(const LiveLocations& at, const rt::Clock& clock);
// Pi or OpenCode: the slot's credentials under `provider`.
Result<void> install_provider_login(const LiveLocations& at, HarnessKind harness, const std::string& provider,
                                    const Slot& slot, const rt::Clock& clock);
Result<void> remove_provider_login(const LiveLocations& at, HarnessKind harness, const std::string& provider,
                                   const rt::Clock& clock);

}  // namespace tessarin::engine::agent_accounts
