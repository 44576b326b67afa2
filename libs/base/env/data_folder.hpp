// The engine's data folder as every part of the program finds it: the engine
// itself, and the libraries below it that keep or hand over files of the
// engine's own there (base/fs/engine_temp.hpp).
//
// A pure function of the environment given; safe from any thread.
#pragma once

#include <filesystem>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::env {

// TESSARIN_DATA_DIR when non-empty, else `.tessarin` under HOME; fails with
// "HOME not set" when neither is there.
inline Result<std::filesystem::path> data_dir_from(const Environment& environment) {
  if (auto dir = environment.non_empty("TESSARIN_DATA_DIR")) return std::filesystem::path(*dir);
  auto home = environment.raw("HOME");
  if (!home) return fail("HOME not set");
  return std::filesystem::path(*home) / ".tessarin";
}

}  // namespace tessarin::env
