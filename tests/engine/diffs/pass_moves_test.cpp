// A pass after a change places again only the chats it names, and what it
// keeps of every checkout's chats matches a pass over every row: a chat that
// moves to another checkout leaves the first, a new one joins, a deleted one
// leaves, one archived with no window watching is let go, and a window's
// interest coming or going places that chat again though its row did not
// change. What a checkout holds shows in the chats its publication names.
#include <map>
#include <mutex>

#include "diffs_support.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using Chats = std::vector<std::string>;

struct PassMoves : DiffTest {
  TempDir base;
  GitRepo first{"first"};
  GitRepo second{"second"};
  std::shared_ptr<const repos::RepoContext> context = make_context(base.path());
  std::shared_ptr<DiffSync> sync;
  std::mutex mu;
  std::map<std::string, Chats> posted;  // the chats of each checkout's last publication
  std::vector<registry::Chat> rows;
  int edits = 0;

  void SetUp() override {
    first.commit("a.txt", "one\n");
    second.commit("a.txt", "one\n");
    DiffSyncOptions options{.clock = rt::system_clock(), .env = env::Environment::from_process()};
    options.device_id = "device-1";
    options.data_dir = base / "data";
    options.repos = context;
    options.sidecar = [this](const PublishedDiff& d, const Chats& chats) {
      std::lock_guard lock(mu);
      posted[d.checkout_id] = chats;
    };
    sync = DiffSync::start(std::move(options));
  }

  std::string checkout_of(const GitRepo& repo) {
    auto found = run(repos::git_root(*context, repo.root()));
    EXPECT_TRUE(found.has_value());
    return found ? found->checkout_id : "";
  }
  // Puts the chat's row (in id order, as the host's list is), replacing one
  // of the same id.
  void put(std::string id, const GitRepo& repo, bool archived = false) {
    std::erase_if(rows, [&](const registry::Chat& c) { return c.id == id; });
    registry::Chat chat;
    chat.id = std::move(id);
    chat.device_id = "device-1";
    chat.archived = archived;
    chat.cwd = repo.root().string();
    rows.push_back(std::move(chat));
    std::ranges::sort(rows, {}, &registry::Chat::id);
  }
  void drop(const std::string& id) {
    std::erase_if(rows, [&](const registry::Chat& c) { return c.id == id; });
  }
  void pass(std::optional<Chats> changed) {
    run(sync->sync_pass(std::make_shared<const workspace::RecordList<registry::Chat>>(rows), false, std::move(changed)));
  }
  // The chats each checkout's publication names now (each checkout edited,
  // so that it publishes again); none for a checkout not followed.
  std::pair<std::optional<Chats>, std::optional<Chats>> published() {
    ++edits;
    std::pair<std::optional<Chats>, std::optional<Chats>> out;
    for (auto* repo : {&first, &second}) {
      write_file(repo->root() / "a.txt", "one\n" + std::to_string(edits) + "\n");
      const auto checkout = checkout_of(*repo);
      {
        std::lock_guard lock(mu);
        posted.erase(checkout);
      }
      run(sync->publish_now(checkout));
      std::lock_guard lock(mu);
      auto it = posted.find(checkout);
      (repo == &first ? out.first : out.second) =
          it == posted.end() ? std::nullopt : std::optional<Chats>(it->second);
    }
    return out;
  }
};

TEST_F(PassMoves, APassOverTheChangedChatsKeepsWhatAPassOverEveryRowWould) {
  put("a", first);
  put("b", first);
  put("c", second);
  pass(std::nullopt);
  EXPECT_EQ(published(), std::pair(std::optional(Chats{"a", "b"}), std::optional(Chats{"c"})));

  // b moves to the second checkout, d comes to the first, a goes.
  put("b", second);
  put("d", first);
  drop("a");
  pass(Chats{"a", "b", "d"});
  const auto after_moves = std::pair(std::optional(Chats{"d"}), std::optional(Chats{"b", "c"}));
  EXPECT_EQ(published(), after_moves);
  // A pass over every row finds the same.
  pass(std::nullopt);
  EXPECT_EQ(published(), after_moves);

  // Archived with no window watching, c is let go; b keeps the second
  // checkout followed.
  put("c", second, true);
  pass(Chats{"c"});
  EXPECT_EQ(published(), std::pair(std::optional(Chats{"d"}), std::optional(Chats{"b"})));

  // A window watching c follows it again: its row did not change.
  auto window = sync->add_viewer("c");
  pass(Chats{});
  EXPECT_EQ(published(), after_moves);
  window.reset();
}

TEST_F(PassMoves, ACheckoutWhoseChatsAreAllArchivedAndUnwatchedIsLetGo) {
  put("a", first);
  put("b", second);
  pass(std::nullopt);
  put("b", second, true);
  pass(Chats{"b"});
  EXPECT_EQ(published(), std::pair(std::optional(Chats{"a"}), std::optional<Chats>()));
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
