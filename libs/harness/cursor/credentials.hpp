// The fingerprint of the user's Cursor sign-in: the SDK's saved login file,
// whether its minted API key has expired, the CURSOR_ variables and the
// shim's identity, so that catalogs and parked sessions notice a change.
//
// Short blocking file reads; safe from any thread. Reads the environment
// and the clock passed in.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"

namespace tessarin::harness::cursor {

// ~/.cursor/sdk/auth.json, the SDK's saved sign-in.
std::filesystem::path sdk_auth_path(const env::Environment& env);

HarnessResult<ModelContext> credential_fingerprint(const std::optional<std::filesystem::path>& executable_override,
                                                   const env::Environment& env, const rt::Clock& clock);

}  // namespace tessarin::harness::cursor
