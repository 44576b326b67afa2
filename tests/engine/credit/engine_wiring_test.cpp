// The engine's open builds the run journals and commit credit and answers
// the commit-credit methods.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/credit/run_gate.hpp"
#include "engine/journal/run_journals.hpp"
#include "support/engine_open.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;

// Opens a whole test engine on a temporary data folder with a made-up environment, then checks
// what the open wired together. Method calls go through the engine's rpc object by name, as JSON
// in and JSON out, while the run journals and the run gate are fetched from the core by type. The
// data folder is created before the engine is opened.
Result<std::shared_ptr<EngineCore>> open(const std::filesystem::path& data, std::map<std::string, std::string> env) {
  std::filesystem::create_directories(data);
  return test::open_test_engine(test::engine_profile(data, WorkspaceScope::Local, "org", "user"),
                                Environment::from(std::move(env)));
}

std::string call(EngineCore& core, std::string method, std::string_view params) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  // Two results are nested here: the outer one says whether the task finished, the inner one what
  // the method answered.
  auto ran = rt::block_on(runtime, core.rpc->handle_request(std::move(method), *json::parse(params)));
  if (!ran) return "task failed: " + ran.error().message();
  if (!*ran) return "err: " + ran->error().text();
  return json::write(std::get<json::Value>(**ran));
}

TEST(EngineWiring, JournalsFolderAndCommitCredit) {
  test::TempDir dir;
  auto data = dir / "data";
  auto core = open(data, {{"HOME", "/home/u"}});
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(data / "journals"));
  // The journals service must point at the very folder that the open created.
  EXPECT_EQ((*core)->get<journal::RunJournals>()->dir(), data / "journals");
  EXPECT_EQ(call(**core, "GetCommitCredit", "{}"), R"({"enabled":false,"cloud":false})");
  EXPECT_EQ(call(**core, "SetCommitCredit", R"({"enabled":true})"), R"({"enabled":true,"cloud":false})");
  EXPECT_EQ(test::read_file(data / "commit-credit.json"), "{\n  \"enabled\": true\n}");

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  harness::SessionStart start;
  // Credit was switched on by the call above, so the gate shares its state with the rpc method.
  // The start has no variables yet, which is why the engine's pair lands at index 0.
  ASSERT_TRUE(rt::block_on(runtime, (*core)->get<credit::RunGate>()->prepare(harness::HarnessKind::Mock, start)));
  EXPECT_EQ(start.env.at("GIT_CONFIG_VALUE_0"), (data / "git-hooks").string());
}

TEST(EngineWiring, CloudMachineAlwaysCredits) {
  test::TempDir dir;
  // The spaces around the value are deliberate: the platform is still recognised as cloud.
  auto core = open(dir / "data", {{"HOME", "/home/u"}, {"TESSARIN_DEVICE_PLATFORM", " cloud "}});
  ASSERT_TRUE(core) << core.error().message();
  // Nothing was stored in this folder beforehand, so the true comes from the platform alone.
  EXPECT_EQ(call(**core, "GetCommitCredit", "{}"), R"({"enabled":true,"cloud":true})");
}

}  // namespace
}  // namespace tessarin::engine
