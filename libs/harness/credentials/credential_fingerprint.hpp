// The fingerprint of an agent's sign-in state: one SHA-256 over the agent's
// program (path, version, size, modification time), its credential and
// configuration files and its environment variables, so that any change of
// them changes the `ModelContext` a model catalog is keyed by.
//
// Blocking (file reads and a version probe): call from the blocking pool.
// Reads the environment and probes through the cache passed in; otherwise
// shares nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "doc/records/run_request.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/model.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness {

// The agent's own credential and configuration files, in fingerprint order.
Result<std::vector<std::filesystem::path>> credential_files(doc::HarnessKind kind, const std::filesystem::path& home,
                                                            const env::Environment& env);

// The environment prefixes that count for the agent.
std::vector<std::string_view> credential_env_prefixes(doc::HarnessKind kind);

bool env_name_has_prefix(const std::vector<std::string_view>& prefixes, std::string_view name);

HarnessResult<ModelContext> credential_fingerprint(doc::HarnessKind kind, const std::filesystem::path& program,
                                                   const std::vector<std::filesystem::path>& extra_files,
                                                   const env::Environment& env, executable::ExecutableCache& cache);

namespace codex {
// "fast" → "Fast", "flex" → "Flex", "priority" → "Fast", "ultrafast" →
// "Ultra Fast"; any other id unchanged.
std::string service_tier_label(std::string_view tier);
}  // namespace codex

}  // namespace tessarin::harness
