/*
 * Checks the loops that write a whole buffer to a descriptor, using real pipes and a temporary
 * file. The pipe tests cover short writes, the running byte count and the error codes handed back.
 * The file test covers writing at an offset.
 */
#include "base/fs/write_all.hpp"

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <string>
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
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// More than a pipe holds at once, so the writes come back short and the
// loop must go on where the last one stopped.
TEST(WriteAll, WritesEveryByteAndCountsThem) {
  auto pipe = make_pipe();
  const std::string bytes(1 << 20, 'x');
  std::string got;
  // Must run alongside the write: with nobody reading, a full pipe would block write_all for good.
  std::thread reader([&] { got = drain(pipe.read_end.get()); });
  // Starts at 7 to show that the count is added to, not overwritten.
  std::uint64_t written = 7;
  auto result = write_all(pipe.write_end.get(), bytes, &written);
  // Gives the reader its end of file; joining first would wait forever.
  pipe.write_end.reset();
  reader.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(written, 7u + bytes.size());
  EXPECT_EQ(got, bytes);
}

TEST(WriteAll, FailsWithTheSystemsCode) {
  auto pipe = make_pipe();
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a pipe without a reader returns EPIPE instead of killing the
  // process.
  pipe.read_end.reset();
  std::uint64_t written = 0;
  auto closed = write_all(pipe.write_end.get(), "abc", &written);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), std::errc::broken_pipe);
  EXPECT_EQ(written, 0u);
  auto bad = write_all(-1, "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), std::errc::bad_file_descriptor);
  EXPECT_TRUE(write_all(-1, "")) << "nothing to write touches nothing";
}

TEST(WriteAllAt, WritesAtTheOffsetAndLeavesThePosition) {
  char name[] = "/tmp/write-all-at-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd);
  ::unlink(name);
  ASSERT_TRUE(write_all(fd.get(), "0123456789"));
  ASSERT_TRUE(write_all_at(fd.get(), "ab", 3));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(drain(fd.get()), "012ab56789");
}

}  // namespace
}  // namespace tessarin::fs
