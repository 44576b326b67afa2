// The engine's self-update end to end: the built engine copied into a
// managed install under a temporary HOME (as R/{version}/tessarin) and
// started from `current`, a loopback release feed serving archives made
// with the real `tar`, and the window's WebSocket client. An applied update
// points `current` at the new release, the restart starts the new program
// and the old engine stops in order, and a release that is the engine
// itself comes back listening on the same port; a tampered or unverified
// archive is refused and never run; an engine started elsewhere refuses
// without asking the feed.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "engine_process.hpp"
#include "support/captured_run.hpp"
#include "support/eventually.hpp"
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
  std::uint16_t port = 0;  // fixed when set, else any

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
    if (port) env["TESSARIN_IPC_PORT"] = std::to_string(port);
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

// The release is the built engine itself, its version text made 0.5.0: the
// restart starts it from `current`, and it takes the lock and the same port
// as soon as the old engine has let go of them, while the window that
// applied the update is still connected.
TEST(SelfUpdateE2E, TheRestartedEngineComesBackOnItsPortAsTheNewVersion) {
  ManagedEngine m;
  m.port = testing::free_loopback_port();
  ASSERT_NE(m.port, 0);
  // Without its debug sections the sanitized engine packs and unpacks in
  // a fraction of the time; the program is the same.
  auto built = testing::engine_binary();
  const auto slim = m.home.dir.path() / "engine-slim";
  if (test::run_captured({"/usr/bin/objcopy", "--strip-debug", built.string(), slim.string()}, {}).exit_code == 0)
    built = slim;
  auto program = test::read_file(built);
  ASSERT_GT(test::rewrite_version_text(program, "0.4.0", "0.5.0"), 0u);
  m.publish_program(program);
  m.start_managed();
  const auto old_token = test::read_file(m.home.data / "ipc-token");
  m.client->send(5, "UpdateStatus", "null");
  ASSERT_FALSE(m.client->next_item(5).is_null());

  EXPECT_EQ(m.call("ApplyUpdate"), R"("0.5.0")");
  auto status = m.engine->wait_for(60s);
  ASSERT_TRUE(status) << "the old engine did not stop";
  EXPECT_EQ(*status, 0) << m.engine->err();

  // The replacement writes a fresh token at every attempt to listen; it
  // serves once one of them binds the port. Without the port it would try
  // for a minute and give up.
  std::string token;
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool serving = false;
  while (!serving && std::chrono::steady_clock::now() < until) {
    token = test::read_file(m.home.data / "ipc-token");
    serving = token != old_token && test::upgrade_answered(m.port, token, 500ms);
    if (!serving) std::this_thread::sleep_for(20ms);
  }
  const auto holder = test::read_file(m.home.data / "engine.lock");
  auto logs = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(m.home.data / "logs", ec))
      all += "== " + f.path().filename().string() + "\n" + test::read_file(f.path());
    return all;
  };
  ASSERT_TRUE(serving) << "nothing serves port " << m.port << "; lock held by " << holder << "\n" << logs();
  ASSERT_NE(holder, std::to_string(m.engine->pid()));
  const pid_t replacement = std::stoi(holder);

  std::uint64_t id = 1'000'000;
  auto client = test::connect_when_ready(m.port, m.home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  client->send(id, "UpdateStatus", "null");
  auto now = json::write(client->next_item(id++));
  EXPECT_TRUE(now.starts_with(R"({"currentVersion":"0.5.0")")) << now;
  EXPECT_EQ(test::run_captured({(m.root / "current" / "tessarin").string(), "--version"}, {}).out, "tessarin 0.5.0\n");
  EXPECT_FALSE(std::filesystem::exists(m.systemctl_log));

  // Not this test's child: stopped through the window's call.
  client->send(id++, "StopEngine", "null");
  const bool gone = test::eventually([&] { return ::kill(replacement, 0) != 0; }, 60s);
  if (!gone) ::kill(replacement, SIGKILL);
  EXPECT_TRUE(gone) << "the replacement did not stop";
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
