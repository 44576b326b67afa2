// Helpers of the repository tests: those of the git tests (a runtime that
// the test thread drives while real git runs), and a RepoContext over
// temporary folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/git/git_support.hpp"

#include "base/runtime/clock.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos::testing {

using ::tessarin::test::git_ok;
using ::tessarin::test::GitRepo;
using ::tessarin::test::TempDir;
using ::tessarin::test::write_file;
using git::testing::RepoTest;

// A context whose worktrees go below `home` (or `override_dir`), with the
// data folder beside it.
inline std::unique_ptr<RepoContext> make_context(const std::filesystem::path& base, std::string device_id = "device-1",
                                                 std::optional<std::string> override_dir = std::nullopt,
                                                 const rt::Clock& clock = rt::system_clock()) {
  auto data_dir = base / "data";
  auto store = WorktreeSettingsStore::open(data_dir, base / "home", override_dir);
  return std::make_unique<RepoContext>(data_dir, std::move(device_id), std::move(store),
      env::Environment::from_process(), clock);
}

}  // namespace tessarin::engine::repos::testing
