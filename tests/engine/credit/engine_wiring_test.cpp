// The engine's open builds the run journals and commit credit and answers
// the commit-credit methods.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/lifetime/device_id.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;

Result<std::shared_ptr<EngineCore>> open(const std::filesystem::path& data, std::map<std::string, std::string> env) {
  std::filesystem::create_directories(data);
  auto lock = EngineLock::acquire(data, {0, 0ms});
  if (!lock) return std::unexpected(lock.error());
  auto device = load_or_create_device_id(data);
  if (!device) return std::unexpected(device.error());
  EngineProfile profile{data, data / "profiles" / "local", data / "profiles" / "local" / "uploads", "org", "user",
                        WorkspaceScope::Local};
  return open_engine(EngineOpen{.profile = std::move(profile),
                                .device_id = *device,
                                .lock = std::move(*lock),
                                .env = Environment::from(std::move(env))});
}

std::string call(EngineCore& core, std::string method, std::string_view params) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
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
  EXPECT_EQ((*core)->journals->dir(), data / "journals");
  EXPECT_EQ(call(**core, "GetCommitCredit", "{}"), R"({"enabled":false,"cloud":false})");
  EXPECT_EQ(call(**core, "SetCommitCredit", R"({"enabled":true})"), R"({"enabled":true,"cloud":false})");
  EXPECT_EQ(test::read_file(data / "commit-credit.json"), R"({"enabled":true})");

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  harness::SessionStart start;
  ASSERT_TRUE(rt::block_on(runtime, (*core)->run_gate->prepare(harness::HarnessKind::Mock, start)));
  EXPECT_EQ(start.env.at("GIT_CONFIG_VALUE_0"), (data / "git-hooks").string());
}

TEST(EngineWiring, CloudMachineAlwaysCredits) {
  test::TempDir dir;
  auto core = open(dir / "data", {{"HOME", "/home/u"}, {"TESSARIN_DEVICE_PLATFORM", " cloud "}});
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_EQ(call(**core, "GetCommitCredit", "{}"), R"({"enabled":true,"cloud":true})");
}

}  // namespace
}  // namespace tessarin::engine
