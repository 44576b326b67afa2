// The engine's self-update end to end: the built engine copied into a
// managed install under a temporary HOME (as R/{version}/tessarin) and
// started from `current`, a
// loopback release feed serving archives made with the real `tar`, and the
// window's WebSocket client. An applied update points `current` at the new
// release, the restart starts the new program and the old engine stops in
// order; a tampered or unverified archive is refused and never run; an
// engine started elsewhere refuses without asking the feed.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/release_archive.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

const std::string archive_name = "tessarin-0.5.0-linux-x86_64.tar.gz";

struct ManagedEngine {
  testing::EngineHome home;
  std::filesystem::path root = home.home / ".tessarin" / "app";
  std::filesystem::path marker = home.dir.path() / "starts";
  std::filesystem::path systemctl_log = home.dir.path() / "systemctl.log";
  FakeHttpServer feed;
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> client;
  std::uint64_t next_id = 10;

  ManagedEngine() {
    std::filesystem::create_directories(root / "0.4.0");
    std::filesystem::copy_file(testing::engine_binary(), root / "0.4.0" / "tessarin");
    std::filesystem::create_directory_symlink(root / "0.4.0", root / "current");
    // A systemctl that only records that it ran.
    const auto bin = home.dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream out(bin / "systemctl");
      out << "#!/bin/sh\necho \"$@\" >> '" << systemctl_log.string() << "'\n";
    }
    ::chmod((bin / "systemctl").c_str(), 0755);
    path = bin.string() + ":/usr/bin:/bin";
  }
  std::string path;

  test::ReleaseArchive publish(bool with_digest, bool tamper = false) {
    return publish_program(test::release_program("tessarin 0.5.0", marker), with_digest, tamper);
  }
  test::ReleaseArchive publish_program(const std::string& program, bool with_digest = true, bool tamper = false) {
    auto a = test::make_release_archive(home.dir.path(), "0.5.0", program);
    std::string digest = tamper ? std::string(64, 'f') : a.sha256;
    feed.set("/releases/manifest.json",
             Reply{200, {},
                   with_digest ? R"({"version":"0.5.0","files":{")" + archive_name + R"(":{"sha256":")" + digest + R"("}}})"
                               : R"({"version":"0.5.0"})"});
    feed.set("/releases/latest.txt", Reply{200, {}, "0.5.0\n"});
    feed.set("/releases/" + archive_name, Reply{200, {}, a.bytes});
    return a;
  }
  void start(const std::filesystem::path& program) {
    auto env = home.env();
    env["TESSARIN_EDGE_URL"] = feed.base();
    env["PATH"] = path;
    engine = std::make_unique<test::EngineProcess>(program, std::vector<std::string>{}, env,
                                                   home.dir.path() / "stdout.txt", home.dir.path() / "stderr.txt");
    ASSERT_TRUE(engine->started());
    auto port = engine->wait_for_port();
    ASSERT_TRUE(port) << engine->out() << engine->err();
    std::uint64_t id = 1'000'000;
    client = test::connect_when_ready(*port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
    ASSERT_TRUE(client) << engine->out() << engine->err();
  }
  void start_managed() { start(root / "current" / "tessarin"); }
  std::string call(std::string_view method) { return client->call(next_id++, method, "null", 60s); }
  std::string starts() const { return std::filesystem::exists(marker) ? test::read_file(marker) : std::string(); }
};

TEST(SelfUpdateE2E, ApplyUpdateActivatesTheReleaseAndRestartsIntoIt) {
  ManagedEngine m;
  m.publish(true);
  m.start_managed();

  m.client->send(5, "UpdateStatus", "null");
  auto first = json::write(m.client->next_item(5));
  // The start-up check may or may not have answered before the watch began.
  if (first.find("latestVersion") == std::string::npos)
    EXPECT_EQ(first, R"({"currentVersion":"0.4.0","updateAvailable":false})");
  else
    EXPECT_TRUE(first.starts_with(R"({"currentVersion":"0.4.0","latestVersion":"0.5.0","updateAvailable":true,)"))
        << first;

  EXPECT_EQ(m.call("ApplyUpdate"), R"("0.5.0")");
  EXPECT_EQ(std::filesystem::read_symlink(m.root / "current"), m.root / "0.5.0");
  EXPECT_TRUE(std::filesystem::exists(m.root / "0.4.0" / "tessarin")) << "the old release stays";

  // The restart hook starts current/ (the new program) and then stops this
  // engine through its ordinary shutdown.
  auto status = m.engine->wait_for(60s);
  ASSERT_TRUE(status) << "the old engine did not stop";
  EXPECT_EQ(*status, 0) << m.engine->err();
  for (int i = 0; i < 2000 && m.starts().find("start") == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m.starts(), "version\nstart\n") << "checked once when staged, then started by the restart";
  EXPECT_NE(m.engine->out().find("background engine stop requested"), std::string::npos) << m.engine->out();
  EXPECT_FALSE(std::filesystem::exists(m.systemctl_log)) << "with the restart hook no systemctl runs";
}

TEST(SelfUpdateE2E, UnverifiedArchivesAreRefusedAndNeverRun) {
  struct Case {
    bool with_digest;
    bool tamper;
    std::string error_start;
  };
  const Case cases[] = {
      {true, true, "checksum mismatch for " + archive_name + ": expected " + std::string(64, 'f')},
      {false, false, "release 0.5.0 has no sha256 for " + archive_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    ManagedEngine m;
    m.publish(c.with_digest, c.tamper);
    m.start_managed();
    auto answer = m.call("ApplyUpdate");
    EXPECT_NE(answer.find(c.error_start), std::string::npos) << answer;
    EXPECT_FALSE(std::filesystem::exists(m.root / "0.5.0"));
    EXPECT_EQ(std::filesystem::read_symlink(m.root / "current"), m.root / "0.4.0");
    EXPECT_EQ(m.starts(), "") << "nothing of the refused release ran";
    m.client->send(m.next_id++, "StopEngine", "null");
    EXPECT_TRUE(m.engine->wait_for(60s));
  }
}

TEST(SelfUpdateE2E, AnEngineStartedElsewhereIsNotUpdateManaged) {
  ManagedEngine m;
  m.publish(true);
  m.start(testing::engine_binary());
  auto answer = m.call("ApplyUpdate");
  EXPECT_NE(answer.find("this install is not update-managed — the desktop app updates from its UI; source builds "
                        "update via git"),
            std::string::npos)
      << answer;
  // Marking the engine restartable wakes the update task, whose first check
  // may read the manifest once; the refused apply reads nothing.
  EXPECT_LE(m.feed.count("/releases/manifest.json"), 1u);
  EXPECT_EQ(m.feed.count("/releases/latest.txt"), 0u);
  EXPECT_EQ(m.feed.count("/releases/tessarin-"), 0u) << "refused without a download";
  m.client->send(m.next_id++, "StopEngine", "null");
  EXPECT_TRUE(m.engine->wait_for(60s));
}

}  // namespace
}  // namespace tessarin::apps
