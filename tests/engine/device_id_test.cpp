/*
 * Checks that a data folder gets one lasting device id, kept in its "device-id" file. The first
 * test creates the id in a missing folder and reads it back, the second starts from a file already
 * there, and the third lets several processes race for the first write. All of them go through
 * load_or_create_device_id and compare its result with what is on disk.
 */
#include "engine/lifetime/device_id.hpp"

#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "support.hpp"

namespace tessarin::engine {
namespace {

using testing::TempDir;

const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(DeviceId, CreatedOnceAsALowercaseV4UuidWithoutNewline) {
  TempDir dir;
  auto data = dir.path() / "nested" / "data";
  auto id = load_or_create_device_id(data);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, uuid_v4)) << *id;
  EXPECT_EQ(testing::read_text(data / "device-id"), *id);
  EXPECT_EQ(testing::mode_of(data / "device-id"), 0600u);
  EXPECT_EQ(testing::mode_of(data), 0700u);
  EXPECT_EQ(*load_or_create_device_id(data), *id);
  // No temporary file may be left beside the finished one.
  for (auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".device-id.tmp-"), std::string::npos);
}

TEST(DeviceId, ExistingIdIsTrimmedAndNotRewrittenWhileABlankOneIsReplaced) {
  TempDir dir;
  testing::write_text(dir.path() / "device-id", "  abc-123\n");
  EXPECT_EQ(*load_or_create_device_id(dir.path()), "abc-123");
  // Trimming applies to the returned id; the file keeps its blanks and newline.
  EXPECT_EQ(testing::read_text(dir.path() / "device-id"), "  abc-123\n");

  testing::write_text(dir.path() / "device-id", " \n ");
  auto fresh = load_or_create_device_id(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::regex_match(*fresh, uuid_v4));
  EXPECT_EQ(testing::read_text(dir.path() / "device-id"), *fresh);
}

TEST(DeviceId, ProcessesRacingOnAFreshFolderAgreeOnOneId) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    constexpr int racers = 6;
    int fds[racers][2];
    pid_t pids[racers];
    for (int i = 0; i < racers; ++i) {
      ASSERT_EQ(::pipe(fds[i]), 0);
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      // The child reports its id through the pipe and leaves with _exit, so it does not run the
      // destructor of the TempDir it shares with the parent.
      if (pids[i] == 0) {
        auto id = load_or_create_device_id(dir.path());
        std::string out = id ? *id : "error: " + id.error().message();
        [[maybe_unused]] auto n = ::write(fds[i][1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(fds[i][1]);
    }
    std::set<std::string> ids;
    for (int i = 0; i < racers; ++i) {
      char buf[256];
      // The parent closed its write end after the fork, so a child that dies without writing gives
      // end of file here instead of a hang.
      auto n = ::read(fds[i][0], buf, sizeof buf);
      ::close(fds[i][0]);
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      ids.insert(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    // A child's error text or empty output would join the set too, so a size of 1 with a valid
    // UUID means that all six agreed.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(std::regex_match(*ids.begin(), uuid_v4)) << *ids.begin();
    EXPECT_EQ(testing::read_text(dir.path() / "device-id"), *ids.begin());
  }
}

}  // namespace
}  // namespace tessarin::engine
