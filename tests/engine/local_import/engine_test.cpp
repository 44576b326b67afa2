// The import in the engine: a synced engine whose account has its own
// profile folder answers both methods through its RPC service, and once the
// marker lists the account, its next open keeps the local uploads readable.
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "support.hpp"
#include "engine/journal/run_journals.hpp"
#include "engine/uploads/upload_store.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "support/engine_open.hpp"

namespace tessarin::engine::local_import::testing {
namespace {

using namespace std::chrono_literals;

Result<std::shared_ptr<EngineCore>> open_synced(const std::filesystem::path& data) {
  return test::open_test_engine(test::engine_profile(data, WorkspaceScope::Synced, "org-1", "user-1", "account"),
                                Environment::from({{"HOME", (data / "home").string()}}));
}

// The answer, or every item of the stream, written out.
rt::Awaitable<std::vector<std::string>> call(std::shared_ptr<dispatch::RpcService> rpc, std::string method) {
  auto reply = co_await rpc->handle_request(std::move(method), json::Value());
  if (!reply) co_return std::vector<std::string>{"err: " + reply.error().text()};
  if (const auto* value = std::get_if<json::Value>(&*reply)) co_return std::vector<std::string>{json::write(*value)};
  auto& stream = std::get<rpc::ReplyStreamPtr>(*reply);
  std::vector<std::string> items;
  for (;;) {
    auto step = co_await stream->next();
    if (!step || !*step) break;
    items.push_back(json::write(**step));
  }
  co_return items;
}

TEST(LocalImportInTheEngine, ASyncedEngineImportsAndKeepsTheLocalUploadsAfterwards) {
  TempDir dir;
  const auto data = dir.path() / "data";
  seed_local_profile(data, {.spaces = {space("sp-1", "/p")}, .chats = {{.id = "c1", .title = "First"}}, .commands = {}});
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  {
    auto core = open_synced(data);
    ASSERT_TRUE(core) << core.error().message();
    EXPECT_TRUE((*core)->get<uploads::UploadStore>()->extra_roots().empty());
    auto rpc = (*core)->rpc;
    EXPECT_EQ(*rt::block_on(runtime, call(rpc, "LocalImportStatus")),
              std::vector<std::string>{R"({"availableChats":1,"availableSpaces":1,"importedBefore":false})"});
    auto items = rt::block_on(runtime, call(rpc, "ImportLocalWorkspace"));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ(items->back(), R"({"kind":"summary","importedChats":1,"importedSpaces":1,"skippedChats":0,)"
                             R"("skippedSpaces":0,"journalsCopied":1,"ledgerRowsMerged":0,"errors":[]})");
    // The journal went to the engine's journals folder.
    EXPECT_EQ(test::read_file(journal::run_journal_path((*core)->get<journal::RunJournals>()->dir(), "c1")), journal_text("c1"));
    EXPECT_EQ((*core)->get<uploads::UploadStore>()->extra_roots(), std::vector<std::filesystem::path>{local_dir(data) / "uploads"});
  }
  auto again = open_synced(data);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->get<uploads::UploadStore>()->extra_roots(), std::vector<std::filesystem::path>{local_dir(data) / "uploads"});
  // The imported chat came back with the account's registry.
  EXPECT_TRUE((*again)->get<workspace::WorkspaceHost>()->read(
      [](const registry::RegistryDoc& d) { return registry::chat_row(d, "c1").has_value(); }));
  EXPECT_EQ(*rt::block_on(runtime, call((*again)->rpc, "LocalImportStatus")),
            std::vector<std::string>{R"({"availableChats":0,"availableSpaces":0,"importedBefore":true})"});
}

}  // namespace
}  // namespace tessarin::engine::local_import::testing
