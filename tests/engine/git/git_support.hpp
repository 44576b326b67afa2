// Helpers of the tests of the engine's git handling: a runtime that the
// test thread drives while real git runs, and what the carries leave of
// their locks in a repository.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::git::testing {

using ::tessarin::test::git_ok;
using ::tessarin::test::GitRepo;
using ::tessarin::test::TempDir;
using ::tessarin::test::write_file;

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

}  // namespace tessarin::engine::git::testing
