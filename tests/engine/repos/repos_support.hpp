// Helpers of the repository tests: a runtime that the test thread drives
// while real git runs, and a RepoContext over temporary folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos::testing {

using ::tessarin::test::git_ok;
using ::tessarin::test::GitRepo;
using ::tessarin::test::TempDir;
using ::tessarin::test::write_file;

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

// Every name below `top` that only a lock or a file the carries stage has.
inline std::vector<std::string> locks_below(const std::filesystem::path& top) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    const auto name = entry.path().filename().native();
    if (name.ends_with(".lock") || name.find(".carry-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// Git runs for real; the test thread drives the runtime until each call ends.
struct RepoTest : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};

  template <class T>
  auto run(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work));
  }
};

}  // namespace tessarin::engine::repos::testing
