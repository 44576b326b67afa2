#include "engine/lifetime/restart.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "support/proc_table.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The replacement writes what it found once it stood alone (its parent
// then is no longer the child in between): its pid, parent, session and
// standard input, then its arguments.
constexpr std::string_view replacement_script =
    "sleep 0.2\n"
    "read -r pid _ _ ppid _ sid _ < /proc/$$/stat\n"
    "{ echo \"$$ $ppid $sid $(readlink /proc/$$/fd/0)\"; echo \"$*\"; } > \"$0.tmp\"\n"
    "mv \"$0.tmp\" \"$0.out\"\n";

// This process's children that ended and wait to be reaped.
int zombie_children() {
  int n = 0;
  for (const pid_t pid : test::proc_pids()) {
    const auto stat = test::proc_stat(pid);
    n += stat && stat->state == 'Z' && stat->ppid == ::getpid();
  }
  return n;
}

TEST(RestartEngine, TheReplacementStandsAloneAndNoChildIsLeft) {
  TempDir dir;
  const auto program = dir / "engine";
  write_text(program, "#!/bin/sh\n" + std::string(replacement_script));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const int zombies = zombie_children();
  ASSERT_TRUE(restart_engine(program, {"--serve", "two words"}));
  EXPECT_LE(zombie_children(), zombies) << "the child in between was left unreaped";

  const auto out = dir / "engine.out";
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(out)) << "the replacement never ran";
  std::istringstream lines(read_text(out));
  pid_t pid = 0, ppid = 0, sid = 0;
  std::string stdin_target, args;
  lines >> pid >> ppid >> sid >> stdin_target;
  lines.ignore();
  std::getline(lines, args);
  EXPECT_NE(ppid, ::getpid()) << "the replacement is this process's child";
  EXPECT_EQ(sid, pid) << "the replacement leads no session of its own";
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(args, "--serve two words");
  // Not ours to reap: no zombie of it can be left with this process.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The replacement takes the engine lock and binds the port itself: it
// holds no copy of this engine's files or sockets, not even of those opened
// without close-on-exec (Asio's sockets are).
TEST(RestartEngine, TheReplacementInheritsNoDescriptor) {
  TempDir dir;
  const auto held = dir / "held-open";
  const int file = ::open(held.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  const auto program = dir / "engine";
  write_text(program,
             "#!/bin/sh\n"
             "ls -l /proc/$$/fd > \"$0.tmp\"\n"
             "mv \"$0.tmp\" \"$0.out\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto started = restart_engine(program, {});
  ::close(file);
  ::close(listener);
  ASSERT_TRUE(started) << started.error().message();

  const auto out = dir / "engine.out";
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(out)) << "the replacement never ran";
  const auto fds = read_text(out);
  EXPECT_EQ(fds.find("held-open"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_NE(fds.find("/dev/null"), std::string::npos) << "its standard streams are there: " << fds;
}

TEST(RestartEngine, AProgramThatCannotStartIsRefused) {
  TempDir dir;
  const auto plain = dir / "plain";
  write_text(plain, "not a program");
  const struct {
    std::filesystem::path program;
    int error;
  } cases[] = {{dir / "missing", ENOENT}, {plain, EACCES}};
  for (const auto& c : cases) {
    auto started = restart_engine(c.program, {});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().code().value(), c.error) << c.program << ": " << started.error().message();
  }
}

}  // namespace
}  // namespace tessarin::engine
