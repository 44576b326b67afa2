// The diff service over a real workspace host and real git: chats in one
// checkout share one followed checkout whose id is written into their rows,
// a change is published once (to the table and the sidecar), and an
// unchanged checkout stays quiet.
#include <mutex>
#include <set>

#include "base/env/environment.hpp"
#include "diffs_support.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/workspace/support.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

struct Followed : DiffTest {
  TempDir base;
  GitRepo repo;
  std::shared_ptr<workspace::WorkspaceHost> host;
  std::shared_ptr<DiffSync> sync;
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> posts;  // checksum, chats
  std::set<std::string> active;  // chats whose agent is working

  void SetUp() override {
    repo.commit("a.txt", "one\n");
    std::filesystem::create_directories(repo.root() / "sub");
    host = workspace::testing::load_host(base / "profile", workspace::testing::host_options(nullptr, runtime.executor()));
    DiffSyncOptions options{.clock = rt::system_clock(), .env = env::Environment::from_process()};
    options.device_id = std::string(workspace::testing::test_device);
    options.data_dir = base / "data";
    options.repos = make_context(base.path());
    options.workspace = host;
    options.poll_interval = 100ms;
    options.sidecar = [this](const PublishedDiff& d, const std::vector<std::string>& chats) {
      std::lock_guard lock(mu);
      posts.emplace_back(d.diff.checksum, chats);
    };
    options.active = [this](std::string_view chat) { return active.contains(std::string(chat)); };
    options.executor = runtime.executor();
    sync = DiffSync::start(std::move(options));
  }
  void TearDown() override { run(sync->shutdown()); }

  void chat(const std::string& id, const std::filesystem::path& cwd) {
    api::CreateChat c;
    c.chat_id = id;
    c.device_id = std::string(workspace::testing::test_device);
    c.cwd = cwd.string();
    ASSERT_TRUE(workspace::create_chat(*host, c));
  }
  // Waits (at most 10 s) until `done` holds.
  template <class F>
  bool wait_until(F done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      run(rt::sleep(rt::system_clock(), 50ms));
    }
    return done();
  }
  std::size_t post_count() {
    std::lock_guard lock(mu);
    return posts.size();
  }
};

TEST_F(Followed, ChatsOfOneCheckoutShareItsPublication) {
  chat("chat-1", repo.root());
  chat("chat-2", repo.root() / "sub");
  write_file(repo.root() / "a.txt", "one\ntwo\n");
  auto published = [&] {
    auto table = sync->watch_diffs().get();
    return table->size() == 1 && (*table)[0].diff.additions == 1;
  };
  ASSERT_TRUE(wait_until([&] { return host->watch_chats().get()->size() == 2; }));
  ASSERT_TRUE(wait_until(published));
  auto table = sync->watch_diffs().get();
  const auto checkout = (*table)[0].checkout_id;
  EXPECT_EQ((*table)[0].cwd, git::canonical_or_same(repo.root()).string());
  // Both rows carry the checkout's id.
  for (const char* id : {"chat-1", "chat-2"})
    EXPECT_EQ(workspace::testing::field(*host, "chats", id, "checkoutId"), "\"" + checkout + "\"") << id;
  ASSERT_TRUE(wait_until([&] { return post_count() >= 1; }));
  {
    std::lock_guard lock(mu);
    std::vector<std::string> both = {"chat-1", "chat-2"};
    EXPECT_EQ(posts.back().second, both);
  }
  // Refreshes of an unchanged checkout publish nothing more.
  auto before = post_count();
  run(rt::sleep(rt::system_clock(), 1s));
  EXPECT_EQ(post_count(), before);
  // Its git status is on the status table.
  auto statuses = sync->watch_statuses().get();
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ((*statuses)[0].files.size(), 1u);
  EXPECT_TRUE((*statuses)[0].complete);
  // A further change is published once more.
  write_file(repo.root() / "a.txt", "one\ntwo\nthree\n");
  ASSERT_TRUE(wait_until([&] { return post_count() == before + 1; }));
  EXPECT_EQ((*sync->watch_diffs().get())[0].diff.additions, 2u);
}

// Rows keep a folder below the home folder as "~/…", as the window gives
// it: the checkout is the one the agent runs in.
TEST_F(Followed, AChatCwdUnderTheHomeFolderIsFollowed) {
  const auto saved = env::Environment::from_process().raw("HOME");
  ::setenv("HOME", repo.root().parent_path().c_str(), 1);
  chat("chat-1", "~/" + repo.root().filename().string());
  write_file(repo.root() / "a.txt", "one\ntwo\n");
  bool followed = wait_until([&] {
    auto table = sync->watch_diffs().get();
    return table->size() == 1 && (*table)[0].diff.additions == 1;
  });
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_TRUE(followed);
}

TEST_F(Followed, DiscardRequestsAreCheckedAgainstTheChatAndItsCheckout) {
  chat("chat-1", repo.root());
  chat("chat-2", repo.root() / "sub");
  write_file(repo.root() / "a.txt", "changed\n");
  ASSERT_TRUE(wait_until([&] { return sync->watch_diffs().get()->size() == 1; }));
  auto shown = run(sync->get_checkout_diff({repo.root().string(), "", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(shown) << shown.error().message();
  auto discard = [&](std::string chat_id, std::string checkout_id) {
    return run(sync->discard_working_tree({std::move(chat_id), std::move(checkout_id), shown->checksum}));
  };
  struct Case {
    std::string chat, checkout, message;
  };
  const std::vector<Case> refused = {
      {"nobody", shown->checkout_id, "chat not found"},
      {"chat-1", "another-checkout", "chat checkout changed since the confirmation was opened"},
  };
  for (const auto& c : refused) {
    auto r = discard(c.chat, c.checkout);
    ASSERT_FALSE(r) << c.chat;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // An agent at work in another chat of the same checkout blocks it.
  active.insert("chat-2");
  auto busy = discard("chat-1", shown->checkout_id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "an agent is active in this working tree");
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "changed\n");
  active.clear();
  auto done = discard("chat-1", shown->checkout_id);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "one\n");
  // The followed checkout is published again at once.
  EXPECT_EQ((*sync->watch_diffs().get())[0].diff.files.size(), 0u);
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
