// Finding the `codex` executable, and four probes of an npm installation of
// Codex used when a package that lacks its native program is reinstalled.
//
// The search reads the environment passed in (the engine passes its own)
// and the file system; call it from the blocking pool. The probes are pure
// file-system reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness::codex {

inline constexpr std::string_view not_found_text =
    "codex (searched PATH, the login shell's PATH, ~/.local/bin, ~/.codex/bin, ~/.npm-global/bin, "
    "/opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also checks USERPROFILE "
    "and explicit NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; set CODEX_EXECUTABLE to override)";

// The fixed places tried beside the search path, in order.
std::vector<std::filesystem::path> codex_candidates(const env::Environment& env);
// `CODEX_EXECUTABLE` when set (if it exists), else the agent program search.
std::optional<std::filesystem::path> search_executable(const env::Environment& env, executable::ExecutableCache& cache);
// A configured path, else `CODEX_EXECUTABLE`, else the search.
HarnessResult<std::filesystem::path> resolve_executable(const std::optional<std::filesystem::path>& configured,
                                                        const env::Environment& env, executable::ExecutableCache& cache);

namespace npm_repair {
std::optional<std::filesystem::path> install_prefix(const std::filesystem::path& executable);
std::optional<std::string> installed_version(const std::filesystem::path& executable);
bool is_permission_error(std::string_view output);
// The last 400 characters.
std::string tail_chars(std::string_view text);
}  // namespace npm_repair

}  // namespace tessarin::harness::codex
