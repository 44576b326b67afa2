// Availability of the Cursor, ACP and OpenCode agents: which settings,
// variables and files make each of them usable, in which order.
#include "harness/discovery/availability.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// An engine whose PATH, HOME and managers' folders all point into a scratch
// folder, without the login shell, so that only what a test puts there is found.
class Availability : public ::testing::Test {
protected:
  // Declared first because the initialisers below build their paths from it, and members are
  // initialised in declaration order. It is also destroyed last, after the variables that point
  // into it.
  TempDir tmp;
  ScopedEnv no_shell{"TESSARIN_NO_LOGIN_SHELL", "1"};
  ScopedEnv path{"PATH", (tmp / "bin").string()};
  ScopedEnv home{"HOME", (tmp / "home").string()};
  // The next four variables are unset because a value from the developer's own environment could
  // make an agent available, or move the search, before a test has set anything up.
  ScopedEnv fnm{"FNM_DIR", std::nullopt};
  ScopedEnv api_key{"CURSOR_API_KEY", std::nullopt};
  ScopedEnv opencode_exe{"OPENCODE_EXECUTABLE", std::nullopt};
  ScopedEnv devin_exe{"DEVIN_EXECUTABLE", std::nullopt};
  // Declared after the variables, so process_env() is called once they are already in place.
  executable::ExecutableCache versions{rt::system_clock(), testing::process_env()};

  // The script prints no version. That is enough here, since these tests place one matching
  // program at a time and a lone candidate is accepted without being run.
  std::filesystem::path program(const std::string& rel) { return tmp.script(rel, "exit 0"); }
  std::filesystem::path home_dir() { return tmp / "home"; }
};

// Adds one source at a time and takes it away again, so each positive answer can come from the
// source just added: a configured path, the API key, then the sign-in file.
TEST_F(Availability, CursorAnswersAtTheFirstThingThatHolds) {
  EXPECT_FALSE(cursor::is_available(std::nullopt, testing::process_env(), versions));
  EXPECT_TRUE(cursor::is_available(std::filesystem::path("/nowhere/cursor-agent"), testing::process_env(), versions)) << "a configured program is taken as is";
  {
    // An empty key counts as no key. The inner block matters: the variable has to be back to unset
    // before the sign-in checks below, or the key would answer for them.
    ScopedEnv empty_key("CURSOR_API_KEY", "");
    EXPECT_FALSE(cursor::is_available(std::nullopt, testing::process_env(), versions));
  }
  {
    ScopedEnv key("CURSOR_API_KEY", "crsr_key");
    EXPECT_TRUE(cursor::is_available(std::nullopt, testing::process_env(), versions));
  }
  // Creates a folder, not a file, at the sign-in path, so a check for mere existence would wrongly
  // pass.
  std::filesystem::create_directories(home_dir() / ".cursor/sdk/auth.json");
  EXPECT_FALSE(cursor::is_available(std::nullopt, testing::process_env(), versions)) << "a folder is no sign-in file";
  // The folder has to go before the real file can be written under the same name.
  std::filesystem::remove(home_dir() / ".cursor/sdk/auth.json");
  tmp.write("home/.cursor/sdk/auth.json", "{}");
  EXPECT_TRUE(cursor::is_available(std::nullopt, testing::process_env(), versions));
}

// The program lies in the second candidate folder, which shows that the search goes on past the
// missing first one.
TEST_F(Availability, CursorFindsItsProgramInItsOwnFolders) {
  program("home/.cursor/bin/cursor-agent");
  EXPECT_TRUE(cursor::is_available(std::nullopt, testing::process_env(), versions));
  EXPECT_EQ(cursor::agent_candidates(testing::process_env()),
            (std::vector<std::filesystem::path>{home_dir() / ".local/bin/cursor-agent", home_dir() / ".cursor/bin/cursor-agent",
                                   "/opt/homebrew/bin/cursor-agent", "/usr/local/bin/cursor-agent"}));
  // Without HOME the two folders below it drop out, and the list shrinks from four entries to two.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(cursor::agent_candidates(testing::process_env()),
            (std::vector<std::filesystem::path>{"/opt/homebrew/bin/cursor-agent", "/usr/local/bin/cursor-agent"}))
      << "the system folders stay without a home folder";
}

// The lambda captures the path by value, because the spec is used after this function has returned
// and a captured reference could then dangle.
acp::AcpAgentSpec devin_spec(const std::filesystem::path& extra) {
  return acp::AcpAgentSpec{doc::HarnessKind::Devin, "DEVIN_EXECUTABLE", "devin",
                           [extra] { return std::vector<std::filesystem::path>{extra}; }};
}

// A configured path comes before the environment override, and the override before the managed
// server and the search. Once a path is named by either of the first two, a miss there is final.
TEST_F(Availability, AcpExplicitChoicesDecideAlone) {
  auto on_path = program("bin/devin");
  auto spec = devin_spec(tmp / "extra/devin");
  // Used where the answer must be no: a managed server would make the agent available, so a false
  // result shows that it was not consulted.
  auto managed = [] { return std::optional<std::filesystem::path>("/managed/server"); };
  auto unmanaged = [] { return std::optional<std::filesystem::path>(); };

  EXPECT_TRUE(acp::is_available(spec, std::nullopt, unmanaged, testing::process_env(), versions)) << "found on PATH";
  EXPECT_FALSE(acp::is_available(spec, tmp / "missing", managed, testing::process_env(), versions))
      << "a configured path that does not exist is not replaced by a search";
  // Mode 0644 shows that a chosen path only has to be a regular file. The search is stricter and
  // skips files without the execute bit.
  auto plain_file = tmp.write("configured/devin", "not even executable", 0644);
  EXPECT_TRUE(acp::is_available(spec, plain_file, unmanaged, testing::process_env(), versions));
  EXPECT_FALSE(acp::is_available(spec, tmp / "configured", unmanaged, testing::process_env(), versions)) << "a folder is not a program";
  {
    ScopedEnv missing("DEVIN_EXECUTABLE", (tmp / "missing").string());
    EXPECT_FALSE(acp::is_available(spec, std::nullopt, managed, testing::process_env(), versions));
  }
  {
    ScopedEnv set("DEVIN_EXECUTABLE", on_path.string());
    // Deleting the program the override names turns the answer to no. It also empties the bin
    // folder, which the empty-override checks further down depend on.
    std::filesystem::remove(on_path);
    EXPECT_FALSE(acp::is_available(spec, std::nullopt, unmanaged, testing::process_env(), versions));
    // Sets the same variable a second time in this block. The two are undone in reverse order, so
    // the outer one still restores the state from before the test.
    ScopedEnv other("DEVIN_EXECUTABLE", plain_file.string());
    EXPECT_TRUE(acp::is_available(spec, std::nullopt, unmanaged, testing::process_env(), versions));
  }
  {
    ScopedEnv empty("DEVIN_EXECUTABLE", "");
    EXPECT_TRUE(acp::is_available(spec, std::nullopt, managed, testing::process_env(), versions)) << "an empty override is no override";
    EXPECT_FALSE(acp::is_available(spec, std::nullopt, unmanaged, testing::process_env(), versions));
  }
}

// Checks where the search looks besides PATH: the folders a spec lists, and for Antigravity its
// server file names.
TEST_F(Availability, AcpSearchUsesTheSpecCandidatesAndAntigravityItsServerFiles) {
  auto spec = devin_spec(tmp / "extra/devin");
  auto unmanaged = [] { return std::optional<std::filesystem::path>(); };
  // Asked before the file exists, so that the later yes can only come from the spec's own
  // candidate.
  EXPECT_FALSE(acp::is_available(spec, std::nullopt, unmanaged, testing::process_env(), versions));
  program("extra/devin");
  EXPECT_TRUE(acp::is_available(spec, std::nullopt, unmanaged, testing::process_env(), versions));

  auto server_dir = tmp / "agy";
  // The listed .par file is not created in this test, so a find has to come from PATH.
  acp::AcpAgentSpec antigravity{doc::HarnessKind::Antigravity, "ANTIGRAVITY_ACP_EXECUTABLE", "antigravity-acp",
                                [server_dir] { return std::vector<std::filesystem::path>{server_dir / "agy_acp_server.par"}; }};
  ScopedEnv no_override("ANTIGRAVITY_ACP_EXECUTABLE", std::nullopt);
  EXPECT_FALSE(acp::is_available(antigravity, std::nullopt, unmanaged, testing::process_env(), versions));
  // The file name is neither the spec's program name nor its listed candidate. Finding it shows
  // that the server file names are tried in the PATH folders too.
  program("bin/agy_acp_server.exe");
  EXPECT_EQ(acp::find_agent_program(antigravity, testing::process_env(), versions), tmp / "bin/agy_acp_server.exe");
  EXPECT_TRUE(acp::is_available(antigravity, std::nullopt, unmanaged, testing::process_env(), versions));

  // This spec has no candidate source at all, and the search has to cope with that.
  acp::AcpAgentSpec grok{doc::HarnessKind::Grok, "GROK_EXECUTABLE", "grok", {}};
  ScopedEnv no_grok("GROK_EXECUTABLE", std::nullopt);
  // Now both server files are on PATH, so a general lookup of those names would make Grok
  // available.
  program("bin/agy_acp_server.par");
  EXPECT_FALSE(acp::is_available(grok, std::nullopt, unmanaged, testing::process_env(), versions)) << "only Antigravity looks for the server files";
}

TEST_F(Availability, OpencodeServerAddressOrProgram) {
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(opencode::is_available(std::nullopt, std::nullopt, testing::process_env(), versions));
  EXPECT_TRUE(opencode::is_available(std::nullopt, std::string("http://127.0.0.1:4096"), testing::process_env(), versions))
      << "a running server needs no program";
  // A configured program is accepted although it does not exist, as for Cursor and unlike the ACP
  // agents.
  EXPECT_TRUE(opencode::is_available(std::filesystem::path("/nowhere/opencode"), std::nullopt, testing::process_env(), versions));
}

// The search takes the folders in listed order, while an override naming an existing file comes
// before them all.
TEST_F(Availability, OpencodeOverrideThenItsOwnFolders) {
  EXPECT_EQ(opencode::agent_candidates(testing::process_env()),
            (std::vector<std::filesystem::path>{home_dir() / ".opencode/bin/opencode", home_dir() / ".local/bin/opencode",
                                   home_dir() / ".bun/bin/opencode", home_dir() / ".npm-global/bin/opencode",
                                   "/opt/homebrew/bin/opencode", "/usr/local/bin/opencode"}));
  EXPECT_EQ(opencode::resolve_executable(testing::process_env(), versions), std::nullopt);
  // It stays in place for the rest of the test as the search result that the override cases are
  // measured against.
  auto bun = program("home/.bun/bin/opencode");
  EXPECT_EQ(opencode::resolve_executable(testing::process_env(), versions), bun);
  {
    auto chosen = tmp.write("chosen/opencode", "", 0644);
    ScopedEnv set("OPENCODE_EXECUTABLE", chosen.string());
    EXPECT_EQ(opencode::resolve_executable(testing::process_env(), versions), chosen) << "the override needs no execute bit";
  }
  {
    // Here a missing override is not final as it is for the ACP agents: the search still runs and
    // finds the program in the bun folder.
    ScopedEnv missing("OPENCODE_EXECUTABLE", (tmp / "missing").string());
    EXPECT_EQ(opencode::resolve_executable(testing::process_env(), versions), bun) << "an override naming no file falls back to the search";
  }
  EXPECT_TRUE(opencode::is_available(std::nullopt, std::nullopt, testing::process_env(), versions));
}

}  // namespace
}  // namespace tessarin::harness
