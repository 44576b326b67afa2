// Mutate answered only once saved: a save that fails takes the call's
// registry writes back, so that neither the registry nor a later save holds
// a change the caller was told failed; a save that works keeps it.
#include <atomic>

#include "base/runtime/task.hpp"
#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

// The file store, refusing every save while `full` is set.
struct FillableStore final : SnapshotStore {
  FileSnapshotStore file;
  std::atomic<bool> full{false};
  explicit FillableStore(std::filesystem::path folder) : file(std::move(folder)) {}
  Result<std::optional<std::string>> load() override { return file.load(); }
  Result<void> save(std::string_view text) override {
    if (full.load()) return fail("database or disk is full");
    return file.save(text);
  }
};

struct Keep : ::testing::Test {
  TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<FillableStore> store = std::make_shared<FillableStore>(dir.path());
  std::shared_ptr<WorkspaceHost> host;
  std::shared_ptr<MutateServices> services = std::make_shared<MutateServices>();

  Keep() {
    auto loaded = load_workspace_host(store, host_options());
    EXPECT_TRUE(loaded);
    host = *loaded;
    services->registry = host;
  }

  std::string call(std::string_view params) {
    auto read = api::read_mutate_params(parse(params));
    if (!read) return "err: bad params: " + read.error().message();
    auto done = rt::block_on(runtime, kept_answer(services, *read));
    return done ? *done : "no answer: " + done.error().message();
  }
  // Every chat row as the registry shows it, and as a host loaded from the
  // store shows it.
  std::string chats(const WorkspaceHost& h) const {
    std::string out;
    for (const auto& chat : h.read([](const registry::RegistryDoc& d) { return registry::chat_rows(d); }))
      out += chat.id + "=" + row_text(h, "chats", chat.id) + ";";
    return out;
  }
  std::string stored_chats() {
    auto loaded = load_workspace_host(std::make_shared<FileSnapshotStore>(dir.path()), host_options());
    EXPECT_TRUE(loaded);
    return loaded ? chats(**loaded) : "";
  }
};

TEST_F(Keep, AFailedSaveTakesEachKindOfChangeBackAndAnswersItsError) {
  const std::string device(test_device);
  ASSERT_EQ(call(R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"("})"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"kept"})"), R"({"ok":true})");
  const std::vector<std::string> refused{
      R"({"op":"createChat","chatId":"c2","deviceId":")" + device + R"("})",
      R"({"op":"renameChat","chatId":"c1","title":"refused"})",
      R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"mock","sandbox":"read-only"}})",
      R"({"op":"setChatArchived","chatId":"c1","archived":true})",
      R"({"op":"setChatHost","chatId":"c1","deviceId":"dev-b"})",
      R"({"op":"setChatBranch","chatId":"c1","branch":"feature"})",
      R"({"op":"deleteChat","chatId":"c1"})",
  };
  const auto before = chats(*host);
  ASSERT_NE(before.find("kept"), std::string::npos) << before;
  store->full = true;
  for (const auto& params : refused) {
    SCOPED_TRACE(params);
    EXPECT_TRUE(call(params).starts_with(R"(err: registry snapshot save failed: database or disk is full)"));
    EXPECT_EQ(chats(*host), before);
  }
  // Space comes back: the next save stores what was answered ok, nothing else.
  store->full = false;
  ASSERT_TRUE(host->save_registry_snapshot());
  EXPECT_EQ(stored_chats(), before);
}

TEST_F(Keep, ADeletedChatsDocumentIsForgottenOnlyOnceTheDeleteIsSaved) {
  std::vector<std::string> forgotten;
  services->forget_chat_doc = [&](std::string_view chat) { forgotten.emplace_back(chat); };
  const std::string device(test_device);
  ASSERT_EQ(call(R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"("})"), R"({"ok":true})");
  store->full = true;
  EXPECT_TRUE(call(R"({"op":"deleteChat","chatId":"c1"})").starts_with("err: registry snapshot save failed"));
  EXPECT_TRUE(forgotten.empty());
  EXPECT_NE(row_text(*host, "chats", "c1"), "none");
  store->full = false;
  EXPECT_EQ(call(R"({"op":"deleteChat","chatId":"c1"})"), R"({"ok":true})");
  EXPECT_EQ(forgotten, std::vector<std::string>{"c1"});
  EXPECT_EQ(row_text(*host, "chats", "c1"), "none");
}

TEST_F(Keep, AnAnsweredChangeIsStoredAndACallThatWritesNothingWaitsForNoSave) {
  const std::string device(test_device);
  ASSERT_EQ(call(R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"("})"), R"({"ok":true})");
  ASSERT_EQ(call(R"({"op":"renameChat","chatId":"c1","title":"stored"})"), R"({"ok":true})");
  EXPECT_EQ(stored_chats(), chats(*host));
  EXPECT_NE(stored_chats().find("stored"), std::string::npos);
  // Nothing written, nothing to save: a full store does not fail it.
  store->full = true;
  EXPECT_EQ(call(R"({"op":"setChatActivity","chatId":"missing","createdAt":1})"), "err: Session no longer exists");
  EXPECT_EQ(call(R"({"op":"renameChat","chatId":"missing","title":"x"})"), "err: Session no longer exists");
  EXPECT_EQ(call(R"({"op":"removeDevice","deviceId":")" + device + R"("})"),
            "err: bad params: cannot remove this device");
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
