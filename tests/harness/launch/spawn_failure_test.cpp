/*
 * Checks the order in which spawn_failure explains a failed start: a working directory that is
 * gone, then ENOENT as a missing program, then the error itself.
 */
#include "harness/launch/spawn_failure.hpp"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tessarin::harness::launch {
namespace {

TEST(SpawnFailure, AMissingFolderComesFirstThenAMissingProgramThenTheSystemsError) {
  test::TempDir dir;
  const auto gone = dir.path() / "gone";
  const Error enoent = Error::os(ENOENT);
  // The same errno as above, but held as a std::error_code in the system category; both forms must
  // be read as "not found".
  const Error enoent_system("spawn failed", std::error_code(ENOENT, std::system_category()));
  const Error eacces = Error::os(EACCES);
  struct Case {
    const char* what;
    Error error;
    std::filesystem::path cwd;
    std::string text;
  };
  // The first row pairs a missing folder with EACCES, so the folder must be checked whatever the
  // error. An empty path means that no folder was set.
  const Case cases[] = {
      {"a missing folder, whatever the spawn said", eacces, gone,
       "io: working directory " + gone.string() + " does not exist"},
      {"a missing program under the adapter's name for it", enoent, dir.path(),
       "harness binary not found: /x/claude does not exist"},
      {"the system's category counts as well", enoent_system, {}, "harness binary not found: /x/claude does not exist"},
      {"an empty folder is never looked at", eacces, {}, HarnessError::io(eacces).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spawn_failure(c.error, c.cwd, "/x/claude does not exist").text(), c.text);
  }
}

}  // namespace
}  // namespace tessarin::harness::launch
