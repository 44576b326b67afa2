// Where agent programs keep their data on this machine: the user's
// data-home folder as desktop Linux programs find it. The agent-account
// discovery joins its own names to it ("opencode/auth.json", ...); folder
// overrides such as GROK_HOME are read with env::Environment::non_empty.
//
// Pure functions of the environment given; safe from any thread.
#pragma once

#include <filesystem>

#include "base/env/environment.hpp"

namespace tessarin::engine::diffs {

// XDG_DATA_HOME when set and not empty (unchanged, even when relative);
// otherwise `home` joined with ".local" and "share". Never fails.
inline std::filesystem::path data_home_dir(const env::Environment& environment, const std::filesystem::path& home) {
  if (auto xdg = environment.non_empty("XDG_DATA_HOME")) return *xdg;
  return home / ".local" / "share";
}

}  // namespace tessarin::engine::diffs
