// Helpers of the checkout diff tests: a runtime the test thread drives
// while real git runs in temporary repositories.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::diffs::testing {

using ::tessarin::test::git_ok;
using ::tessarin::test::GitRepo;
using ::tessarin::test::read_file;
using ::tessarin::test::run_git_sync;
using ::tessarin::test::TempDir;
using ::tessarin::test::write_file;

struct DiffTest : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  // Where a discard's gits are noted while they run.
  test::TempDir alone_notes;
  harness::process::AloneChildren alone{alone_notes.path(), rt::system_clock()};

  template <class T>
  auto run(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work));
  }
};

inline std::shared_ptr<const repos::RepoContext> make_context(const std::filesystem::path& base) {
  auto data_dir = base / "data";
  return std::make_shared<const repos::RepoContext>(
      data_dir, "device-1", repos::WorktreeSettingsStore::open(data_dir, base / "home", std::nullopt),
          env::Environment::from_process(), rt::system_clock());
}

// A service of device "device-1" over `base`'s folders, on `clock`, with no
// tasks of its own: its passes and requests run when the test awaits them.
inline std::shared_ptr<DiffSync> start_without_tasks(const std::filesystem::path& base,
                                                     const rt::Clock& clock = rt::system_clock()) {
  DiffSyncOptions options{.clock = clock, .env = env::Environment::from_process()};
  options.device_id = "device-1";
  options.data_dir = base / "data";
  options.repos = make_context(base);
  return DiffSync::start(std::move(options));
}

}  // namespace tessarin::engine::diffs::testing
