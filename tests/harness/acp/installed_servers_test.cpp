// Which installed Antigravity server runs when several versions sit in the
// adapters folder: only folders named by a pinned version whose marker holds
// that version's digest and that hold the server file count, and the newest
// of them wins.
#include <gmock/gmock.h>

#include <fstream>

#include "harness/acp/installed_servers.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::acp {
namespace {

const std::string current_digest(128, 'c');
const std::string previous_digest(128, 'b');

struct Install {
  std::string folder;
  std::string marker;  // empty: no marker file
  bool server_file = true;
};

void install(const std::filesystem::path& adapters, const Install& i) {
  const auto dir = adapters / "antigravity-acp" / i.folder;
  std::filesystem::create_directories(dir);
  if (!i.marker.empty()) std::ofstream(dir / ".tessarin-install-ok") << "\n " << i.marker << "\n";
  if (i.server_file) std::ofstream(dir / "agy_acp_server.par") << "#!/bin/sh\n";
}

AcpAgent pinned_agent() {
  auto agent = antigravity_agent();
  agent.pinned_server->sha512 = current_digest;
  agent.earlier_servers.at(0).sha512 = previous_digest;
  return agent;
}

TEST(AcpInstalledServers, TheNewestValidInstallationRuns) {
  struct Case {
    const char* name;
    std::vector<Install> installs;
    std::optional<std::string> runs;  // the version folder, or none
  };
  const Case cases[] = {
      {"both installed", {{"1.1.1", previous_digest}, {"1.2.1", current_digest}}, "1.2.1"},
      {"only the earlier", {{"1.1.1", previous_digest}}, "1.1.1"},
      {"current folder with the earlier digest", {{"1.1.1", previous_digest}, {"1.2.1", previous_digest}}, "1.1.1"},
      {"an unpinned version", {{"1.3.0", current_digest}, {"1.1.1", previous_digest}}, "1.1.1"},
      {"no server file", {{"1.2.1", current_digest, false}, {"1.1.1", previous_digest}}, "1.1.1"},
      {"no marker", {{"1.2.1", ""}}, std::nullopt},
      {"not a version", {{"latest", current_digest}}, std::nullopt},
      {"nothing installed", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    harness::testing::TempDir dir;
    const auto adapters = dir / "adapters";
    std::filesystem::create_directories(adapters);
    for (const auto& i : c.installs) install(adapters, i);
    auto env = env::Environment::from({{"TESSARIN_ADAPTERS_DIR", adapters.string()}, {"PATH", "/nonexistent"}});
    const auto agent = pinned_agent();
    executable::ExecutableCache versions(rt::system_clock(), env);
    auto found = installed_pinned_server(agent, env);
    if (!c.runs) {
      EXPECT_FALSE(found) << c.name;
      EXPECT_FALSE(resolve_command(agent, env, versions)) << c.name;
      continue;
    }
    const auto expected = adapters / "antigravity-acp" / *c.runs / "agy_acp_server.par";
    EXPECT_EQ(found, std::optional(expected)) << c.name;
    auto resolved = resolve_command(agent, env, versions);
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().text();
    EXPECT_EQ(*resolved, (AcpCommand{InstalledServerCommand{expected, {"--uid="}}})) << c.name;
    EXPECT_TRUE(is_installed_server_path(expected, agent, env)) << c.name;
    EXPECT_TRUE(is_installed_server_path(adapters.string() + "/antigravity-acp//" + *c.runs + "/agy_acp_server.par",
                                         agent, env))
        << c.name << ": the same components";
    EXPECT_FALSE(is_installed_server_path(adapters / "antigravity-acp/1.0.0/agy_acp_server.par", agent, env)) << c.name;
  }
}

TEST(AcpInstalledServers, ABuildWithoutDigestsCountsNoInstallation) {
  harness::testing::TempDir dir;
  const auto adapters = dir / "adapters";
  // An empty marker must not match an empty (unset) digest.
  install(adapters, {"1.2.1", ""});
  std::ofstream(adapters / "antigravity-acp/1.2.1/.tessarin-install-ok") << "  \n";
  auto env = env::Environment::from({{"TESSARIN_ADAPTERS_DIR", adapters.string()}});
  auto agent = antigravity_agent();
  agent.pinned_server->sha512.clear();
  agent.earlier_servers.at(0).sha512.clear();
  EXPECT_FALSE(installed_pinned_server(agent, env));
  EXPECT_TRUE(installed_servers(pinned_table(agent), env).empty());
}

TEST(AcpInstalledServers, VersionOrderAndPathPrefix) {
  auto at = [](const char* v, const char* p) { return InstalledServer{*SemVer::parse(v), p}; };
  EXPECT_EQ(newest_installed_server({at("1.1.1", "a"), at("1.2.1", "b"), at("1.2.1-rc.1", "c")})->path, "b");
  EXPECT_EQ(newest_installed_server({at("1.2.1", "a"), at("1.2.1", "b")})->path, "b") << "the later entry wins a tie";
  EXPECT_FALSE(newest_installed_server({}));
  EXPECT_EQ(server_path_prefix("/a/b"), "/a/b/");
  EXPECT_EQ(server_path_prefix("\\\\?\\C:\\srv"), "C:\\srv/");
}

}  // namespace
}  // namespace tessarin::harness::acp
