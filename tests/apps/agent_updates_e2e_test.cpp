// Agent updates end to end: the engine program in a fresh data folder and
// HOME, a scripted Claude Code (CLAUDE_CODE_EXECUTABLE) whose `update`
// bumps its version, a loopback npm registry and GitHub API, and the
// window's WebSocket client. The harness list, a check, an apply whose
// phases the watch shows up to "current", a dismissal, and a policy "off"
// that keeps its agent dormant across a restart; a Codex standalone
// installation that the engine moves to a release whose program is the
// pinned Codex itself, downloaded from a loopback release site.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine_process.hpp"
#include "support/captured_run.hpp"
#include "support/codex_release_archive.hpp"
#include "support/fake_http_server.hpp"
#include "support/required_program.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
using Reply = test::FakeHttpServer::Reply;

// Runs one engine at a time in a private home, with a loopback server that answers for both the
// npm registry and GitHub. The constructor prepares the scripted agent and the feeds, start()
// launches and connects, and stop() ends the engine but leaves the home, so a second start() finds
// what the first engine saved. Members are destroyed in reverse order: when a fatal assertion
// leaves a test early, the client and the engine go before the server and the folder they use.
struct AgentUpdatesEngine {
  testing::EngineHome home;
  test::FakeHttpServer feeds;
  // Built from `home`, so `home` has to stay declared above it.
  std::filesystem::path claude = home.dir.path() / "bin" / "claude";
  std::filesystem::path version_file = home.dir.path() / "claude-version";
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> client;
  // One counter for calls and watches, not reset by a restart, so a watch's stream id never equals
  // that of a later call.
  std::uint64_t id = 10;
  // Has to be filled before start(), which reads it once per launch.
  std::map<std::string, std::string> extra_env;

  AgentUpdatesEngine() {
    std::filesystem::create_directories(claude.parent_path());
    std::ofstream(version_file) << "2.0.14";
    // The script reads the version file on each run, so after `update` has rewritten it the same
    // program reports 2.1.0. The 0.3 s sleep gives the update a measurable length. Both temporary
    // streams close at the end of their statement, so the text is on disk before the engine runs
    // the script.
    std::ofstream(claude) << "#!/bin/sh\ncase \"$1\" in\n"
                             "  doctor) echo 'Auto-update channel: latest';;\n"
                             "  update) sleep 0.3; printf 2.1.0 > '" << version_file.string() << "';;\n"
                             "  *) echo \"$(cat '" << version_file.string() << "') (Claude Code)\";;\n"
                             "esac\n";
    ::chmod(claude.c_str(), 0755);
    // The path keeps the slash of the scoped package name encoded as %2f; the reply is registered
    // under that exact spelling.
    feeds.set("/@anthropic-ai%2fclaude-code/latest", Reply(200, {}, R"({"version":"2.1.0"})"));
    feeds.set("/repos/openai/codex/releases/latest", Reply(200, {}, R"({"tag_name":"rust-v0.46.0"})"));
  }
  // Returns void because the ASSERT macros need it; `client` is set only after the engine has
  // reported its port.
  void start() {
    auto env = home.env();
    env["CLAUDE_CODE_EXECUTABLE"] = claude.string();
    env["TESSARIN_AGENT_NPM_REGISTRY"] = feeds.base();
    env["TESSARIN_AGENT_GITHUB_API"] = feeds.base();
    // Applied last, so a test's value wins over a default of the same name.
    for (const auto& [name, value] : extra_env) env[name] = value;
    engine = std::make_unique<test::EngineProcess>(testing::engine_binary(), std::vector<std::string>{}, env,
                                                   home.dir.path() / "stdout.txt", home.dir.path() / "stderr.txt");
    ASSERT_TRUE(engine->started());
    auto port = engine->wait_for_port();
    ASSERT_TRUE(port) << engine->out() << engine->err();
    client = test::connect_when_ready(*port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  }
  // Neither the reply nor the exit within 10 s is checked here; a test that cares about the stop
  // has to look at it itself.
  void stop() {
    (void)client->call(id++, "StopEngine", "{}");
    (void)engine->wait_for(10s);
    client.reset();
    engine.reset();
  }
  // For calls that should succeed. A reply that is not JSON, such as `err: ...`, records a failure
  // and comes back as a JSON string, so the test goes on and its later checks show the text. A
  // test that expects an error uses client->call directly.
  json::Value call(std::string_view method, std::string_view params) {
    auto text = client->call(id++, method, params, 60s);
    auto value = json::parse(text);
    EXPECT_TRUE(value) << method << ": " << text;
    return value ? *value : json::Value(text);
  }
  // The state of `kind` in a list of states.
  static json::Value of(const json::Value& list, std::string_view kind) {
    // Null stands both for a reply that is no list and for a kind that is not in it; text() then
    // reads "absent".
    if (!list.is_array()) return json::Value(nullptr);
    for (const auto& s : list.as_array())
      if (s.find("harness")->as_string() == kind) return s;
    return json::Value(nullptr);
  }
  // The watch's lists until `kind` reads "current" (that list; null when
  // the stream ended first), with each phase change of `kind` on the way.
  json::Value until_current(std::uint64_t watch_id, std::string_view kind, std::vector<std::string>& phases) {
    return client->item_where(watch_id, [&](const json::Value& list) {
      auto phase = text(of(list, kind), "phase");
      // Successive lists with the same phase count once: available, available, installing is kept
      // as available, installing. A phase that returns later is added again.
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
      return phase == R"("current")";
    });
  }
  // The field as JSON text, so a string keeps its quotes and a boolean is bare. A missing field
  // gives absent without quotes, which no JSON string can equal.
  static std::string text(const json::Value& state, std::string_view key) {
    const auto* v = state.is_object() ? state.find(key) : nullptr;
    return v ? json::write(*v) : "absent";
  }
};

TEST(AgentUpdatesE2E, ListCheckApplyDismissAndAPolicyThatSurvivesARestart) {
  AgentUpdatesEngine e;
  e.start();
  auto harnesses = e.call("ListHarnesses", "{}");
  ASSERT_TRUE(harnesses.is_array());
  // Becomes true only when the agent is both in the list and reported as installed.
  bool listed = false;
  for (const auto& h : harnesses.as_array()) {
    const auto id = h.find("id")->as_string();
    if (id == "claude-code") listed = h.find("installed")->as_bool();
    // No vendor script address is set and these have no npm plan.
    if (id == "claude-code" || id == "cursor" || id == "devin" || id == "hermes" || id == "antigravity")
      EXPECT_FALSE(h.find("canInstall")->as_bool()) << id;
  }
  EXPECT_TRUE(listed) << json::write(harnesses);

  auto checked = e.call("CheckHarnessUpdates", R"({"harness":"claude-code"})");
  auto claude = AgentUpdatesEngine::of(checked, "claude-code");
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "phase"), R"("available")") << json::write(claude);
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "installedVersion"), R"("2.0.14")");
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "latestVersion"), R"("2.1.0")");
  EXPECT_EQ(AgentUpdatesEngine::text(claude, "channel"), R"("latest")");

  EXPECT_EQ(e.client->call(e.id++, "ApplyHarnessUpdate", "{}"), R"(err: "bad params: harness is required")");
  // The watch opens before the apply and its first item is taken, so the stream covers the whole
  // update. The later items are read only after the apply has replied.
  const auto watch_id = e.id++;
  e.client->send(watch_id, "WatchHarnessUpdates", "{}");
  auto first = e.client->next_item(watch_id);
  EXPECT_EQ(AgentUpdatesEngine::text(AgentUpdatesEngine::of(first, "claude-code"), "phase"), R"("available")");

  auto applied = e.call("ApplyHarnessUpdate", R"({"harness":"claude-code"})");
  EXPECT_EQ(json::write(applied), R"({"ok":true,"version":"2.1.0"})");
  std::vector<std::string> phases;
  auto current = e.until_current(watch_id, "claude-code", phases);
  ASSERT_FALSE(current.is_null()) << ::testing::PrintToString(phases);
  EXPECT_EQ(AgentUpdatesEngine::text(AgentUpdatesEngine::of(current, "claude-code"), "installedVersion"), R"("2.1.0")");
  // Only presence is checked; the order and any further phases are left open.
  for (std::string_view must : {R"("waiting-for-idle")", R"("installing")", R"("updated")"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), must), phases.end()) << must << " " << ::testing::PrintToString(phases);

  // Dismisses the very version the feed offers, so the saved file can be checked for the dismissal
  // as well as the policy.
  auto dismissed = e.call("DismissHarnessUpdate", R"({"harness":"codex","version":"0.46.0"})");
  EXPECT_EQ(AgentUpdatesEngine::text(dismissed, "harness"), R"("codex")");
  auto off = e.call("SetHarnessUpdatePolicy", R"({"harness":"codex","policy":"off"})");
  EXPECT_EQ(AgentUpdatesEngine::text(off, "phase"), R"("dormant")");
  EXPECT_EQ(AgentUpdatesEngine::text(off, "policy"), R"("off")");
  e.stop();

  e.start();
  // Without a harness the check covers the whole list, and Codex must stay dormant although the
  // feed still offers a release.
  auto after = e.call("CheckHarnessUpdates", "{}");
  auto codex = AgentUpdatesEngine::of(after, "codex");
  EXPECT_EQ(AgentUpdatesEngine::text(codex, "phase"), R"("dormant")") << json::write(after);
  EXPECT_EQ(AgentUpdatesEngine::text(codex, "policy"), R"("off")");
  std::ifstream prefs(e.home.data / "harness-update-prefs.json");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string saved((std::istreambuf_iterator<char>(prefs)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find(R"("codex": "off")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("codex": "0.46.0")"), std::string::npos) << saved;
  e.stop();
}

// The pinned Codex package's native program, unpacked into `into`, and its
// version; none when scripts/setup packed nothing.
std::optional<std::pair<std::filesystem::path, std::string>> pinned_codex_program(const std::filesystem::path& into) {
  // With the error code, a missing folder gives an empty loop and so no program, instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(NPM_PACKS_DIR, ec)) {
    const auto name = entry.path().filename().string();
    const auto platform = name.find("-linux-");
    // Takes only the platform tarballs. For openai-codex-0.46.0-linux-x64.tgz the prefix is 13
    // characters and "-linux-" starts at 19, so the version is the 6 characters from 13: 0.46.0.
    if (!name.starts_with("openai-codex-") || platform == std::string::npos) continue;
    std::filesystem::create_directories(into);
    // The wildcard stands for the target folder, whose name is not known yet. PATH is given
    // because tar starts gzip by name.
    auto untar = test::run_captured({"/usr/bin/tar", "-xzf", entry.path().string(), "-C", into.string(), "--wildcards",
                                     "package/vendor/*/bin/codex"},
                                    {{"PATH", "/usr/bin:/bin"}});
    if (untar.exit_code != 0) return std::nullopt;
    for (const auto& target : std::filesystem::directory_iterator(into / "package" / "vendor"))
      return std::make_pair(target.path() / "bin" / "codex", name.substr(13, platform - 13));
  }
  return std::nullopt;
}

TEST(AgentUpdatesE2E, CodexStandaloneMovesToTheDownloadedRelease) {
  AgentUpdatesEngine e;
  const auto work = e.home.dir.path() / "work";
  // 2 << 30 is 2147483648, one more than a 32-bit int holds, hence the wider type before the
  // shift.
  if (std::filesystem::space(e.home.dir.path()).available < (std::uintmax_t{2} << 30))
    GTEST_SKIP() << "less than 2 GiB free for the Codex release";
  const auto pinned = pinned_codex_program(work / "pack");
  // Has to come before `pinned` is dereferenced, which needs a value.
  NEED_INSTALLED(test::missing_if(!pinned, std::string("no packed Codex tarballs in ") + NPM_PACKS_DIR +
                                                  " (scripts/setup packs them)"));
  const auto& [program, version] = *pinned;
  // The program is at vendor/<target>/bin/codex, so two folders up is the one named after the
  // target.
  const auto target = program.parent_path().parent_path().filename().string();

  // Installed: an older release that only answers its version.
  const auto root = e.home.home / ".codex-standalone";
  const auto old_release = root / "releases" / ("0.1.0-" + target);
  test::lay_codex_release(old_release, "0.1.0", test::codex_manifest("0.1.0", target));
  // The engine is given the path through `current`, so moving this link changes the release
  // without changing the path.
  std::filesystem::create_directory_symlink(old_release, root / "current");
  // Offered: the pinned program as the release's package, digest and size.
  const auto tree = work / "tree";
  test::lay_codex_release(tree, version, test::codex_manifest(version, target), program);
  // Each stage is deleted once the next one holds its content, to limit the disk space used at one
  // time. From here `program` names a file that is gone; only `version` and `target` are still of
  // use.
  std::filesystem::remove_all(work / "pack");
  const auto package = test::pack_codex_release(tree, work / "package.tar.gz");
  std::filesystem::remove_all(tree);
  const auto asset = "codex-package-" + target + ".tar.gz";
  // The same string forms the address in the release JSON, the path served and the path counted at
  // the end, so the three cannot drift apart.
  const auto download = "/openai/codex/releases/download/rust-v" + version + "/" + asset;
  e.feeds.set("/repos/openai/codex/releases/latest", Reply(200, {}, R"({"tag_name":"rust-v)" + version + R"("})"));
  e.feeds.set("/repos/openai/codex/releases/tags/rust-v" + version,
              Reply(200, {}, test::codex_release_json(asset, e.feeds.base() + download, "sha256:" + package.sha256,
                                                      package.bytes.size())));
  e.feeds.set(download, Reply(200, {}, package.bytes));
  e.extra_env = {{"CODEX_EXECUTABLE", (root / "current" / "bin" / "codex").string()},
                 {"TESSARIN_AGENT_GITHUB_WEB", e.feeds.base()}};
  e.start();

  auto checked = AgentUpdatesEngine::of(e.call("CheckHarnessUpdates", R"({"harness":"codex"})"), "codex");
  EXPECT_EQ(AgentUpdatesEngine::text(checked, "phase"), R"("available")") << json::write(checked);
  EXPECT_EQ(AgentUpdatesEngine::text(checked, "installedVersion"), R"("0.1.0")");
  EXPECT_EQ(AgentUpdatesEngine::text(checked, "canApply"), "true");
  EXPECT_EQ(AgentUpdatesEngine::text(checked, "manualCommand"), "absent");

  // The first item shows the state before the apply and is dropped, so `phases` starts with what
  // follows it.
  const auto watch_id = e.id++;
  e.client->send(watch_id, "WatchHarnessUpdates", "{}");
  (void)e.client->next_item(watch_id);
  auto applied = e.call("ApplyHarnessUpdate", R"({"harness":"codex"})");
  EXPECT_EQ(json::write(applied), R"({"ok":true,"version":")" + version + R"("})");
  std::vector<std::string> phases;
  auto current = e.until_current(watch_id, "codex", phases);
  ASSERT_FALSE(current.is_null()) << ::testing::PrintToString(phases);
  // Hundreds of megabytes arrive in many chunks, each one shown.
  for (std::string_view must : {R"("downloading")", R"("updated")"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), must), phases.end()) << must << " " << ::testing::PrintToString(phases);

  // `current` is the new release, its program the pinned Codex.
  EXPECT_EQ(std::filesystem::canonical(root / "current"), std::filesystem::canonical(root / "releases" / (version + "-" + target)));
  // Running the program through the link shows that the download was unpacked whole and is
  // executable, which the link's target alone would not.
  auto ran = test::run_captured({(root / "current" / "bin" / "codex").string(), "--version"}, {{"HOME", e.home.home.string()}});
  EXPECT_NE(ran.out.find(version), std::string::npos) << ran.out;
  EXPECT_EQ(e.feeds.count(download), 1u);
  // Looks for leftover working entries directly under the root, not inside the releases.
  for (const auto& entry : std::filesystem::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tessarin-codex-")) << entry.path();
  e.stop();
}

}  // namespace
}  // namespace tessarin::apps
