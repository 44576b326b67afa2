// The import in the engine: a synced engine whose account has its own
// profile folder answers both methods through its RPC service, and once the
// marker lists the account, its next open keeps the local uploads readable.
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/lifetime/device_id.hpp"
#include "support.hpp"

namespace tessarin::engine::local_import::testing {
namespace {

using namespace std::chrono_literals;

Result<std::shared_ptr<EngineCore>> open_synced(const std::filesystem::path& data) {
  auto lock = EngineLock::acquire(data, {0, 0ms});
  if (!lock) return std::unexpected(lock.error());
  auto device = load_or_create_device_id(data);
  if (!device) return std::unexpected(device.error());
  EngineProfile profile{data, data / "profiles" / "account", data / "profiles" / "account" / "uploads", "org-1",
                        "user-1", WorkspaceScope::Synced};
  return open_engine(EngineOpen{.profile = std::move(profile),
                                .device_id = *device,
                                .lock = std::move(*lock),
                                .env = Environment::from({{"HOME", (data / "home").string()}}),
                                .auth = nullptr,
                                .info = {},
                                .executor = {}});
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
    EXPECT_TRUE((*core)->uploads->extra_roots().empty());
    auto rpc = (*core)->rpc;
    EXPECT_EQ(*rt::block_on(runtime, call(rpc, "LocalImportStatus")),
              std::vector<std::string>{R"({"availableChats":1,"availableSpaces":1,"importedBefore":false})"});
    auto items = rt::block_on(runtime, call(rpc, "ImportLocalWorkspace"));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ(items->back(), R"({"kind":"summary","importedChats":1,"importedSpaces":1,"skippedChats":0,)"
                             R"("skippedSpaces":0,"journalsCopied":1,"ledgerRowsMerged":0,"errors":[]})");
    // The journal went to the engine's journals folder.
    EXPECT_EQ(test::read_file(journal::run_journal_path((*core)->journals->dir(), "c1")), journal_text("c1"));
    EXPECT_EQ((*core)->uploads->extra_roots(), std::vector<std::filesystem::path>{local_dir(data) / "uploads"});
  }
  auto again = open_synced(data);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->uploads->extra_roots(), std::vector<std::filesystem::path>{local_dir(data) / "uploads"});
  // The imported chat came back with the account's registry.
  EXPECT_TRUE((*again)->workspace->read(
      [](const registry::RegistryDoc& d) { return registry::chat_row(d, "c1").has_value(); }));
  EXPECT_EQ(*rt::block_on(runtime, call((*again)->rpc, "LocalImportStatus")),
            std::vector<std::string>{R"({"availableChats":0,"availableSpaces":0,"importedBefore":true})"});
}

}  // namespace
}  // namespace tessarin::engine::local_import::testing
