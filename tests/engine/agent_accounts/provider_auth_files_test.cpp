// One entry of Grok's, Pi's and OpenCode's provider-keyed auth files
// changed under the agents' own locks: a real flock held by another process,
// a lock folder fresh and stale, a writer racing the commit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json/parse.hpp"
#include "engine/agent_accounts/provider_auth_files.hpp"
#include "support/agent_credentials.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using namespace std::chrono_literals;

struct ProviderAuthFilesTest : ::testing::Test {
  test::TempDir home;
  LiveLocations at = live_locations(home / "data", env::Environment::from({{"HOME", home.path().string()}}));
  rt::SimClock clock;

  void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  Slot slot(std::string credentials, std::optional<std::string> store_key) {
    return Slot{.harness = HarnessKind::Pi, .credentials = *json::parse(credentials), .store_key = std::move(store_key)};
  }
  // Runs `work` on its own thread while simulated time moves on in 25 ms
  // steps, and gives its result and the simulated time it took.
  template <class F>
  std::pair<Result<void>, rt::Duration> in_sim_time(F work) {
    std::atomic<bool> done{false};
    Result<void> out;
    const auto start = clock.now();
    std::thread worker([&] {
      out = work();
      done = true;
    });
    while (!done) {
      std::this_thread::sleep_for(1ms);
      clock.advance(25ms);
    }
    worker.join();
    return {std::move(out), clock.now() - start};
  }
  ProviderEntryUpdate target(HarnessKind harness, std::string key, std::optional<std::string> value) {
    auto u = provider_auth_target(at, harness, clock);
    u.key = std::move(key);
    if (value) u.value = *json::parse(*value);
    return u;
  }
};

TEST_F(ProviderAuthFilesTest, LockPathsAndKinds) {
  struct Case {
    HarnessKind harness;
    std::filesystem::path auth, lock;
    AuthLockKind kind;
  };
  const Case cases[] = {
      {HarnessKind::Grok, at.grok_home / "auth.json", at.grok_home / "auth.json.lock", AuthLockKind::file},
      {HarnessKind::Pi, at.pi_agent_dir / "auth.json", at.pi_agent_dir / "auth.json.lock", AuthLockKind::folder},
      {HarnessKind::Opencode, at.opencode_auth_file, at.opencode_auth_file.parent_path() / "auth.json.tessarin-lock",
       AuthLockKind::file},
  };
  for (const auto& c : cases) {
    auto u = provider_auth_target(at, c.harness, clock);
    EXPECT_EQ(u.auth_file, c.auth);
    EXPECT_EQ(u.lock_path, c.lock);
    EXPECT_EQ(u.lock_kind, c.kind);
  }
}

TEST_F(ProviderAuthFilesTest, InstallAndRemoveOneEntry) {
  const auto file = at.pi_agent_dir / "auth.json";
  // Nothing to remove from a missing file.
  ASSERT_TRUE(remove_provider_login(at, HarnessKind::Pi, "anthropic", clock));
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(install_provider_login(at, HarnessKind::Pi, "anthropic", slot(R"({"type":"oauth","access":"a"})", "anthropic"), clock));
  EXPECT_EQ(test::read_file(file), "{\n  \"anthropic\": {\n    \"type\": \"oauth\",\n    \"access\": \"a\"\n  }\n}");
  EXPECT_EQ(test::file_mode(file), 0600);
  EXPECT_FALSE(std::filesystem::exists(at.pi_agent_dir / "auth.json.lock"));

  put(file, R"({"a":1,"b":2,"c":3})");
  ASSERT_TRUE(install_provider_login(at, HarnessKind::Pi, "b", slot("20", "b"), clock));
  ASSERT_TRUE(remove_provider_login(at, HarnessKind::Pi, "a", clock));
  EXPECT_EQ(test::read_file(file), "{\n  \"c\": 3,\n  \"b\": 20\n}");

  // Removing an entry that is not there leaves the file as it was.
  const auto before = std::filesystem::last_write_time(file);
  struct stat st {};
  ::stat(file.c_str(), &st);
  ASSERT_TRUE(remove_provider_login(at, HarnessKind::Pi, "absent", clock));
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(st.st_ino, after.st_ino);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  for (const auto& entry : std::filesystem::directory_iterator(at.pi_agent_dir))
    EXPECT_EQ(entry.path().filename(), "auth.json") << entry.path();

  EXPECT_EQ(install_grok_login(at, slot("{}", std::nullopt), clock).error().message(),
            "That saved Grok login names no issuer.");
}

TEST_F(ProviderAuthFilesTest, AnUnparsableFileIsNeverWiped) {
  const auto file = at.opencode_auth_file;
  for (std::string_view bad : {"[]", "{nope"}) {
    put(file, bad);
    auto r = update_provider_entry(target(HarnessKind::Opencode, "openai", "{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), file.string() + " exists but could not be parsed — not switching to avoid wiping it.");
    EXPECT_EQ(test::read_file(file), bad);
  }
}

TEST_F(ProviderAuthFilesTest, PiLockFolderFreshIsWaitedForAndStaleIsTakenOver) {
  const auto lock = at.pi_agent_dir / "auth.json.lock";
  auto aged = [&](std::int64_t ms) {
    std::filesystem::create_directories(lock);
    const auto when = clock.wall_ms() - ms;
    struct timespec t[2] = {{0, UTIME_OMIT}, {when / 1000, (when % 1000) * 1'000'000}};
    ::utimensat(AT_FDCWD, lock.c_str(), t, 0);
  };
  aged(10'000);
  auto [refused, waited] = in_sim_time([&] { return update_provider_entry(target(HarnessKind::Pi, "k", "1")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), lock.string() + " is locked by the agent — try again in a moment.");
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 6s);
  EXPECT_TRUE(std::filesystem::is_directory(lock));

  aged(31'000);
  // Taken over, where a fresh folder would have failed the update.
  auto [taken, _] = in_sim_time([&] { return update_provider_entry(target(HarnessKind::Pi, "k", "1")); });
  EXPECT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(ProviderAuthFilesTest, AFlockHeldByAnotherProcessIsWaitedFor) {
  const auto lock = at.opencode_auth_file.parent_path() / "auth.json.tessarin-lock";
  std::filesystem::create_directories(lock.parent_path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto [refused, waited] = in_sim_time([&] { return update_provider_entry(target(HarnessKind::Opencode, "openai", "1")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), lock.string() + " is locked by the agent — try again in a moment.");
  EXPECT_GE(waited, 5s);
  EXPECT_FALSE(std::filesystem::exists(at.opencode_auth_file));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(update_provider_entry(target(HarnessKind::Opencode, "openai", "1")));
  EXPECT_TRUE(std::filesystem::exists(lock));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(ProviderAuthFilesTest, AWriterBetweenReadAndCommitIsNotLost) {
  const auto file = at.grok_home / "auth.json";
  put(file, R"({"issuer-a":1})");
  auto u = target(HarnessKind::Grok, "issuer-b", "2");
  int writes = 0;
  u.before_recheck = [&] {
    if (writes++ == 0) put(file, R"({"issuer-a":1,"theirs":3})");
  };
  auto [done, took] = in_sim_time([&] { return update_provider_entry(u); });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(test::read_file(file), "{\n  \"issuer-a\": 1,\n  \"theirs\": 3,\n  \"issuer-b\": 2\n}");
  EXPECT_EQ(writes, 2);

  // A file that changes on every attempt: no write of ours at all.
  u.before_recheck = [&] { put(file, "{\"n\":" + std::to_string(++writes) + "}"); };
  auto [gave_up, _] = in_sim_time([&] { return update_provider_entry(u); });
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().message(), file.string() + " kept changing while tessarin was switching — try again in a moment.");
  EXPECT_EQ(test::read_file(file), "{\"n\":" + std::to_string(writes) + "}");
  for (const auto& entry : std::filesystem::directory_iterator(at.grok_home))
    EXPECT_TRUE(entry.path().filename() == "auth.json" || entry.path().filename() == "auth.json.lock") << entry.path();
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
