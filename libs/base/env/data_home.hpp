// The user's data-home folder as desktop Linux programs find it, where agent
// programs keep their data ("devin/credentials.toml", "opencode/auth.json").
// The one reader of XDG_DATA_HOME: the account discovery and the credential
// fingerprints join their own names to it.
//
// A pure function of the environment given; safe from any thread.
#pragma once

#include <filesystem>

#include "base/env/environment.hpp"

namespace tessarin::env {

// XDG_DATA_HOME when set and not empty (unchanged, even when relative);
// otherwise `home` joined with ".local" and "share". Never fails.
inline std::filesystem::path data_home_dir(const Environment& environment, const std::filesystem::path& home) {
  if (auto xdg = environment.non_empty("XDG_DATA_HOME")) return *xdg;
  return home / ".local" / "share";
}

}  // namespace tessarin::env
