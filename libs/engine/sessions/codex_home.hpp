// The Codex home of this engine's agents. On a Cloud device the engine
// manages its own under the data folder: the vault's Codex login is written
// there and Codex runs are started with it as CODEX_HOME, whatever the
// machine's environment says. Elsewhere it is the one Codex itself finds
// (CODEX_HOME, else ~/.codex).
//
// Plain functions of their arguments; they read the environment passed in.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/env/environment.hpp"

namespace tessarin::engine::sessions {

inline constexpr std::string_view managed_codex_home_name = "codex-home";

// The managed home on a device whose platform is "cloud"; none elsewhere.
std::optional<std::filesystem::path> managed_codex_home(const std::filesystem::path& data_dir,
                                                        const env::Environment& env);

// The managed home, else CODEX_HOME when set and not empty, else `home`'s ".codex".
std::filesystem::path codex_home(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                                 const env::Environment& env);

}  // namespace tessarin::engine::sessions
