/*
 * Tests the splitting and decoding of lines over real pipes. LossyLines takes over the read end,
 * and next_line gives one line at a time until the stream ends, which is a success that holds no
 * line. The table sends each input through read_lines with a writer thread, while the last test
 * drives the io_context by hand so that it can cancel a read halfway through a line.
 */
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "harness/lines/lossy_lines.hpp"
#include "harness/support/run.hpp"

namespace tessarin::harness {
namespace {

namespace asio = boost::asio;

struct Pipe {
  fs::UniqueFd read_end;
  fs::UniqueFd write_end;
  // Each end has its own owner, because they are moved and closed separately: a reader sees the
  // end of the stream only when the write end is closed.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept only part of the bytes, so the loop goes on with the rest.
    auto n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every line of `bytes` written into a pipe that then closes.
std::vector<std::string> read_lines(std::string bytes) {
  Pipe pipe;
  // The writing needs its own thread: 200,000 bytes are more than a pipe holds by default, so
  // writing them before any read would block. The lambda owns the descriptor, which closes when
  // the thread is done with it and so ends the stream.
  std::thread writer([fd = std::move(pipe.write_end), bytes = std::move(bytes)] { write_all(fd.get(), bytes); });
  auto out = testing::run([&]() -> asio::awaitable<std::vector<std::string>> {
    LossyLines lines(std::move(pipe.read_end));
    std::vector<std::string> got;
    for (;;) {
      auto line = co_await lines.next_line();
      EXPECT_TRUE(line);
      // The outer value is false on a read error and the inner one at the end of the stream. Both
      // must be ruled out before the line is taken.
      if (!line || !*line) break;
      got.push_back(std::move(**line));
    }
    // The end of the stream stays the end.
    auto again = co_await lines.next_line();
    EXPECT_TRUE(again && !*again);
    co_return got;
  }());
  writer.join();
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

class LossyLinesTable : public ::testing::TestWithParam<Case> {};

TEST_P(LossyLinesTable, SplitsAndDecodes) { EXPECT_EQ(read_lines(GetParam().input), GetParam().lines); }

// One \r directly before \n belongs to the line ending: "a\r\r\n" keeps its first \r, and so does
// "abc\r" with no \n after it. In char_split_across_reads the three-byte character fills bytes
// 8191 to 8193, on both sides of the 8192 mark, and must not be decoded in pieces. The cut
// sequence E2 82 gives one replacement character, not two.
INSTANTIATE_TEST_SUITE_P(
    Table, LossyLinesTable,
    ::testing::Values(Case{"crlf", "abc\r\n", {"abc"}}, Case{"lf", "abc\n", {"abc"}},
                      Case{"lone_lf", "\n", {""}}, Case{"lone_crlf", "\r\n", {""}},
                      Case{"no_final_lf", "abc", {"abc"}}, Case{"trailing_cr_at_end", "abc\r", {"abc\r"}},
                      Case{"double_cr", "a\r\r\n", {"a\r"}}, Case{"mixed", "a\r\nb\nc", {"a", "b", "c"}},
                      Case{"invalid_byte", "a\xFF"
                                           "b\n",
                           {"a\uFFFDb"}},
                      Case{"truncated_sequence", "x\xE2\x82\ny\n", {"x\uFFFD", "y"}},
                      Case{"closed_at_once", "", {}},
                      Case{"char_split_across_reads", std::string(8191, 'x') + "\u20AC\n",
                           {std::string(8191, 'x') + "\u20AC"}},
                      Case{"overlong_line", std::string(200'000, 'z') + "\nshort",
                           {std::string(200'000, 'z'), "short"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LossyLines, AbandonedReadKeepsHalfALine) {
  Pipe pipe;
  write_all(pipe.write_end.get(), "par");
  asio::io_context ctx;  // outlives the reader, whose descriptor it serves
  LossyLines lines(std::move(pipe.read_end));
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(ctx, lines.next_line(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) { aborted = e != nullptr; }));
  // Let the read take "par" and wait for more.
  for (int i = 0; i < 10; ++i) ctx.poll();
  cancel.emit(asio::cancellation_type::all);
  ctx.run();
  ASSERT_TRUE(aborted);

  // The rest is written after the cancelled read has ended, so "partial" can appear only if the
  // reader itself kept "par".
  write_all(pipe.write_end.get(), "tial\nnext\n");
  // Without this the reading loop would never see the end of the stream, and the second run would
  // not return.
  pipe.write_end.reset();
  std::vector<std::string> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto line = co_await lines.next_line();
          if (!line || !*line) break;
          got.push_back(std::move(**line));
        }
      },
      asio::detached);
  // The first run left the context stopped when its work ran out, and a stopped context returns
  // from run at once.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::string>{"partial", "next"}));
}

}  // namespace
}  // namespace tessarin::harness
