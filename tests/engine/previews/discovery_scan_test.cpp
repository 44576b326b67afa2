// The scan over a /proc laid out in a temporary folder: which listening
// sockets become candidates, with which root, ownership and order.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/previews/dev_server_kind.hpp"
#include "engine/previews/discovery_scan.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

namespace ip = boost::asio::ip;

// Creates the parent folders first and replaces an existing file, so a second scan can write the
// tables again.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string tcp_line(int sl, std::string_view local, int inode, std::string_view state = "0A") {
  return "   " + std::to_string(sl) + ": " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) + " 1 0000000000000000\n";
}

// Builds the parts of /proc the scan reads. Table rows and processes are tied together by inode: a
// row names it, and a process owns it through a link in its fd folder.
struct FakeProc {
  test::TempDir dir;
  std::filesystem::path proc = dir.path() / "proc";
  // The folder is made canonical because the scan reports canonical roots, and a temporary path
  // that goes through a symlink would not compare equal.
  std::filesystem::path projects = std::filesystem::canonical(dir.path()) / "home";
  std::string tcp = "  sl  local_address rem_address   st ...\n";
  std::string tcp6 = "  sl  local_address rem_address   st ...\n";

  // Call this once per pid, since creating the same symlinks again would throw.
  void process(std::uint32_t pid, std::uint32_t ppid, const std::filesystem::path& cwd, std::vector<std::string> args,
               std::vector<int> socket_inodes, std::uint64_t start_ticks = 500) {
    const auto base = proc / std::to_string(pid);
    // The name contains a closing bracket and spaces, so a parser must look for the last bracket
    // before it counts fields. The start time lands in field 22, as on Linux.
    write(base / "stat", std::to_string(pid) + " (srv) x) S " + std::to_string(ppid) +
                             " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start_ticks) + " 0 0\n");
    std::string cmdline;
    // Each argument ends in a NUL. The explicit one-character string is needed because appending
    // "\0" as a C string would add nothing.
    for (const auto& a : args) cmdline += a + std::string(1, '\0');
    write(base / "cmdline", cmdline);
    // The folder must exist so that the cwd link resolves to a real path.
    std::filesystem::create_directories(cwd);
    std::filesystem::create_directory_symlink(cwd, base / "cwd");
    std::filesystem::create_directories(base / "fd");
    int fd = 3;
    // A descriptor that is not a socket, which the scan has to pass over.
    std::filesystem::create_symlink("/dev/null", base / "fd" / "0");
    for (int inode : socket_inodes)
      std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", base / "fd" / std::to_string(fd++));
  }

  std::vector<PreviewCandidate> scan(std::vector<std::string> roots, std::uint32_t engine_pid = 1) {
    // The tables are written at scan time, so rows may be added before or after the processes.
    write(proc / "net/tcp", tcp);
    write(proc / "net/tcp6", tcp6);
    // The last pair turns start ticks into a time: with 900 ticks, 1'000 s plus 900 / 100 = 9 s
    // gives 1'009'000 ms.
    ScanSource source{proc, engine_pid, geteuid(), {1'000, 100}};
    return scan_listening_ports([roots] { return roots; }, source);
  }
};

TEST(DiscoveryScan, OffersLoopbackServersInProjectFoldersInAddressOrder) {
  FakeProc fake;
  const auto app = fake.projects / "proj/web/app";
  fake.tcp += tcp_line(0, "00000000:1435", 11);  // 0.0.0.0:5173
  fake.tcp += tcp_line(1, "0200007F:1F90", 12);  // 127.0.0.2:8080
  fake.tcp += tcp_line(2, "0501A8C0:0BB8", 13);  // 192.168.1.5:3000 only
  fake.tcp += tcp_line(3, "00000000:0BB8", 14);  // 0.0.0.0:3000
  fake.tcp6 += tcp_line(0, "00000000000000000000000000000000:0BB8", 15);  // [::]:3000
  fake.tcp6 += tcp_line(1, "0000000000000000FFFF00000100007F:0BB9", 16);  // ::ffff:127.0.0.1
  fake.process(200, 1, app, {"node", "node_modules/vite/bin/vite.js"}, {11, 11});  // one socket, two fds
  fake.process(201, 1, app, {"python3", "-m", "http.server"}, {12, 13});
  // Sockets 14 and 15 share port 3000 in the two address families and count separately. Socket 16,
  // the IPv4-mapped address, yields nothing.
  fake.process(202, 1, fake.projects / "proj", {"node", "server.js"}, {14, 15, 16}, 900);
  auto found = fake.scan({(fake.projects / "proj").string(), (fake.projects / "proj/web").string()});

  // Six rows give four candidates, ordered by address and then port, with IPv4 before IPv6.
  // Wildcard addresses are reported as the loopback address of their family.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].process.addr, Endpoint(ip::make_address("127.0.0.1"), 3000));
  EXPECT_EQ(found[0].process.pid, 202u);
  EXPECT_EQ(found[0].root, fake.projects / "proj");
  EXPECT_EQ(found[0].process.started_at_ms, 1'000'000u + 9'000u);
  EXPECT_EQ(found[1].process.addr, Endpoint(ip::make_address("127.0.0.1"), 5173));
  EXPECT_EQ(found[1].process.pid, 200u);
  EXPECT_EQ(found[1].root, fake.projects / "proj/web");  // the deepest root
  EXPECT_EQ(found[1].process.args, (std::vector<std::string>{"node", "node_modules/vite/bin/vite.js"}));
  EXPECT_EQ(found[2].process.addr, Endpoint(ip::make_address("127.0.0.2"), 8080));
  EXPECT_EQ(found[3].process.addr, Endpoint(ip::make_address("::1"), 3000));
  EXPECT_EQ(found[3].process.pid, 202u);
}

TEST(DiscoveryScan, SkipsSignInToolsTheProxyPortTheEngineAndOtherFolders) {
  FakeProc fake;
  const auto project = fake.projects / "project";
  fake.tcp += tcp_line(0, "0100007F:1CA3", 21);  // 7331
  fake.tcp += tcp_line(1, "0100007F:0BB8", 22);
  fake.tcp += tcp_line(2, "0100007F:0BB9", 23);
  fake.tcp += tcp_line(3, "0100007F:0BBA", 24);
  fake.tcp += tcp_line(4, "0100007F:0BBB", 25);
  fake.tcp += tcp_line(5, "0100007F:0BBC", 26);
  fake.process(300, 1, project, {"node", "proxy.js"}, {21});
  fake.process(301, 1, project, {"tool", "auth", "login"}, {22});
  // The sign-in words stand after the double dash, so they are arguments for the script and this
  // server is kept.
  fake.process(302, 1, project, {"npm", "run", "dev", "--", "--auth", "login"}, {23});
  // Capitalised, so it does not match the word login and the server is kept.
  fake.process(303, 1, project, {"tool", "Login"}, {24});
  fake.process(50, 1, project, {"tessarin-engine"}, {25});          // the engine itself
  fake.process(304, 1, fake.projects / "pro", {"node", "x.js"}, {26});  // /home/pro: no root
  // The second root does not exist; it is ignored and the first one still works.
  auto found = fake.scan({project.string(), (fake.projects / "gone").string()}, 50);
  std::vector<std::uint32_t> pids;
  for (const auto& c : found) pids.push_back(c.process.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{302, 303}));
  // Without roots no folder qualifies, even though the sockets are still listed.
  EXPECT_TRUE(fake.scan({}).empty());
}

TEST(DiscoveryScan, MarksServersBelowTheEngineAsOwned) {
  FakeProc fake;
  const auto project = fake.projects / "p";
  fake.tcp += tcp_line(0, "0100007F:0BB8", 31);
  fake.tcp += tcp_line(1, "0100007F:0BB9", 32);
  fake.process(10, 1, project, {"tessarin-engine"}, {});
  fake.process(11, 10, project, {"sh", "-c", "npm run dev"}, {});
  // The engine is the grandparent, through the shell 11, so ownership needs the walk up the
  // parents and not just ppid.
  fake.process(12, 11, project, {"node", "dev.js"}, {31});
  // Same folder but started outside the engine: it is still offered, only not marked as owned.
  fake.process(13, 1, project, {"node", "other.js"}, {32});
  auto found = fake.scan({project.string()}, 10);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].process.owned);
  EXPECT_EQ(found[0].process.ppid, 11u);
  EXPECT_FALSE(found[1].process.owned);
}

TEST(RootsAndOwnership, RootsAreCanonicalDeepestFirstAndMatchByComponents) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "proj/web");
  std::filesystem::create_directory_symlink(dir.path() / "proj", dir.path() / "link");
  // Four inputs give two roots: the link and proj resolve to the same folder and are merged, and
  // the missing one is dropped.
  auto roots = prepare_roots({(dir.path() / "link").string(), (dir.path() / "proj/web").string(),
                              (dir.path() / "proj").string(), (dir.path() / "missing").string()});
  const auto canonical = std::filesystem::canonical(dir.path());
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], canonical / "proj/web");
  EXPECT_EQ(roots[1], canonical / "proj");
  // Both roots contain this path. The deeper one comes first in the list and is the one returned,
  // as a pointer into the caller's vector.
  EXPECT_EQ(containing_root(roots, canonical / "proj/web/app"), &roots[0]);
  // The text starts with that of proj, but project is a different path component, so it is
  // outside.
  EXPECT_EQ(containing_root(roots, canonical / "project"), nullptr);
  EXPECT_EQ(containing_root(roots, canonical / "proj"), &roots[1]);
}

TEST(RootsAndOwnership, TheParentWalkStopsAfter128ComparisonsAndAtLoops) {
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  // A chain 1000 -> 999 -> ... -> 800, the engine being 1000 - k.
  for (std::uint32_t p = 1000; p > 800; --p) parents[p] = p - 1;
  EXPECT_TRUE(descends_from(1000, 1000, parents));
  // The pid itself is the first comparison, so an ancestor 127 steps up is the 128th and last one
  // made.
  EXPECT_TRUE(descends_from(1000, 1000 - 127, parents));
  EXPECT_FALSE(descends_from(1000, 1000 - 128, parents));
  // A loop that never reaches the engine or 0.
  std::unordered_map<std::uint32_t, std::uint32_t> loop = {{5, 6}, {6, 7}, {7, 5}};
  EXPECT_FALSE(descends_from(5, 1, loop));
  // A process that is its own parent is the shortest loop.
  EXPECT_FALSE(descends_from(5, 1, {{5, 5}}));
}

TEST(SignInWords, ExactWordsAfterTheProgramUntilADoubleDash) {
  struct Case {
    std::vector<std::string> args;
    bool sign_in;
  };
  // The program name is skipped, so a tool called login is not caught. Words must match whole and
  // in lower case, which lets --auth through, and a command line with no arguments is handled.
  const std::vector<Case> cases = {
      {{"tool", "auth", "login"}, true},   {{"gh", "oauth2"}, true},          {{"x", "sign-in"}, true},
      {{"x", "authenticate"}, true},       {{"x", "sso"}, true},              {{"x", "signin"}, true},
      {{"x", "oauth"}, true},              {{"login", "serve"}, false},       {{"x", "Login"}, false},
      {{"npm", "run", "dev", "--", "login"}, false}, {{"x", "--auth"}, false}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_sign_in_tool(c.args), c.sign_in) << ::testing::PrintToString(c.args);
}

TEST(DevServerKinds, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string label;
    int score;
  };
  // A known tool outranks the runtime that starts it, so node running vite.js scores 100 and not
  // 50. Tool names match in any case, but the runtime does not: NODE falls to the general 40. A
  // folder before the runtime's name, as with bun, makes no difference.
  const std::vector<Case> cases = {
      {{"vite", "--port", "5173"}, "Vite", 100},
      {{"VITE", "--port", "5173"}, "Vite", 100},
      {{"node", "/x/node_modules/vite/bin/vite.js"}, "Vite", 100},
      {{"node", "/x/node_modules/.bin/next", "dev"}, "Next.js", 100},
      {{"node", "astro-server.mjs"}, "Astro", 100},
      {{"node", "/a/miniflare/dist/cli.js"}, "Miniflare", 80},
      {{"node", "server.js"}, "Node HTTP server", 50},
      {{"/usr/local/bin/bun", "run", "serve.ts"}, "Node HTTP server", 50},
      {{"deno", "run", "main.ts"}, "Node HTTP server", 50},
      {{"/usr/bin/NODE", "server.js"}, "HTTP server", 40},
      {{"python3", "-m", "http.server"}, "HTTP server", 40},
      {{}, "HTTP server", 40},
  };
  for (const auto& c : cases) {
    auto kind = dev_server_kind(c.args);
    EXPECT_EQ(kind.label, c.label) << ::testing::PrintToString(c.args);
    EXPECT_EQ(kind.score, c.score) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tessarin::engine::previews
