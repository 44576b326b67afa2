// The pinned Antigravity server install as the ACP adapter asks for it: a
// build without the pinned digest refuses before any download, an unknown
// version is refused, and an installed server with the pinned digest is
// what resolution then finds.
#include <gmock/gmock.h>

#include <boost/asio/this_coro.hpp>

#include "harness/acp/pinned_server.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/fake_http_server.hpp"

#include <cstdio>
#include <fstream>

#include "base/runtime/task.hpp"

namespace tessarin::harness::acp {
namespace {

using ::testing::HasSubstr;

// Takes the pinned install down two routes: refusals settled before a connection is made, and
// downloads from a loopback server whose bytes are checked against a SHA-512 digest. Both tests
// point TESSARIN_ADAPTERS_DIR at a fresh temp folder and build the HTTP client inside the
// coroutine, on that coroutine's executor. The second test makes its own zip and digest, lets a
// wrong digest fail first, then overlaps two installs, counts the requests and looks the result up
// again.
TEST(AcpPinnedServer, RefusedWithoutAPinnedDigestOrAKnownVersion) {
  harness::testing::TempDir dir;
  auto env = env::Environment::from({{"TESSARIN_ADAPTERS_DIR", (dir / "adapters").string()}});
  auto pinned = antigravity_pinned_archive();
  EXPECT_EQ(pinned.name, "antigravity-acp");
  EXPECT_TRUE(pinned.url.ends_with("/agy-extensions/releases/linux/agy-acp-server-1.2.1-linux-x86_64.zip"));
  // Nothing listens here: a refusal must come before any connection.
  pinned.url = "http://127.0.0.1:9/agy.zip";
  // Emptied by hand so that the refusal is tested even in a build that carries a digest.
  pinned.sha512.clear();
  auto results = harness::testing::run([&]() -> rt::Awaitable<std::pair<std::string, std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    http::Client http(executor, http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
    auto unpinned = co_await install_pinned_archive(pinned, http, env);
    auto unknown = co_await install_pinned_server("0.0.1", http, env);
    // Each slot holds the error text or the word "installed", so an unexpected success fails the
    // text checks below with a readable value.
    co_return std::pair{unpinned ? std::string("installed") : unpinned.error().text(),
                        unknown ? std::string("installed") : unknown.error().text()};
  }());
  EXPECT_THAT(results.first, HasSubstr("has no pinned SHA-512 digest; refusing to install it"));
  EXPECT_EQ(results.second, "adapter install failed: no pinned Antigravity ACP server archive for version 0.0.1");
  EXPECT_FALSE(std::filesystem::exists(dir / "adapters/antigravity-acp"));
  // Depends on the build: with a digest compiled in, this check is skipped.
  if (antigravity_pinned_archive().sha512.empty()) {
    EXPECT_FALSE(installed_pinned_server(antigravity_agent(), env)) << "no digest: no installed server counts";
  }
}

// Runs a shell command and returns what it printed, trailing newline included. A pipe that does
// not open gives an empty string and the exit status is dropped, so a caller has to check the text
// itself.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(AcpPinnedServer, ConcurrentInstallsDownloadOnceAndAWrongDigestInstallsNothing) {
  harness::testing::TempDir dir;
  const auto zip = dir / "agy.zip";
  // The archive as the vendor ships it: the server file at the top.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() +
                         "' && printf '#!/bin/sh\\necho server\\n' > agy_acp_server.par && zip -q agy.zip agy_acp_server.par")
                            .c_str()),
            0);
  const auto digest = command_output("sha512sum '" + zip.string() + "' | cut -d' ' -f1");
  // 128 hex digits and the newline that cut prints make 129; the newline is taken off again below.
  ASSERT_EQ(digest.size(), 129u) << digest;
  std::ifstream in(zip, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  test::FakeHttpServer server;
  server.set("/agy.zip", test::FakeHttpServer::Reply(200, {{"Content-Type", "application/zip"}}, body));
  auto pinned = antigravity_pinned_archive();
  pinned.url = server.base() + "/agy.zip";
  pinned.sha512 = digest.substr(0, 128);
  auto env = env::Environment::from({{"TESSARIN_ADAPTERS_DIR", (dir / "adapters").string()}});

  auto wrong = pinned;
  // As long as a real digest and not empty, so the install passes the no-digest refusal and fails
  // on the comparison.
  wrong.sha512 = std::string(128, '0');
  auto paths = harness::testing::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    http::Client http(executor, http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
    auto refused = co_await install_pinned_archive(wrong, http, env);
    std::vector<std::string> out{refused ? std::string("installed") : refused.error().text()};
    // Both tasks are spawned before either is joined; awaiting the first install here would let
    // the second simply find it finished.
    auto first = rt::spawn(executor, install_pinned_archive(pinned, http, env));
    auto second = rt::spawn(executor, install_pinned_archive(pinned, http, env));
    for (auto* task : {&first, &second}) {
      auto joined = co_await task->join();
      // Two layers can fail: the join of the task, then the install's own result.
      out.push_back(joined && *joined ? (**joined).string() : std::string("failed"));
    }
    co_return out;
  }());
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_THAT(paths[0], HasSubstr("SHA-512 mismatch"));
  // The URL is now just /agy.zip, so the 1.2.1 in the path has to come from the pin and not from
  // the download address.
  const auto installed = (dir / "adapters/antigravity-acp/1.2.1/agy_acp_server.par").string();
  EXPECT_EQ(paths[1], installed);
  EXPECT_EQ(paths[2], installed);
  EXPECT_EQ(server.requests().size(), 2u) << "one download for the refused digest, one for both installs";
  auto agent = antigravity_agent();
  // The lookup must compare with the digest of the zip made here, so the agent gets this test's
  // pin in place of its own.
  agent.pinned_server = pinned;
  EXPECT_EQ(installed_pinned_server(agent, env), std::optional<std::filesystem::path>(installed));
}

}  // namespace
}  // namespace tessarin::harness::acp
