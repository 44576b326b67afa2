// The engine's own Antigravity server as an update target: which
// executables count as one, the apply (under a digest the test pins, as a
// build that pins the server's digest has it), and the removal of superseded versions that no process uses.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "engine/agent_updates/antigravity_probe.hpp"
#include "engine/agent_updates/antigravity_server_update.hpp"
#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "harness/acp/agents.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using api::HarnessUpdatePhase;

// Builds the engine's server layout in a temporary folder: one folder per version holding the
// program and a marker file with the archive's digest. A test lays out servers, registers an
// agent, opens the updates with the pinned definition, then either runs a check or plants its
// result with `available` and calls `apply`.
struct AntigravityServerUpdate : test_support::UpdatesFixture {
  // Declared before `servers`, which is built from it; members are initialised in declaration
  // order, so swapping the two would read a path that does not exist yet.
  std::filesystem::path adapters = dir.path() / "adapters";
  std::filesystem::path servers = adapters / "antigravity-acp";

  // Copies the fixture's variables into a map first, so the adapters folder replaces a value that
  // is already there and everything else stays as the fixture set it.
  env::Environment with_adapters() const {
    std::map<std::string, std::string> vars;
    for (auto& [name, value] : environment().entries()) vars[name] = value;
    vars["TESSARIN_ADAPTERS_DIR"] = adapters.string();
    return env::Environment::from(std::move(vars));
  }
  // A server folder of `version`, finished or not, whose program prints it.
  std::filesystem::path server(const std::string& version, bool finished = true) {
    const auto folder = servers / version;
    std::filesystem::create_directories(folder);
    const auto program = folder / "agy_acp_server.par";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(program) << "#!/bin/sh\necho 'agy_acp_server " << version << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The marker is what makes an install finished, and its text is the digest compared with the
    // pinned one. Tests that use `pinned_agent()` overwrite this default text with that agent's
    // digest.
    if (finished) std::ofstream(folder / ".tessarin-install-ok") << "digest";
    return program;
  }
  // The definition as a build that pins the server's digest has it (the
  // build here pins none).
  static harness::acp::AcpAgent pinned_agent() {
    auto agent = harness::acp::antigravity_agent();
    // No archive is hashed in these tests. The digest is just a text that has to equal the
    // marker's content.
    agent.pinned_server->sha512 = "sha512-pinned-by-the-test";
    return agent;
  }
  void open_with_adapters() {
    // `registry->kinds()` is evaluated at this call, so agents must be registered before it; one
    // added later would not be among the enabled kinds.
    updates = HarnessUpdates::open({.data_dir = dir.path() / "data",
                                    .registry = registry,
                                    .enabled = registry->kinds(),
                                    .executor = runtime.executor(),
                                    .env = with_adapters(),
                                    .clock = clock,
                                    .http = client,
                                    .antigravity = pinned_agent()});
  }
  // An Antigravity update to the pinned release, as a check leaves it.
  void available(const std::string& release) {
    // The state names the pinned version as latest whatever `release` is. Passing another version
    // therefore makes the stored release disagree with what the engine would install, which is the
    // mismatch the apply must notice.
    updates->write_state(HarnessKind::Antigravity, [](api::HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Available;
      s.installed_version = "1.1.1";
      s.latest_version = std::string(antigravity_pinned_version);
      s.can_apply = true;
    });
    updates->store_antigravity_release({.version = release, .archive = std::nullopt});
  }
  std::expected<std::string, std::string> apply() {
    // The apply runs as its own task on the fixture's executor, and `run` drives the join to the
    // end. The result is a text on success or the error message.
    auto task = rt::spawn(runtime.executor(), apply_harness_update(updates, HarnessKind::Antigravity));
    return run(task.join());
  }
};

// A server counts as the engine's own when its path resolves to the program in the pinned
// version's folder and that folder's marker holds the pinned digest. The cases break one of these
// at a time.
TEST_F(AntigravityServerUpdate, OnlyThePinnedServerTheEngineInstalledIsUpdatedByIt) {
  const auto env = with_adapters();
  // The definition as a build with a digest has it; the finished install's
  // marker holds that digest.
  auto agent = harness::acp::antigravity_agent();
  // Equal to the text `server()` writes into the marker, so the pinned folder starts as a valid
  // install.
  agent.pinned_server->sha512 = "digest";
  const auto pinned = server(std::string(antigravity_pinned_version));
  const auto older = server("1.1.1");
  const auto unfinished = server("1.2.0", false);
  const auto elsewhere = dir.path() / "elsewhere" / "agy_acp_server.par";
  std::filesystem::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "";

  struct Case {
    std::filesystem::path executable;
    bool engines;
  };
  // The second case reaches the pinned program through `1.1.1/..`, so paths have to be resolved
  // before they are compared. The `1.2.1` literals here and below stand for the pinned version's
  // folder and must move together with `antigravity_pinned_version`.
  for (const Case& c : {Case{pinned, true}, Case{servers / "1.1.1" / ".." / "1.2.1" / "agy_acp_server.par", true},
                        Case{older, false}, Case{unfinished, false}, Case{elsewhere, false},
                        Case{servers / "1.2.1" / "other", false}})
    EXPECT_EQ(is_engine_antigravity_server(c.executable, env, agent), c.engines) << c.executable;
  // The same executable was accepted in the loop above; only the marker's text changes, which
  // shows that the digest decides and not the marker's mere presence.
  std::ofstream(servers / "1.2.1" / ".tessarin-install-ok", std::ios::trunc) << "another digest";
  EXPECT_FALSE(is_engine_antigravity_server(pinned, env, agent)) << "an install of another archive";

  // This build's own definition: with no digest pinned, no server counts as
  // the engine's, and the plan is a manual update.
  if (harness::acp::antigravity_pinned_archive().sha512.empty()) {
    // Without the third argument the build's own definition is used instead of the test's copy.
    EXPECT_FALSE(is_engine_antigravity_server(pinned, env));
    EXPECT_TRUE(std::holds_alternative<plan::Manual>(plan_harness_update(HarnessKind::Antigravity, pinned, env)));
  }
}

// Two refusals in turn: first the stored release is not the pinned one, then the installed program
// reports a version lower than the one expected. After both the agent must no longer be held.
TEST_F(AntigravityServerUpdate, TheApplyInstallsOnlyTheReleaseThatWasChecked) {
  const auto pinned = *pinned_agent().pinned_server;
  // The pinned install is present (the installer finds it without a
  // download) but reports an older build.
  const auto program = server(pinned.version);
  // Truncating keeps the file's mode, so the replaced script stays executable.
  std::ofstream(program, std::ios::trunc) << "#!/bin/sh\necho 'agy_acp_server 1.1.1'\n";
  // The marker must equal the pinned digest, or the install would not be taken as present and a
  // download would be needed.
  std::ofstream(servers / pinned.version / ".tessarin-install-ok", std::ios::trunc) << pinned.sha512;
  agent(HarnessKind::Antigravity, program);
  open_with_adapters();

  // Stored release 1.2.0 against the pinned version: the apply must stop and ask for a new check
  // instead of installing something other than what was offered.
  available("1.2.0");
  EXPECT_EQ(apply(), std::unexpected(std::string("the Antigravity release changed; check for updates again")));
  EXPECT_EQ(state(HarnessKind::Antigravity).phase, HarnessUpdatePhase::Failed);
  // A hold left behind by a failed apply would keep the agent blocked, so its release is checked
  // on each error path.
  EXPECT_FALSE(registry->is_held(HarnessKind::Antigravity));

  // The first attempt left the phase at Failed, so the available state has to be planted again.
  available(pinned.version);
  // The install step succeeds because the files are there. The program is then run, prints 1.1.1,
  // and the comparison with the pinned version fails.
  EXPECT_EQ(apply(), std::unexpected("verification returned 1.1.1, older than expected " + pinned.version));
  EXPECT_FALSE(registry->is_held(HarnessKind::Antigravity));
}

TEST_F(AntigravityServerUpdate, AReleaseTheEngineCannotInstallIsTheEnginesOwnUpdateForItsServer) {
  const auto pinned = *pinned_agent().pinned_server;
  const auto engines = server(pinned.version);
  std::ofstream(servers / pinned.version / ".tessarin-install-ok", std::ios::trunc) << pinned.sha512;
  // Prints the same version as the engine's server but lies outside the adapters folder, so
  // location alone separates the first two rows.
  const auto configured = script("agy_acp_server.par", "echo 'agy_acp_server " + pinned.version + "'");
  // Plain concatenation, not fmt, so the braces here are single.
  const auto registry_entry = [](std::string_view version) {
    return std::string(R"({"id":"antigravity-acp","version":")") + std::string(version) +
           R"(","distribution":{"binary":{"linux-x86_64":{"cmd":"agy_acp_server.par",)"
           R"("archive":"https://downloads.example/agy-extensions/releases/linux/agy.zip"}}}})";
  };
  // In the first two rows release 9.9.9 is newer than both the installed and the pinned version,
  // so it is Available but cannot be applied, and the advice depends on whose server it is. In the
  // last row installed, pinned and released versions are equal: Current, with no manual text.
  const struct {
    std::string name;
    std::filesystem::path executable;
    std::string release;
    HarnessUpdatePhase phase;
    bool can_apply;
    std::optional<std::string> manual;
  } cases[] = {
      {"the engine's server, a release past the pinned one", engines, "9.9.9", HarnessUpdatePhase::Available, false,
       "Update Tessarin to install this release"},
      {"a configured server, the same release", configured, "9.9.9", HarnessUpdatePhase::Available, false,
       "Update the configured Antigravity ACP server"},
      {"the engine's server at the pinned release", engines, pinned.version, HarnessUpdatePhase::Current, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (updates) rt::block_on(runtime, updates->shutdown());
    registry = std::make_shared<harness::HarnessRegistry>();
    agent(HarnessKind::Antigravity, c.executable);
    feeds.set(std::string(antigravity_registry_path), test::FakeHttpServer::Reply(200, {}, registry_entry(c.release)));
    open_with_adapters();
    EXPECT_EQ(run(check_harness_updates(updates, HarnessKind::Antigravity)), std::nullopt);
    const auto s = state(HarnessKind::Antigravity);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.can_apply, c.can_apply);
    EXPECT_EQ(s.manual_command, c.manual);
  }
}

// Cleanup removes version folders other than the pinned one, skips one that a process still uses,
// and leaves names that are not versions alone. A skipped folder goes on a later call, once the
// process has ended.
TEST_F(AntigravityServerUpdate, SupersededVersionsGoUnlessAProcessUsesThem) {
  server("1.1.1");
  server("1.0.0");
  server(std::string(antigravity_pinned_version));
  std::filesystem::create_directories(servers / ".tmp-antigravity-acp-1.2.1-1");
  // A process still working in 1.0.0 keeps it.
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes into the folder before it executes, and the test's own working directory
  // stays as it is. The child's program is `/bin/sleep`, so its working directory is the only
  // thing tying it to 1.0.0.
  posix_spawn_file_actions_addchdir_np(&actions, (servers / "1.0.0").c_str());
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  // `posix_spawn` returns the error number itself, so zero is success and `errno` is not
  // consulted.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // With the pinned version kept and 1.0.0 in use, 1.1.1 is the one folder that may go.
  remove_superseded_antigravity_servers(with_adapters());
  EXPECT_FALSE(std::filesystem::exists(servers / "1.1.1"));
  EXPECT_TRUE(std::filesystem::exists(servers / "1.0.0")) << "in use";
  EXPECT_TRUE(std::filesystem::exists(servers / std::string(antigravity_pinned_version)));
  EXPECT_TRUE(std::filesystem::exists(servers / ".tmp-antigravity-acp-1.2.1-1")) << "not a version";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // Runs after `waitpid`, when the child is certainly gone; after `kill` alone it could still be
  // listed as a user of the folder.
  remove_superseded_antigravity_servers(with_adapters());
  EXPECT_FALSE(std::filesystem::exists(servers / "1.0.0"));
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
