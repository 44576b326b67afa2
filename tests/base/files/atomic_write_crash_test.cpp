// A writer process killed at random moments must never leave a torn target.
//
// The writer is this test program started again with the target named in its
// environment: it then writes versions until it is killed, instead of running
// the tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env/environment.hpp"
#include "base/files/file_test_support.hpp"
#include "base/fs/atomic_write.hpp"

extern char** environ;

namespace tessarin::fs {
namespace {

constexpr const char* target_variable = "TESSARIN_TEST_ATOMIC_WRITER_TARGET";
constexpr const char* first_version_variable = "TESSARIN_TEST_ATOMIC_WRITER_FIRST";

// Version `v` of the file: a header naming the version, then a body whose
// size and bytes depend on it, so any mix of two versions shows.
std::string version_content(std::uint64_t v) {
  const std::size_t size = 64 * 1024 + (v * 7919) % (960 * 1024);
  std::string content = fmt::format("{:020}\n", v);
  content.resize(size);
  for (std::size_t i = 21; i < size; ++i) content[i] = static_cast<char>((v * 31 + i * 7) & 0xff);
  return content;
}

// The version `content` is exactly, if it is one.
std::optional<std::uint64_t> version_of(const std::string& content) {
  if (content.size() < 21 || content[20] != '\n') return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    if (content[i] < '0' || content[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(content[i] - '0');
  }
  if (content != version_content(v)) return std::nullopt;
  return v;
}

[[noreturn]] void run_writer(const char* target, const char* first) {
  // A test that stops early must not leave its writer running.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::uint64_t v = std::stoull(first);
  for (bool told = false;; ++v) {
    if (!write_file_atomic(target, version_content(v))) ::_exit(3);
    // One byte on standard output says the writer is under way.
    if (!told) told = ::write(1, "w", 1) == 1;
  }
}

[[maybe_unused]] const bool is_writer_process = [] {
  const auto process = env::Environment::from_process();
  if (auto target = process.raw(target_variable))
    run_writer(target->c_str(), process.raw(first_version_variable).value_or("0").c_str());
  return false;
}();

// Starts the writer; returns its pid and the read end of its standard output.
std::pair<pid_t, int> start_writer(const std::filesystem::path& target, std::uint64_t first) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  std::vector<std::string> settings = {fmt::format("{}={}", target_variable, target.string()),
                                       fmt::format("{}={}", first_version_variable, first)};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& s : settings) env.push_back(s.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};

  pid_t pid = -1;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  return {pid, out[0]};
}

// Kills and reaps the writer when a failed assertion leaves the test early.
class WriterGuard {
public:
  explicit WriterGuard(pid_t pid) : pid_(pid) {}
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Kills the writer and returns its wait status.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_;
};

TEST(WriteFileAtomicCrash, KilledWriterNeverLeavesATornTarget) {
  test::TempFolder dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, version_content(0)));

  const auto seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_us(0, 30'000);

  std::set<std::uint64_t> seen;
  std::uint64_t reads = 0;
  for (std::uint64_t round = 1; round <= 25; ++round) {
    const auto [pid, out] = start_writer(target, round * 1'000'000);
    ASSERT_GT(pid, 0);
    WriterGuard writer(pid);
    char signal_byte = 0;
    const bool started = ::read(out, &signal_byte, 1) == 1;
    ::close(out);

    if (started) {
      const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(kill_after_us(random));
      while (std::chrono::steady_clock::now() < kill_at) {
        const auto v = version_of(test::read_file(target));
        ASSERT_TRUE(v.has_value()) << "torn read in round " << round;
        seen.insert(*v);
        ++reads;
      }
    }
    const int status = writer.kill_and_reap();
    ASSERT_TRUE(started) << "writer ended before its first write, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed, status " << status;

    const auto after = version_of(test::read_file(target));
    ASSERT_TRUE(after.has_value()) << "torn target after the kill in round " << round;
    seen.insert(*after);
  }

  // The writers got their writes through, and only their own temporary files
  // (from kills between creation and rename) can be left beside the target.
  EXPECT_GT(seen.size(), 25u) << reads << " reads";
  const std::regex leftover(fmt::format(R"(\.state\.json\.tmp-[0-9]+-{})", test::uuid_v4_pattern));
  for (const auto& name : test::entries_of(dir.path())) {
    if (name != "state.json") {
      EXPECT_TRUE(std::regex_match(name, leftover)) << name;
    }
  }
}

}  // namespace
}  // namespace tessarin::fs
