// The Pi adapter's own decisions: reuse of a parked session, the search for
// a session file to resume (depth and entry limits), the empty-session
// resume, the restore notice, the built-in model and the catalog entries.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/codec.hpp"
#include "harness/pi/catalog.hpp"
#include "harness/pi/pi_harness.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "harness/pi/session_records.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::parse;

// Checks decisions of the adapter that need no running Pi: whether a parked session fits a new
// request, how a session is resumed, what the catalog lists and which folders apply. The resume
// tests lay out agent, home and repository folders under a temporary one and write session files,
// settings or records there. They then call plan_resume, which reads that state from disk and
// gives either command-line arguments or a notice, so the files must be in place before the call.
SessionStart request(std::string cwd, std::optional<std::string> model, std::optional<ReasoningLevel> level = {},
                     std::optional<std::string> thinking = {}) {
  SessionStart s;
  s.cwd = std::move(cwd);
  s.model = std::move(model);
  s.reasoning = level;
  // Without a choice the option is left out, not set to null, so a case can tell "nothing chosen"
  // from "auto" and "off".
  if (thinking) s.model_options["pi_thinking"] = json::Value(*thinking);
  return s;
}

TEST(PiHarnessReuse, SameSessionConfigTable) {
  PiHarness h(PiSettings(env::Environment::from({{"HOME", "/h"}}), rt::system_clock()));
  struct Case {
    std::string name;
    SessionStart parked;
    SessionStart requested;
    bool reusable;
  };
  // The folder must match, and whatever the parked session had set must be given a new value by
  // the request. "default" or no model names nothing to switch to, so p/m would stay in force.
  // "off" is a value and can replace High, but "auto" is none and would leave a parked "off"
  // standing.
  const std::vector<Case> cases = {
      {"another folder", request("/a", "p/m"), request("/b", "p/m"), false},
      {"a named model, then the default", request("/a", "p/m"), request("/a", "default"), false},
      {"a named model, then none", request("/a", "p/m"), request("/a", std::nullopt), false},
      {"the default, then a named model", request("/a", "default"), request("/a", "p/m"), true},
      {"a reasoning level, then none", request("/a", "p/m", ReasoningLevel::High), request("/a", "p/m"), false},
      {"a reasoning level, then thinking off", request("/a", "p/m", ReasoningLevel::High),
       request("/a", "p/m", std::nullopt, "off"), true},
      {"none, then a reasoning level", request("/a", "p/m"), request("/a", "p/m", ReasoningLevel::Low), true},
      {"thinking auto counts as none", request("/a", "p/m", std::nullopt, "off"),
       request("/a", "p/m", std::nullopt, "auto"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.same_session_config(c.parked, c.requested), c.reusable) << c.name;
}

class PiResume : public ::testing::Test {
protected:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  harness::testing::TempDir dir;
  std::filesystem::path agent = dir / "agent";
  std::filesystem::path home = dir / "home";
  std::filesystem::path repo = dir / "repo";
  std::filesystem::path sessions = agent / "tessarin-sessions";

  void SetUp() override {
    // The home and record folders are not made here, so tests that write nothing there also run
    // the lookup without them.
    std::filesystem::create_directories(repo);
    std::filesystem::create_directories(agent);
  }
  // The id stands only in the header on the first line, not in the file name, so a search has to
  // open the file to recognise it. The path is made relative because the temporary folder's write
  // takes it that way.
  std::filesystem::path session_file(const std::filesystem::path& path, const std::string& id) {
    return dir.write(std::filesystem::relative(path, dir.path()).string(),
                     R"({"type":"session","id":")" + id + R"(","cwd":"/x"})" "\n{\"type\":\"message\"}\n");
  }
  SessionStart resume(std::string id) {
    SessionStart s;
    s.cwd = repo.string();
    s.resume = std::move(id);
    return s;
  }
};

TEST_F(PiResume, SessionFilesAreFoundTwoLevelsDownAndNoDeeper) {
  std::ofstream(repo / ".pi/settings.json") << "";
  // A relative sessionDir counts from the repository, not from the .pi folder that holds the
  // settings.
  dir.write("repo/.pi/settings.json", R"({"sessionDir":"store"})");
  // The folders a and b are the two levels allowed below the store. The next file lies one deeper,
  // in c, and must not be found.
  auto two = session_file(repo / "store/a/b/two.jsonl", "two");
  session_file(repo / "store/a/b/c/three.jsonl", "three");
  session_file(agent / "sessions/--repo--/s.jsonl", "in-agent");
  dir.write("agent/sessions/other.jsonl", R"({"type":"session","id":"someone-else"})");
  // A header that cannot be parsed is passed over and does not end the search.
  dir.write("agent/sessions/not-json.jsonl", "{oops");
  // The id in this header would match, so only the ending .txt keeps the file out.
  dir.write("agent/sessions/wrong.txt", R"({"type":"session","id":"txt"})");

  struct Case {
    std::string id;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"two", "--session " + two.string()},
      {"in-agent", "--session " + (agent / "sessions/--repo--/s.jsonl").string()},
      {"three", "notice"},
      {"txt", "notice"},
  };
  for (const auto& c : cases) {
    auto plan = plan_resume(agent, sessions, home, resume(c.id));
    // A plan without a notice must hold an option and its value; at() throws if it does not, which
    // fails the test.
    std::string got = plan.notice ? "notice" : plan.args.at(0) + " " + plan.args.at(1);
    EXPECT_EQ(got, c.outcome) << c.id;
  }
  auto notice = plan_resume(agent, sessions, home, resume("three")).notice;
  EXPECT_EQ(notice, "Pi could not restore session three; starting a new session without the previous context: "
                    "harness protocol error: native session file for three was not found");
}

TEST_F(PiResume, ASearchOfMoreThan20000EntriesStops) {
  std::filesystem::create_directories(agent / "sessions/many");
  // None of these names ends in .jsonl, so the limit counts the entries visited and not the
  // session files read. It keeps a huge folder from holding up a resume.
  for (int i = 0; i < 20001; ++i) std::ofstream(agent / "sessions/many" / ("f" + std::to_string(i)));
  // Called directly to see the error itself, which plan_resume would wrap in a notice.
  auto found = find_session_file({agent / "sessions"}, "x");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "harness protocol error: Pi session search exceeded 20000 entries");
}

TEST_F(PiResume, TheRecordAndThePiAcpMapComeFirst) {
  // This file and the mapped one lie outside the folders that are searched, so only the record and
  // the map can lead to them.
  auto recorded = session_file(dir / "elsewhere/r.jsonl", "r");
  ASSERT_TRUE(record_session_file(sessions, "r", recorded.string()));
  auto mapped = session_file(dir / "acp/m.jsonl", "m");
  dir.write("home/.pi/pi-acp/session-map.json", R"({"sessions":{"m":{"sessionFile":")" + mapped.string() + R"("}}})");
  EXPECT_EQ(plan_resume(agent, sessions, home, resume("r")).args, (std::vector<std::string>{"--session", recorded.string()}));
  EXPECT_EQ(plan_resume(agent, sessions, home, resume("m")).args, (std::vector<std::string>{"--session", mapped.string()}));
}

TEST_F(PiResume, AnEmptySessionStartsAgainUnderItsIdInItsOwnFolder) {
  // The path is recorded but no file is created, as for a session that ended before its first
  // message, so --session would have nothing to open.
  const auto never_written = (dir / "pi-sessions/e.jsonl").string();
  ASSERT_TRUE(record_session_file(sessions, "e", never_written));
  ASSERT_TRUE(record_empty_state(
      sessions, parse(R"({"sessionId":"e","model":{"provider":"fake","id":"fake-model"},"thinkingLevel":"low"})"), repo));
  auto plan = plan_resume(agent, sessions, home, resume("e"));
  EXPECT_EQ(plan.notice, std::nullopt);
  // The session folder is the parent of the recorded path, and the model and thinking level come
  // from the recorded state, so the new session matches the empty one.
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--session-id", "e", "--session-dir", (dir / "pi-sessions").string(),
                                                 "--provider", "fake", "--model", "fake-model", "--thinking", "low"}));
  // From another folder the state does not apply.
  auto elsewhere = resume("e");
  elsewhere.cwd = (dir / "other").string();
  EXPECT_TRUE(plan_resume(agent, sessions, home, elsewhere).notice);
}

TEST(PiCatalogEntries, ModelsTheirLevelsAndTheThinkingOption) {
  struct Case {
    std::string listed;
    std::string levels;
    std::string json;
  };
  // "off" is no reasoning level but brings in the Thinking option, and the unknown "turbo" is
  // dropped. A missing name falls back to the id. Levels that are not an array count as none, and
  // a missing provider and id leave just the slash between them.
  const std::vector<Case> cases = {
      {R"({"provider":"p","id":"m","name":"M"})", R"(["off","low","high","turbo"])",
       R"({"id":"p/m","label":"M","description":"p","reasoningLevels":["low","high"],"options":[{"id":"pi_thinking","label":"Thinking","choices":[{"id":"auto","label":"Use reasoning level"},{"id":"off","label":"Off"}],"defaultChoice":"auto"}]})"},
      {R"({"provider":"p","id":"m"})", R"(["low"])",
       R"({"id":"p/m","label":"m","description":"p","reasoningLevels":["low"],"options":[]})"},
      {R"({})", R"("none")", R"({"id":"/","label":"","description":"","reasoningLevels":[],"options":[]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::write(catalog_model(parse(c.listed), parse(c.levels))), c.json) << c.listed;
  PiHarness h(PiSettings(env::Environment::from({{"HOME", "/h"}}), rt::system_clock()));
  EXPECT_EQ(json::write(h.builtin_models()),
            R"([{"id":"default","label":"Pi default","description":"Model configured in Pi","reasoningLevels":[],"options":[]}])");
  auto no_description = h.builtin_models();
  // An absent description leaves the member out of the JSON instead of writing null.
  no_description[0].description.reset();
  EXPECT_EQ(json::write(no_description), R"([{"id":"default","label":"Pi default","reasoningLevels":[],"options":[]}])");
}

TEST(PiHarnessFolders, AgentAndSessionsFolders) {
  PiHarness plain(PiSettings(env::Environment::from({{"HOME", "/h"}}), rt::system_clock()));
  // The default lies under HOME, and the records folder lies inside the agent folder.
  EXPECT_EQ(plain.agent_dir(), "/h/.pi/agent");
  EXPECT_EQ(plain.sessions_dir(), "/h/.pi/agent/tessarin-sessions");
  PiHarness from_env(
      PiSettings(env::Environment::from({{"HOME", "/h"}, {"PI_CODING_AGENT_DIR", "/pi"}}), rt::system_clock()));
  // The variable replaces the whole path; nothing is added below it.
  EXPECT_EQ(from_env.agent_dir(), "/pi");
  PiSettings configured(env::Environment::from({{"HOME", "/h"}, {"PI_CODING_AGENT_DIR", "/pi"}}), rt::system_clock());
  // The setting wins over the environment variable that is also present here. The records folder
  // is set on its own and then no longer follows the agent folder.
  configured.agent_dir = "/own";
  configured.sessions_dir = "/records";
  PiHarness own(std::move(configured));
  EXPECT_EQ(own.agent_dir(), "/own");
  EXPECT_EQ(own.sessions_dir(), "/records");
}

}  // namespace
}  // namespace tessarin::harness::pi
