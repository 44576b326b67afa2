// The engine program on a data folder it cannot write in: a read-only one
// (a tmpfs remounted read-only) and a full one (a small tmpfs filled up),
// each in a mount namespace of this test's own. The start fails at once,
// rather than retrying for a minute, and its error names the folder, the
// file and what to do.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "apps/engine_process.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;

// Starts the engine once on the folder and stops it, so that the later
// start finds its files there.
void start_and_stop(const apps::testing::EngineHome& home) {
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  client->send(1, "StopEngine", "null");
  ASSERT_TRUE(engine.wait_for(60s)) << "the engine did not stop";
}

TEST(UnusableDataFolder, IsRefusedAtOnceNamingTheFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& data)> spoil;
    std::string file;  // the file the refusal names, in the data folder
    std::string why;
  };
  const Case cases[] = {
      {"read-only",
       [](const std::filesystem::path& data) {
         ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
       },
       "engine.lock", "Read-only file system (os error 30)"},
      {"full",
       [](const std::filesystem::path& data) {
         // The room the engine keeps for git's reads goes back to the disk
         // at a start: that is filled too.
         std::error_code ec;
         std::filesystem::resize_file(data / "tmp" / "git" / "room", 0, ec);
         test::fill_disk(data / "filler");
       },
       "ipc-token", "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apps::testing::EngineHome home;
    std::filesystem::create_directories(home.data);
    if (auto refused = test::mount_small_disk(home.data, "8m"))
      GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (" << *refused << ")";
    start_and_stop(home);
    c.spoil(home.data);

    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    // Well short of the minute the retries took.
    auto status = engine.wait_for(30s);
    ASSERT_TRUE(status) << "the engine is still trying after 30 s: " << engine.out();
    EXPECT_EQ(*status, 1);
    const std::string said = engine.err();
    EXPECT_NE(said.find("the data folder " + home.data.string() + " cannot be used: " + c.why + " (writing " +
                        (home.data / c.file).string() + "); make it writable, free space on its disk"),
              std::string::npos)
        << said;
    EXPECT_EQ(engine.out().find("IPC server listening"), std::string::npos);
    ASSERT_EQ(::umount2(home.data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace tessarin::engine
