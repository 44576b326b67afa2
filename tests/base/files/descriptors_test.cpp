// A thread's own table of descriptors: it keeps what it was given, and holds
// nothing else of the process open (a pipe closed by another thread reaches
// its reader at once).
#include "base/fs/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {
namespace {

struct Pipe {
  UniqueFd read_end, write_end;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

TEST(OwnDescriptorTable, KeepsOneDescriptorAndHoldsNoOtherOpen) {
  Pipe below = make_pipe();
  UniqueFd keep(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe above = make_pipe();
  ASSERT_LT(below.write_end.get(), keep.get());
  ASSERT_GT(above.write_end.get(), keep.get());

  struct Seen {
    bool own = false, keep = false, below = false, above = false, stderr_kept = false;
  };
  std::promise<Seen> seen;
  std::promise<void> release;
  std::thread worker([&, wait = release.get_future()]() mutable {
    Seen s;
    s.own = own_descriptor_table(keep.get());
    s.keep = is_open(keep.get());
    s.below = is_open(below.write_end.get());
    s.above = is_open(above.write_end.get());
    s.stderr_kept = is_open(2);
    seen.set_value(s);
    wait.wait();
  });
  const Seen s = seen.get_future().get();
  if (!s.own) {
    release.set_value();
    worker.join();
    GTEST_SKIP() << "the system gives no thread a table of its own";
  }
  EXPECT_TRUE(s.keep);
  EXPECT_FALSE(s.below);
  EXPECT_FALSE(s.above);
  EXPECT_TRUE(s.stderr_kept);

  // The worker is still alive: closing the write ends here ends both pipes.
  below.write_end.reset();
  above.write_end.reset();
  char byte;
  EXPECT_EQ(::read(below.read_end.get(), &byte, 1), 0);
  EXPECT_EQ(::read(above.read_end.get(), &byte, 1), 0);
  EXPECT_TRUE(is_open(keep.get()));  // the process's own table kept it
  release.set_value();
  worker.join();
}

}  // namespace
}  // namespace tessarin::fs
