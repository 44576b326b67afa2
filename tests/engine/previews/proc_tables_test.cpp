// The readers of /proc: stat lines, the boot clock, and the socket tables,
// and the kernel's own answer for the listening sockets.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <unordered_map>

#include "base/fs/read_file.hpp"
#include "engine/previews/proc_tables.hpp"
#include "engine/previews/socket_diag.hpp"

namespace tessarin::engine::previews {
namespace {

namespace ip = boost::asio::ip;

// Indices count from the first field after the name: [0] is the state, [1] the parent's pid and
// [19] the start time in clock ticks since boot.
TEST(ProcStatFields, SplitsAfterTheLastClosingParenthesisAndSpace) {
  // A process name may hold ") " itself; only the last one ends the name.
  const std::string line = "4242 (my) (server) S 17 4242 4242 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0 98765 0 0";
  auto fields = proc_stat_fields(line);
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)[0], "S");
  EXPECT_EQ((*fields)[1], "17");
  EXPECT_EQ((*fields)[19], "98765");
  // The parenthesis has to be followed by a space. Here "S" touches it, so there is no place to
  // split and no fields come back, just as for an empty line.
  EXPECT_FALSE(proc_stat_fields("4242 (name)S 1"));
  EXPECT_FALSE(proc_stat_fields(""));
}

TEST(ProcStatFields, StartTimeCountsTicksFromBoot) {
  const std::string line = "1 (init) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 250 0";
  auto fields = proc_stat_fields(line);
  ASSERT_TRUE(fields);
  // The clock is the boot time in seconds and the ticks per second. 250 ticks at 100 a second are
  // 2.5 s, so the process started 2500 ms after boot.
  EXPECT_EQ(process_started_ms(*fields, {1'700'000'000, 100}), 1'700'000'000'000ull + 2'500);
  // Too few fields, or field 19 no number: 0.
  auto short_fields = proc_stat_fields("1 (x) S 0 1");
  // With a boot time of 5 s, a start at tick zero would give 5000; the 0 shows that a failed
  // reading is not taken for a start at boot.
  EXPECT_EQ(process_started_ms(*short_fields, {5, 100}), 0u);
  auto bad = proc_stat_fields("1 (init) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 x25 0");
  EXPECT_EQ(process_started_ms(*bad, {5, 100}), 0u);
}

TEST(ProcBootClock, ReadsBtimeAndFallsBackToTheEpoch) {
  // An empty text stands for a file that could not be read. The ticks are signed so that a failed
  // system query, -1, can be passed in as well.
  struct Case {
    std::optional<std::string> text;
    long ticks;
    std::uint64_t boot;
    std::uint64_t rate;
  };
  // Boot time and rate fall back separately: a missing or overflowing btime gives 0 but keeps the
  // rate of 100, while rates of 0 and -1 become 1, so that dividing by the rate stays defined. A
  // leading plus sign is accepted.
  const std::vector<Case> cases = {
      {"cpu  1 2 3\nbtime 1700000000\nprocesses 9\n", 100, 1'700'000'000, 100},
      {"cpu  1 2 3\nbtime +1700000001\n", 250, 1'700'000'001, 250},
      {"cpu  1 2 3\nprocesses 9\n", 100, 0, 100},          // no btime line
      {"btime 99999999999999999999999\n", 100, 0, 100},    // overflow
      {"btime 12x\n", 0, 0, 1},                            // no number; rate raised to 1
      {std::nullopt, -1, 0, 1},                            // unreadable
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> view;
    // The view points into the case's own string, which outlives the call.
    if (c.text) view = *c.text;
    auto clock = boot_clock_from(view, c.ticks);
    EXPECT_EQ(clock.boot_time_s, c.boot) << c.text.value_or("(none)");
    EXPECT_EQ(clock.ticks_per_s, c.rate) << c.text.value_or("(none)");
  }
}

TEST(ProcessStillSame, AnswersForThisProcessAndRefusesOthers) {
  // This process: its own start time reads back equal.
  const auto pid = static_cast<std::uint32_t>(getpid());
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  ASSERT_TRUE(f);
  // Files under /proc report a size of zero, so the line is read into a fixed buffer and its
  // length taken from what fread returned.
  char buf[4096];
  const auto n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  auto fields = proc_stat_fields(std::string_view(buf, n));
  ASSERT_TRUE(fields);
  // The start time has to be worked out from the same boot clock that the check uses, as the two
  // results are compared for equality.
  const auto started = process_started_ms(*fields, proc_boot_clock());
  EXPECT_TRUE(process_still_same(pid, started));
  // One millisecond off already means another process; there is no tolerance. That is what tells a
  // reused pid from the process first seen.
  EXPECT_FALSE(process_still_same(pid, started + 1));
  // This number lies above the highest pid Linux hands out, so no such process can exist.
  EXPECT_FALSE(process_still_same(0xFFFFFFF0u, started));
}

// Puts the kernel's heading above the rows, so a reader that skips the first line loses no socket.
std::string table(const std::vector<std::string>& rows) {
  std::string out = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (const auto& r : rows) out += r + "\n";
  return out;
}

TEST(ListeningSockets, KeepsLoopbackAndWildcardListenersOnly) {
  const auto v4 = table({
      "   0: 00000000:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1",  // 0.0.0.0:5173
      "   1: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 102 1",  // 127.0.0.1:3000
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 103 1",  // 127.0.0.2:8080
      "   3: 0501A8C0:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 104 1",  // 192.168.1.5
      "   4: 0100007F:0BB9 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 105 1",  // established
      "   5: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 106 1",  // bad port
      "   6: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 107 1",       // no ':'
      "   7: 0100007F:0BBA 00000000:0000 0A too few",
      "   8: 10100007F:0BBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 108 1",  // > 32 bits
  });
  const auto v6 = table({
      "   0: 00000000000000000000000000000000:1435 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 201 1",
      "   1: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 202 1",
      "   2: 0000000000000000FFFF00000100007F:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 203 1",
      "   3: 000000000000000000000000010000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 204 1",
  });
  std::unordered_map<std::string, Endpoint> found;
  add_listening_sockets(v4, false, found);
  // The second call adds to the map and clears nothing. Keys are inodes, so the two listeners on
  // port 5173 stay apart as 101 and 201.
  add_listening_sockets(v6, true, found);
  const std::unordered_map<std::string, Endpoint> expected = {
      {"101", Endpoint(ip::make_address("127.0.0.1"), 5173)},
      {"102", Endpoint(ip::make_address("127.0.0.1"), 3000)},
      {"103", Endpoint(ip::make_address("127.0.0.2"), 8080)},
      {"201", Endpoint(ip::make_address("::1"), 5173)},
      {"202", Endpoint(ip::make_address("::1"), 3000)},
  };
  EXPECT_EQ(found, expected);
}

TEST(ListeningSockets, ALaterLineWithTheSameInodeReplacesTheEarlier) {
  std::unordered_map<std::string, Endpoint> found;
  // The shortened columns show that rows are split at spaces and not cut at fixed positions. Both
  // rows carry inode 7; the ports are 80 and then 81, and 81 stays.
  add_listening_sockets(table({"0: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 1000 0 7 1",
                               "1: 0100007F:0051 00000000:0000 0A 0:0 0:0 0 1000 0 7 1"}),
                        false, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at("7").port(), 0x51);
}

// For a socket, fstat gives the inode number that the tables print, which ties a descriptor of
// this process to its row.
std::string inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_ino);
}

// Opens real listeners and compares two sources for each of them: the kernel's direct answer and
// the parsed /proc tables. Other programs' sockets may appear in both, so the test looks up its
// own inodes and does not compare whole maps.
TEST(ListeningSockets, TheKernelsAnswerIsTheTablesOwn) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<ip::tcp::acceptor>> acceptors;
  auto listen = [&](const char* address) {
    boost::system::error_code ec;
    auto a = std::make_unique<ip::tcp::acceptor>(io);
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide.
    const Endpoint at(ip::make_address(address), 0);
    a->open(at.protocol(), ec);
    // Without this option the "::" listener could take IPv4 connections too. It has to be set
    // between open and bind, as Linux refuses the change on a bound socket.
    if (!ec && at.address().is_v6()) a->set_option(ip::v6_only(true), ec);
    if (!ec) a->bind(at, ec);
    if (!ec) a->listen(8, ec);
    // Each step runs only if the one before it succeeded, so the vector holds sockets that really
    // listen, and a host without IPv6 merely leaves the last two out.
    if (!ec) acceptors.push_back(std::move(a));
    return !ec;
  };
  ASSERT_TRUE(listen("127.0.0.1"));
  ASSERT_TRUE(listen("0.0.0.0"));
  (void)listen("::1");  // where the namespace has IPv6
  (void)listen("::");
  // A connection's ends are no listening sockets.
  ip::tcp::socket client(io);
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before accept is called on the same thread.
  client.connect(acceptors.front()->local_endpoint());
  auto server = acceptors.front()->accept();

  auto kernel = listening_tcp_sockets();
  ASSERT_TRUE(kernel);
  std::unordered_map<std::string, Endpoint> tables;
  add_listening_sockets(*fs::read_file("/proc/net/tcp"), false, tables);
  // The IPv6 table is missing where the kernel has no IPv6, so it is optional, unlike the IPv4
  // one.
  if (auto v6 = fs::read_file("/proc/net/tcp6")) add_listening_sockets(*v6, true, tables);
  for (const auto& a : acceptors) {
    const auto inode = inode_of(a->native_handle());
    ASSERT_TRUE(kernel->contains(inode)) << a->local_endpoint();
    EXPECT_EQ(kernel->at(inode), tables.at(inode));
  }
  EXPECT_EQ(kernel->at(inode_of(acceptors[1]->native_handle())).address(), ip::address_v4::loopback());
  EXPECT_FALSE(kernel->contains(inode_of(client.native_handle())));
  EXPECT_FALSE(kernel->contains(inode_of(server.native_handle())));
}

TEST(SocketOwner, FindsTheClientEndOfAConnection) {
  // 127.0.0.1:40000 -> 127.0.0.1:7331, owned by uid 1000; the server's end
  // (the reverse) belongs to 0.
  const auto v4 = table({
      "0: 0100007F:1CA3 00000000:0000 0A 0:0 0:0 0 0 0 1 1",
      "1: 0100007F:9C40 0100007F:1CA3 01 0:0 0:0 0 1000 0 2 1",
      "2: 0100007F:1CA3 0100007F:9C40 01 0:0 0:0 0 0 0 3 1",
  });
  const Endpoint server(ip::make_address("127.0.0.1"), 7331);
  // The client's end comes first, then the server's. A row matches when its local address is the
  // client and its remote address the server: 9C40 is 40000 and 1CA3 is 7331. Taking the ends the
  // wrong way round would find uid 0 in the last row.
  EXPECT_EQ(socket_owner_uid(v4, false, Endpoint(ip::make_address("127.0.0.1"), 40000), server), 1000u);
  // No row has port 40001. The answer is then empty and not 0, which would read as root.
  EXPECT_EQ(socket_owner_uid(v4, false, Endpoint(ip::make_address("127.0.0.1"), 40001), server), std::nullopt);
  const auto v6 = table({
      "0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1CA3 01 0:0 0:0 0 1001 0 4 1",
  });
  EXPECT_EQ(socket_owner_uid(v6, true, Endpoint(ip::make_address("::1"), 40000),
                             Endpoint(ip::make_address("::1"), 7331)),
            1001u);
}

}  // namespace
}  // namespace tessarin::engine::previews
