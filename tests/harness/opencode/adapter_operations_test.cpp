// The adapter's listings through short-lived servers of the scripted
// stand-in (fake_opencode.py, on either route set): the built-in commands
// read once for the adapter's life, the project's commands and skills, a
// failed listing, a folder that is not UTF-8, a server that offers no
// model, and the limit of a model discovery.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "harness/opencode/opencode_harness.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace tessarin::harness::opencode {
namespace {

class OpenCodeAdapterOperations : public ::testing::Test {
protected:
  void SetUp() override {
    // A write to a server that has already exited then fails with an error instead of ending the
    // test process by signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(repo);
  }

  // The environment is built from nothing, so settings of the machine running the tests do not
  // leak in, and HOME points into the temporary folder. A test passes its own variables, clock or
  // executable cache where it needs them.
  OpenCodeHarness harness(std::map<std::string, std::string> extra = {},
                          const rt::Clock& clock = rt::system_clock(),
                          executable::ExecutableCachePtr executables = {}) const {
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"OPENCODE_EXECUTABLE", FAKE_OPENCODE},
                                            {"OPENCODE_FAKE_STARTS", starts_log.string()}};
    // Applied last, so a test can replace a default as well as add a variable.
    for (auto& [k, v] : extra) vars[k] = v;
    return OpenCodeHarness(OpenCodeSettings{.env = env::Environment::from(std::move(vars)),
                                            .clock = clock,
                                            .executables = std::move(executables)});
  }
  // The working folder of every server started so far.
  std::vector<std::string> starts() const {
    // If no server has started there is no log file; the stream then fails to open and the result
    // is empty.
    std::ifstream in(starts_log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void skill_on_disk(const std::string& name) const {
    const auto folder = repo / ".opencode/skills" / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: " << name << " on disk\n---\nBody.\n";
  }
  static std::vector<std::string> names(const std::vector<doc::SlashCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.name);
    return out;
  }

  // Must stay the first member: the two paths below are made from it during construction, which
  // follows the order of declaration.
  harness::testing::TempDir dir;
  std::filesystem::path repo = dir / "repo";
  std::filesystem::path starts_log = dir / "starts";
};

TEST_F(OpenCodeAdapterOperations, TheBuiltInCommandsAreReadOnceForTheAdaptersLife) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"OPENCODE_FAKE_ROUTES", "newer"}});
    auto ex = co_await boost::asio::this_coro::executor;
    // Both calls are started before either is awaited, so the second arrives while the first may
    // still be running. They must share one probe, not merely reuse a finished result.
    auto first = rt::spawn(ex, h.builtin_commands());
    auto second = rt::spawn(ex, h.builtin_commands());
    auto a = co_await first.join();
    auto b = co_await second.join();
    EXPECT_TRUE(a && *a && b && *b);
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so the checks
    // use EXPECT and leave by hand before an empty result is read.
    if (!(a && *a && b && *b)) co_return;
    EXPECT_EQ(names(**a), std::vector<std::string>{"review"});
    EXPECT_EQ(**a, **b);
    // Asked when both earlier calls are done, this one covers the kept result.
    auto later = h.builtin_commands();
    auto c = co_await std::move(later);
    EXPECT_TRUE(c && *c == **a);
  }());
  EXPECT_EQ(starts().size(), 1u) << "one probe server for every call";

  // A catalog refresh reads them on its way, so no probe follows it.
  std::filesystem::remove(starts_log);
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"OPENCODE_FAKE_ROUTES", "newer"}});
    auto refreshing = h.refresh_model_catalog(true);
    auto catalog = co_await std::move(refreshing);
    EXPECT_TRUE(catalog) << catalog.error().text();
    auto listing = h.builtin_commands();
    auto commands = co_await std::move(listing);
    EXPECT_TRUE(commands && names(*commands) == std::vector<std::string>{"review"});
  }());
  EXPECT_EQ(starts().size(), 1u);
}

// Three cases in one listing: tidy is on disk and a skill at the server, so it keeps its disk path
// and gains a command; review is on disk, but the server's entry is an ordinary command, so it
// gains none; lint exists at the server alone and gets a made-up path, opencode-skill:lint.
TEST_F(OpenCodeAdapterOperations, SkillsTheServerRunsAsCommandsJoinTheSkillsOnDisk) {
  skill_on_disk("tidy");
  skill_on_disk("review");
  for (const std::string routes : {"older", "newer"}) {
    SCOPED_TRACE(routes);
    std::string listing = R"([{"name":"tidy","source":"skill","description":"Tidy"},
      {"name":"review","source":"command","description":"Review the changes"},
      {"name":"lint","source":"skill","description":"Lint it"}])";
    // The newer routes wrap the same list in a data member; the expected results do not change.
    if (routes == "newer") listing = R"({"data":)" + listing + "}";
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto h = harness({{"OPENCODE_FAKE_ROUTES", routes}, {"OPENCODE_FAKE_COMMANDS", listing}});
      auto listing_skills = h.list_skills(repo);
      auto skills = co_await std::move(listing_skills);
      EXPECT_TRUE(skills) << skills.error().text();
      if (!skills) co_return;
      std::map<std::string, Skill> by_name;
      for (const auto& s : *skills) by_name[s.name] = s;
      EXPECT_EQ(by_name.size(), 3u);
      EXPECT_EQ(by_name["tidy"].command, (proto::SkillCommand{"tidy", proto::HarnessKind::Opencode}));
      EXPECT_TRUE(by_name["tidy"].path.ends_with("SKILL.md")) << by_name["tidy"].path;
      EXPECT_FALSE(by_name["review"].command) << "a command that only shares the name";
      EXPECT_EQ(by_name["lint"].path, "opencode-skill:lint");
      EXPECT_EQ(by_name["lint"].command, (proto::SkillCommand{"lint", proto::HarnessKind::Opencode}));
      EXPECT_EQ(skills->back().name, "lint") << "the server's own skills come after those on disk";
      auto listing_commands = h.list_commands(repo);
      auto commands = co_await std::move(listing_commands);
      // Commands keep the server's order and include the skills, whatever is on disk.
      EXPECT_TRUE(commands && names(*commands) == (std::vector<std::string>{"tidy", "review", "lint"}));
    }());
  }
  // Every listing ran in the project, not in a private folder.
  for (const auto& folder : starts()) EXPECT_EQ(folder, repo.string());
}

TEST_F(OpenCodeAdapterOperations, AFailedListingIsTheListingsError) {
  skill_on_disk("tidy");
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"OPENCODE_FAKE_COMMANDS", "fail"}});
    auto listing_skills = h.list_skills(repo);
    auto skills = co_await std::move(listing_skills);
    EXPECT_FALSE(skills) << "the skills on disk do not stand in for a failed listing";
    // The server's HTTP status must reach the caller in the error text.
    if (!skills) EXPECT_NE(skills.error().text().find("500"), std::string::npos) << skills.error().text();
    auto listing_commands = h.list_commands(repo);
    auto commands = co_await std::move(listing_commands);
    EXPECT_FALSE(commands);
    // A failed catalog is not kept: the next call asks again.
    for (int call = 0; call < 2; ++call) {
      auto reading = h.builtin_commands();
      auto builtin = co_await std::move(reading);
      EXPECT_FALSE(builtin);
    }
  }());
  // One server each for the skills and the commands, and two for the built-in commands, as the
  // failure was not kept.
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(OpenCodeAdapterOperations, AProjectFolderThatIsNotUtf8IsRefusedBeforeAnyServerStarts) {
  // The byte 0xff never occurs in valid UTF-8.
  const auto folder = dir / "bad-\xff-name";
  // The folder really exists, so the refusal can come from its name alone and not from a missing
  // path.
  std::filesystem::create_directories(folder);
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();
    auto listing_skills = h.list_skills(folder);
    auto skills = co_await std::move(listing_skills);
    EXPECT_TRUE(!skills && skills.error().text().ends_with(": Project path is not UTF-8"))
        << (skills ? "listed" : skills.error().text());
    auto listing_commands = h.list_commands(folder);
    auto commands = co_await std::move(listing_commands);
    EXPECT_TRUE(!commands && commands.error().text().ends_with(": Project path is not UTF-8"))
        << (commands ? "listed" : commands.error().text());
  }());
  // The check comes before the launch, so not one start is logged.
  EXPECT_TRUE(starts().empty());
}

TEST_F(OpenCodeAdapterOperations, AServerWithoutModelsSaysHowToConfigureAProvider) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness();  // the older route set's stand-in lists no provider
    auto refreshing = h.refresh_model_catalog(true);
    auto catalog = co_await std::move(refreshing);
    EXPECT_FALSE(catalog);
    if (!catalog)
      EXPECT_NE(catalog.error().text().find(
                    "opencode advertised no models (`opencode auth login` to configure a provider)"),
                std::string::npos)
          << catalog.error().text();
  }());
}

TEST_F(OpenCodeAdapterOperations, ModelDiscoveryHasRoomForThreeServerStartUps) {
  // The limit is three start-ups plus one second: 3 x 10 + 1 = 31 with the variable at 10. Without
  // it the result is 901, which means 300 seconds per start-up, and a value of 0 falls back to the
  // same default.
  EXPECT_EQ(catalog_deadline(env::Environment::from({})), std::chrono::seconds(901));
  EXPECT_EQ(catalog_deadline(env::Environment::from({{"TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS", "10"}})),
            std::chrono::seconds(31));
  EXPECT_EQ(catalog_deadline(env::Environment::from({{"TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS", "0"}})),
            std::chrono::seconds(901));

  // A server that never answers its catalog, timed on a clock the test
  // moves: the discovery is cut at the limit the variable gives, not before.
  // The program's version is known beforehand so that no probe waits on it.
  rt::SimClock clock;
  // Runs on the system clock, not the simulated one, and is filled by the probe below before the
  // discovery begins.
  auto executables = std::make_shared<executable::ExecutableCache>(
      rt::system_clock(), env::Environment::from({{"PATH", "/usr/local/bin:/usr/bin:/bin"}}));
  (void)executables->probe_version(FAKE_OPENCODE);
  const auto asked = dir / "catalog-asked";
  auto h = harness({{"TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS", "10"}, {"OPENCODE_FAKE_CATALOG_HANG", asked.string()}},
                   clock, executables);
  auto& logs = test::LogCapture::instance();
  // The capture is one shared instance, so lines from earlier tests must go before the count at
  // the end.
  logs.clear();
  harness::testing::run([&]() -> rt::Awaitable<void> {
    using namespace std::chrono_literals;
    auto ex = co_await boost::asio::this_coro::executor;
    const auto began = clock.now();
    auto refreshing = rt::spawn(ex, h.refresh_model_catalog(true));
    // Time moves at about twice the real pace while the server starts and
    // is asked, well inside its start-up limit.
    for (int i = 0; i < 14'000 && !std::filesystem::exists(asked) && !refreshing.is_finished(); ++i) {
      // At most 14,000 turns of 2 ms move the clock by 28 seconds, so this loop cannot reach the
      // 31-second limit by itself.
      clock.advance(2ms);
      // A real pause, which gives the server process time to work and lets the spawned discovery
      // run on this executor.
      co_await rt::sleep(rt::system_clock(), 1ms);
    }
    EXPECT_TRUE(std::filesystem::exists(asked));
    // Ensures that the next step moves the clock forward, as it goes to 30.9 seconds after the
    // beginning.
    EXPECT_LT(clock.now() - began, 30s);
    // Stops 100 ms short of the limit, whatever time the start-up took.
    clock.advance(began + 30'900ms - clock.now());
    // Real time in which a discovery cut too early would show itself before the next check.
    co_await rt::sleep(rt::system_clock(), 300ms);
    EXPECT_FALSE(refreshing.is_finished()) << "cut before its limit";
    // Small steps keep the end time exact to a few milliseconds of simulated time, and the bound
    // on turns stops the test from hanging if the limit never takes effect.
    for (int i = 0; i < 5'000 && !refreshing.is_finished(); ++i) {
      clock.advance(10ms);
      co_await rt::sleep(rt::system_clock(), 1ms);
    }
    // One second above the limit of 31, so a discovery that ends much later fails here.
    EXPECT_LT(clock.now() - began, 32s);
    auto joined = co_await refreshing.join();
    EXPECT_TRUE(joined);
    if (!joined) co_return;
    auto& catalog = *joined;
    EXPECT_FALSE(catalog);
    if (!catalog)
      EXPECT_NE(catalog.error().text().find("Harness model discovery timed out"), std::string::npos)
          << catalog.error().text();
  }());
  // The program the discovery ran, as every adapter logs it.
  const auto logged = logs.lines_with("Model discovery binary");
  // One discovery writes one such line, and it must name both the program and the version learned
  // from the earlier probe.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(FAKE_OPENCODE), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("1.19.5"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace tessarin::harness::opencode
