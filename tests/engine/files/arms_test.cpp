// The arms' own limits: a timed method answers its time-out text when six
// seconds pass on the injected clock before its work is done (here the
// blocking pool is held busy), and a file error reaches the caller as the
// RPC error of its kind.
#include <future>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/files/files_methods.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

struct Arms : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  rt::SimClock clock{[this] { runtime.run_ready(); }};
  testing::TempDir dir;
  std::shared_ptr<workspace::WorkspaceHost> host;
  std::shared_ptr<WorkspaceFiles> files;
  std::shared_ptr<const dispatch::MethodTable> table;

  Arms() {
    workspace::WorkspaceHostOptions o{.clock = rt::system_clock()};
    o.device_id = std::string(testing::test_device);
    o.device_name = "Test";
    o.platform = "linux";
    o.registry_scope = "local";
    o.local_only = true;
    host = *workspace::load_workspace_host(std::make_shared<workspace::FileSnapshotStore>(dir / "profile"),
                                           std::move(o));
    TargetContext targets;
    targets.registry = host;
    targets.repos = std::make_shared<repos::RepoContext>(
        dir / "data", std::string(testing::test_device),
        repos::WorktreeSettingsStore::open(dir / "data", dir / "home", std::nullopt), env::Environment::from_process(),
        rt::system_clock());
    files = WorkspaceFiles::create({.targets = targets, .executor = runtime.executor(), .clock = clock});
    dispatch::MethodTableBuilder builder;
    EXPECT_TRUE(register_files_methods(builder, files));
    table = std::move(builder).freeze();
  }
  ~Arms() override { files->shutdown(); }

  auto call(api::Method m, std::string_view params) {
    return rt::spawn(runtime.executor(), table->arm(m)->run(api::params_envelope(*json::parse(params))));
  }
};

TEST_F(Arms, ATimedReadAnswersItsTimeOutText) {
  std::promise<void> release;
  auto held = release.get_future().share();
  auto busy = [held] { held.wait(); };
  auto hog = rt::spawn(runtime.executor(), [busy]() -> rt::Awaitable<void> {
    auto work = busy;
    (void)co_await rt::run_blocking(std::move(work));
  });
  runtime.run_ready();
  std::filesystem::create_directories(dir / "ws");
  registry::Space space;
  space.id = "s1";
  space.device_id = std::string(testing::test_device);
  space.path = (dir / "ws").string();
  host->write([&](registry::RegistryDoc& doc) { registry::write_space_row(doc, space); });
  // Resolving the space needs the (busy) blocking pool.
  auto read = call(api::Method::ReadWorkspaceFile, R"({"spaceId":"s1","path":"a.txt"})");
  runtime.run_ready();
  clock.advance(std::chrono::milliseconds(5999));
  EXPECT_FALSE(read.is_finished());
  clock.advance(std::chrono::milliseconds(2));
  ASSERT_TRUE(read.is_finished());
  release.set_value();
  auto answer = rt::block_on(runtime, read.join());
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().text(), "workspace file read timed out");
  (void)rt::block_on(runtime, hog.join());
}

TEST_F(Arms, FileErrorsReachTheCallerByKind) {
  auto invalid = rt::block_on(runtime, table->arm(api::Method::ReadWorkspaceFile)->run(api::params_envelope(*json::parse(R"({"path":"a"})"))));
  ASSERT_TRUE(invalid && !*invalid);
  EXPECT_EQ(invalid->error().text(), "bad params: workspace target needs exactly one of chatId or spaceId");
  auto missing = rt::block_on(runtime, table->arm(api::Method::ListWorkspaceDirectory)->run(api::params_envelope(*json::parse(R"({"chatId":"x"})"))));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().text(), "chat not found");
  auto unknown_encoding = rt::block_on(
      runtime, table->arm(api::Method::WriteWorkspaceFile)
                   ->run(api::params_envelope(*json::parse(R"({"chatId":"x","path":"a","text":"","encoding":"latin1","lineEnding":"lf","expectedCheckoutId":"c","expectedContentHash":"h"})"))));
  ASSERT_TRUE(unknown_encoding && !*unknown_encoding);
  EXPECT_TRUE(unknown_encoding->error().text().starts_with("bad params: ")) << unknown_encoding->error().text();
}

}  // namespace
}  // namespace tessarin::engine::files
