// Pi's JSON-lines channel over real pipes: the reader's line cap, blank and
// unparseable lines, surrogate repair and the end of the stream; the
// writer's whole lines; command ids.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/fs/unique_fd.hpp"
#include "base/runtime/blocking.hpp"
#include "harness/pi/rpc.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "harness/support/run.hpp"
#include "support/log_capture.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::parse;

// Exercises the Pi RPC reader and writer over real pipes and compares the exact frames and bytes
// that come out. For the reader, read_all feeds bytes from a separate thread while a coroutine
// empties the queue, and frames_of turns the items into text for comparison. The writer tests
// start a whole PiRpc on two pipes and watch the far ends. Closing a descriptor is what moves
// these tests along: the reader finishes when the write end closes, and the drain finishes when
// the writer closes its own.
struct Pipe {
  fs::UniqueFd read;
  fs::UniqueFd write;
};

// Index 0 is the read end and 1 the write end. O_CLOEXEC keeps both out of started programs, where
// a stray copy of the write end would hold back the end of the stream.
Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return Pipe{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

// A write may take only part of the bytes, so the rest is sent again until none is left. The fatal
// assertion needs the void return type and leaves only this function.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the reader puts in the queue for `output` written in pieces of
// `piece` bytes, with a line cap of `cap`.
std::vector<InboundItem> read_all(const std::string& output, std::size_t cap = rpc_line_cap,
                                  std::size_t piece = 4096) {
  auto pipe = make_pipe();
  // Writing needs its own thread because a pipe holds little: 33 MiB written before any read would
  // block forever. The closure owns the write end, so the thread's end closes it and gives the
  // reader its end of stream. The output is captured by reference, which holds because the thread
  // is joined before returning.
  std::thread writer([fd = std::move(pipe.write), &output, piece]() mutable {
    for (std::size_t at = 0; at < output.size(); at += piece)
      write_all(fd.get(), std::string_view(output).substr(at, piece));
  });
  auto items = harness::testing::run([&]() -> rt::Awaitable<std::vector<InboundItem>> {
    auto ch = rt::channel<InboundItem>(inbound_capacity);
    // The reader is spawned rather than awaited, because its queue is bounded and has to be
    // emptied while it runs. It owns the only sender, so the loop below ends when the reader does.
    auto reader = rt::spawn(co_await boost::asio::this_coro::executor,
                            rpc_reader(std::move(pipe.read), std::move(ch.sender), cap));
    std::vector<InboundItem> got;
    while (auto item = co_await ch.receiver.recv()) got.push_back(std::move(*item));
    co_await reader.join();
    co_return got;
  }());
  writer.join();
  return items;
}

// Frames are written back as compact JSON, which shows member order and repaired characters; an
// error item becomes its text after "error: ".
std::vector<std::string> frames_of(const std::vector<InboundItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item ? json::write(*item) : "error: " + item.error().text());
  return out;
}

TEST(PiRpcReader, SplitsParsesAndEndsWithStdoutClosed) {
  auto& logs = test::LogCapture::instance();
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> items;
    // Blank lines and an unfinished last line expect none; only a complete line that fails to
    // parse is warned about.
    std::size_t unparseable_warnings = 0;
  };
  // The end of the stream arrives as an error item of its own, so it closes the expected list of
  // each case.
  const std::string closed = "error: harness protocol error: Pi stdout closed";
  const std::vector<Case> cases = {
      {"plain frames keep their member order", "{\"b\":1,\"a\":2}\n{\"type\":\"x\"}\r\n",
       {R"({"b":1,"a":2})", R"({"type":"x"})", closed}},
      {"blank lines vanish without a word", "  \t\r\n\n{\"n\":1}\n", {R"({"n":1})", closed}},
      {"a lone high surrogate is repaired", "{\"t\":\"a\\ud800b\"}\n", {"{\"t\":\"a\xEF\xBF\xBD" "b\"}", closed}},
      {"a lone low surrogate is repaired", "{\"t\":\"\\uDC00\"}\n", {"{\"t\":\"\xEF\xBF\xBD\"}", closed}},
      {"a valid pair stays", "{\"t\":\"\\ud83d\\ude00\"}\n", {"{\"t\":\"\xF0\x9F\x98\x80\"}", closed}},
      {"an escaped backslash is no escape", "{\"t\":\"\\\\ud800\"}\n", {R"({"t":"\\ud800"})", closed}},
      {"invalid UTF-8 is skipped", "{\"t\":\"\xFF\"}\n{\"n\":2}\n", {R"({"n":2})", closed}, 1},
      {"not JSON is skipped", "hello\n{\"n\":3}\n", {R"({"n":3})", closed}, 1},
      {"a last line without newline is not parsed", "{\"n\":4}\n{\"n\":5}", {R"({"n":4})", closed}},
  };
  for (const auto& c : cases) {
    // The log capture is shared by the tests in this program, so it is emptied before each case to
    // count that case's warnings alone.
    logs.clear();
    EXPECT_EQ(frames_of(read_all(c.output)), c.items) << c.name;
    EXPECT_EQ(logs.lines_with("unparseable Pi RPC line skipped").size(), c.unparseable_warnings) << c.name;
  }
}

TEST(PiRpcReader, ALineOverTheCapIsDroppedWholeWithOneWarning) {
  auto& logs = test::LogCapture::instance();
  logs.clear();
  // 33 MiB in a string member, ending in the middle of a read, and the
  // next line right behind it in the same read.
  std::string big = "{\"t\":\"" + std::string(33 * 1024 * 1024, 'x') + "\"}\n{\"n\":1}\n";
  // With 8191 bytes a write, the long line takes 4224 full writes and 4233 bytes of the next,
  // which also carries the 8 bytes of the short line. Dropping must therefore stop exactly at the
  // newline.
  auto items = read_all(big, rpc_line_cap, 8191);
  EXPECT_EQ(frames_of(items), (std::vector<std::string>{R"({"n":1})", "error: harness protocol error: Pi stdout closed"}));
  EXPECT_EQ(logs.lines_with("Pi RPC frame over 32 MiB dropped").size(), 1U);
  // Exactly at the cap (newline included) still passes.
  const std::size_t cap = 64;
  // The fixed characters come to 9: six before the text, then the quote, brace and newline. With a
  // cap of 64 that leaves 55 letters.
  std::string fits = "{\"t\":\"" + std::string(cap - 9, 'y') + "\"}\n";
  ASSERT_EQ(fits.size(), cap);
  // The second line is 63 bytes plus "y" and a newline, 65 in all, so it is dropped. The two items
  // are the first frame and the closing error.
  EXPECT_EQ(read_all(fits + fits.substr(0, cap - 1) + "y\n", cap, 7).size(), 2U);
}

TEST(PiRpcWriter, CommandsGetIdsAndReachThePipeAsWholeLinesInOrder) {
  auto in = make_pipe();
  auto out = make_pipe();
  std::string written;
  harness::testing::run([&]() -> rt::Awaitable<void> {
    {
      auto rpc = PiRpc::start(co_await boost::asio::this_coro::executor, std::move(in.write), std::move(out.read));
      json::Object first = testing::object(R"({"type":"get_state"})");
      json::Object second = testing::object(R"({"type":"prompt","id":"mine","message":"hi"})");
      EXPECT_EQ(rpc.writer().send_command(first), "tessarin-1");
      auto copy = rpc.writer();
      // The id counter is shared between copies of the writer, so the copy goes on with 2 instead
      // of starting again at 1.
      EXPECT_EQ(copy.send_command(second), "tessarin-2");
      EXPECT_TRUE(rpc.writer().enqueue(parse(R"({"type":"extension_ui_response","id":"u","cancelled":true})")));
    }
    // Dropping the channel lets the writer finish its queue, then close.
    auto drain = [&] {
      char buf[4096];
      for (;;) {
        auto n = ::read(in.read.get(), buf, sizeof buf);
        if (n <= 0) break;
        written.append(buf, static_cast<std::size_t>(n));
      }
    };
    // The read blocks its thread until data or the end arrives, so it runs away from the executor
    // that the writer task needs to make progress.
    co_await rt::run_blocking(drain);
  }());
  // A missing id is added at the end, an id already there ("mine") is replaced in its place, and a
  // line given to enqueue keeps its own.
  EXPECT_EQ(written,
            "{\"type\":\"get_state\",\"id\":\"tessarin-1\"}\n"
            "{\"type\":\"prompt\",\"id\":\"tessarin-2\",\"message\":\"hi\"}\n"
            "{\"type\":\"extension_ui_response\",\"id\":\"u\",\"cancelled\":true}\n");
}

TEST(PiRpcWriter, AClosedInputFailsLaterCommandsWithStdinClosed) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the engine
  auto in = make_pipe();
  auto out = make_pipe();
  in.read.reset();  // Pi's end of its standard input is gone
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto rpc = PiRpc::start(co_await boost::asio::this_coro::executor, std::move(in.write), std::move(out.read));
    // This succeeds because sending only queues the line; the broken pipe is found later, when the
    // writer task tries to write it.
    EXPECT_TRUE(rpc.writer().send_command(testing::object(R"({"type":"abort"})")));
    auto item = co_await rpc.inbound().recv();
    // The test still holds the write end of Pi's output, so this error cannot be the reader's end
    // of stream: it is the writer's failure, delivered through the inbound queue.
    EXPECT_TRUE(item && !*item);
    if (item && !*item) {
      EXPECT_TRUE(item->error().text().starts_with("io: ")) << item->error().text();
    }
    // The writer has ended: its queue is closed.
    for (int i = 0; i < 100 && rpc.writer().enqueue(json::Value(1)); ++i)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // Once the queue is closed, a command is refused at once, with the protocol error in place of
    // the earlier io error.
    auto refused = rpc.writer().send_command(testing::object(R"({"type":"get_state"})"));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text(), "harness protocol error: Pi stdin closed");
    }
  }());
}

}  // namespace
}  // namespace tessarin::harness::pi
