// The method table of the engine as the assembly builds it: every method of
// the catalogue is answered one way, by its own arm or by the handler of the
// family that one domain takes whole, and never both; the managed rows by
// the window's door alone.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/methods/method_catalog.hpp"
#include "base/env/environment.hpp"
#include "base/runtime/runtime.hpp"
#include "support.hpp"
#include "support/engine_open.hpp"

namespace tessarin::engine {
namespace {

TEST(EngineMethodTable, EveryMethodHasOneArmOrItsFamilysHandler) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  // With an executor, as the program opens it: some domains (voice, the
  // Cloud) make their service only then.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  auto core = test::open_test_engine(test::engine_profile(data, WorkspaceScope::Local),
                                     env::Environment::from({{"HOME", "/home/u"}}), runtime.executor());
  ASSERT_TRUE(core) << core.error().message();
  const auto& table = *(*core)->rpc->services().methods;

  std::vector<std::string_view> unanswered;
  std::vector<std::string_view> twice;
  for (const auto& m : api::all_methods()) {
    const bool arm = table.arm(m.method) != nullptr;
    // Families still taken whole answer their methods by one handler; once
    // every family has its arms this is the arm alone.
    const bool family = api::is_handler_family(m.family) && table.family_handler(m.family) != nullptr;
    // A managed row (StopEngine) is answered by the window's door before
    // the table; nothing in the table may answer it too.
    if (m.startup == api::StartupRole::Managed) {
      if (arm || family) twice.push_back(m.name);
      continue;
    }
    if (!arm && !family) unanswered.push_back(m.name);
    if (arm && family) twice.push_back(m.name);
  }
  EXPECT_TRUE(unanswered.empty()) << ::testing::PrintToString(unanswered);
  EXPECT_TRUE(twice.empty()) << ::testing::PrintToString(twice);
}

}  // namespace
}  // namespace tessarin::engine
