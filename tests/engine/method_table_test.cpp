// The method table of the engine as the assembly builds it: every method of
// the catalogue has exactly one arm, registered from the folder its row's
// family names; the managed rows are answered by the window's door alone.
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

TEST(EngineMethodTable, EveryMethodHasOneArmRegisteredByTheDomainItsRowNames) {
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
  std::vector<std::string_view> managed_in_table;
  std::vector<std::string> elsewhere;
  for (const auto& m : api::all_methods()) {
    const bool arm = table.arm(m.method) != nullptr;
    // A managed row (StopEngine) is answered by the window's door before
    // the table; nothing in the table may answer it too.
    if (m.startup == api::StartupRole::Managed) {
      if (arm) managed_in_table.push_back(m.name);
      continue;
    }
    if (!arm) {
      unanswered.push_back(m.name);
      continue;
    }
    // The builder refuses a second arm, so one registration is all there is.
    if (table.registered_by(m.method) != api::family_name(m.family))
      elsewhere.push_back(std::string(m.name) + " is registered by " + std::string(table.registered_by(m.method)) +
                          ", its row names " + std::string(api::family_name(m.family)));
  }
  EXPECT_TRUE(unanswered.empty()) << ::testing::PrintToString(unanswered);
  EXPECT_TRUE(managed_in_table.empty()) << ::testing::PrintToString(managed_in_table);
  EXPECT_TRUE(elsewhere.empty()) << ::testing::PrintToString(elsewhere);
}

}  // namespace
}  // namespace tessarin::engine
