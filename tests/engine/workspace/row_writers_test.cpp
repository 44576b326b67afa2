/*
 * Calls the workspace functions that write chat, space and session rows, then reads the replica
 * back as text to check which fields were written and which were left alone. The tests share a
 * host loaded from a temporary folder, a simulated clock that gives the times and dated folders
 * they expect, and a fake client that counts nudges. A test of signalling takes the host's
 * revision before a call and compares it after, so nothing else may write in between. Tests that
 * look at the queued operations themselves load a second host from its own folder with local_only
 * off.
 */
#include <fstream>
#include <thread>

#include "proto/paths_and_schedules.hpp"
#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

struct RowWriters : ::testing::Test {
  TempDir dir;
  rt::SimClock clock;
  // Must stay declared after dir and clock: its initialiser uses both, members are initialised in
  // declaration order, and the reverse order of destruction lets go of this pointer before the
  // clock and folder go.
  std::shared_ptr<WorkspaceHost> host = load_host(dir.path(), host_options(&clock));
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  RowWriters() { host->attach_client(client); }

  std::size_t queued_ops() const {
    return host->read([](const registry::RegistryDoc& doc) {
      std::size_t n = 0;
      for (const auto& b : doc.pending()) n += b.ops.size();
      return n;
    });
  }
  // Queues the devices row straight into the document, with the id doubling as the name. The
  // capabilities are what matter to callers: they decide which default folder a new chat on that
  // device gets.
  void add_device(const std::string& id, std::vector<std::string> capabilities) {
    json::Array caps;
    for (auto& c : capabilities) caps.push_back(json::Value(c));
    host->write([&](registry::RegistryDoc& doc) {
      doc.queue_row_op("devices", id, registry::RowOpKind::Upsert,
                       {{"id", json::Value(id)}, {"name", json::Value(id)}, {"platform", json::Value("linux")},
                        {"capabilities", json::Value(std::move(caps))}});
    });
  }
  // Uses the simulated clock rather than the real date, so the expected folder carries the same
  // day as the one the host writes, even when a run crosses midnight.
  std::string scratch_today(std::string_view chat) const {
    return proto::dated_slug(chat, Timestamp{std::chrono::milliseconds(clock.wall_ms())});
  }
};

TEST_F(RowWriters, AGuardedWriterOnAChatWithoutARowWritesNothingButStillSignals) {
  const auto revision = host->revision();
  EXPECT_FALSE(set_chat_title(*host, "nobody", "Title"));
  EXPECT_EQ(row_text(*host, "chats", "nobody"), "none");
  EXPECT_EQ(host->revision(), revision + 1);
  // Counted before any chat is created, so the single nudge belongs to the refused write above.
  EXPECT_EQ(client->nudges, 1);

  ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device)}));
  EXPECT_TRUE(set_chat_title(*host, "c1", "Title"));
  EXPECT_TRUE(set_chat_branch(*host, "c1", "tessarin/x"));
  EXPECT_TRUE(set_chat_cwd(*host, "c1", "/w"));
  set_harness_session(*host, "c1", "s-1", "/w", proto::HarnessKind::Mock);
  // Fields come back as JSON text, so a string is compared with its quotes. A missing field reads
  // as absent without quotes, and a missing row as none.
  EXPECT_EQ(field(*host, "chats", "c1", "title"), R"("Title")");
  EXPECT_EQ(field(*host, "chats", "c1", "branch"), R"("tessarin/x")");
  EXPECT_EQ(field(*host, "chats", "c1", "harnessSessionHarness"), R"("mock")");
}

TEST_F(RowWriters, AChatConfigGoesOnlyIntoAnExistingRowAndWatchersWakeEitherWay) {
  doc::ChatConfig config;
  config.harness = proto::HarnessKind::Codex;
  config.model = "gpt-5";
  auto revision = host->revision();
  auto missing = set_chat_config(*host, "nobody", config);
  // The result has two layers: the outer one says the call did not fail, the inner bool whether a
  // row was there to write. A chat without a row is a success holding false, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(row_text(*host, "chats", "nobody"), "none");
  EXPECT_EQ(host->revision(), revision + 1);
  EXPECT_EQ(client->nudges, 1);

  ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device)}));
  // Taken again because creating the chat came in between; the check below must count the config
  // write alone.
  revision = host->revision();
  auto written = set_chat_config(*host, "c1", config);
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(field(*host, "chats", "c1", "config"), json::write(json::to_value(config)));
  EXPECT_EQ(host->revision(), revision + 1);
}

TEST_F(RowWriters, TheLastMessageCreatesAMinimalRowAndKeepsTheFirst120Characters) {
  // No chat was created first, so this call has to make the row itself, with this device as its
  // owner and no folder.
  set_last_message(*host, "c1", std::string(300, 'x'));
  EXPECT_EQ(field(*host, "chats", "c1", "deviceId"), R"("dev-a")");
  EXPECT_EQ(field(*host, "chats", "c1", "cwd"), "absent");
  EXPECT_EQ(field(*host, "chats", "c1", "lastMessagePreview"), "\"" + std::string(120, 'x') + "\"");
  EXPECT_EQ(field(*host, "chats", "c1", "lastMessageAt"), std::to_string(clock.wall_ms()));

  // Tells a limit in characters from one in bytes: 130 of these take 260 bytes, and the 120 kept
  // take 240. A cut at 120 bytes would keep only 60 of them.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";  // é, two bytes each
  set_last_message(*host, "c1", wide);
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(field(*host, "chats", "c1", "lastMessagePreview"), json::write(json::Value(expected)));
}

TEST_F(RowWriters, AHomeOrScratchFolderGivesTheChatAScratchFolderAndNoSpace) {
  // A bare home folder is replaced by the chat's dated scratch folder, while a path already under
  // the scratch folder, as for c2 below, is kept and only loses the blanks around it.
  ASSERT_TRUE(ensure_chat_row(*host, "Chat-ABCDEF123", std::string("~")));
  EXPECT_EQ(field(*host, "chats", "Chat-ABCDEF123", "cwd"), "\"" + scratch_today("Chat-ABCDEF123") + "\"");
  EXPECT_EQ(field(*host, "chats", "Chat-ABCDEF123", "spaceId"), "absent");

  ASSERT_TRUE(ensure_chat_row(*host, "c2", std::string("  ~/.tessarin/scratch/mine  ")));
  EXPECT_EQ(field(*host, "chats", "c2", "cwd"), R"("~/.tessarin/scratch/mine")");
  EXPECT_TRUE(host->read([](const registry::RegistryDoc& d) { return registry::space_rows(d).empty(); }));

  // An existing row is left as it is.
  ASSERT_TRUE(ensure_chat_row(*host, "c2", std::string("/elsewhere")));
  EXPECT_EQ(field(*host, "chats", "c2", "cwd"), R"("~/.tessarin/scratch/mine")");
}

TEST_F(RowWriters, AWorktreeFolderJoinsTheSpaceOfItsMainRepository) {
  const auto repo = dir / "repo";
  make_repo(repo);
  git(repo, "worktree add -q -b tessarin/one " + (dir / "wt-one").string());
  git(repo, "worktree add -q -b tessarin/two " + (dir / "wt-two").string());

  // No space of this device holds the repository: one is made at its main
  // folder, not at the worktree.
  ASSERT_TRUE(ensure_chat_row(*host, "c1", (dir / "wt-one").string()));
  auto spaces = host->read([](const registry::RegistryDoc& d) { return registry::space_rows(d); });
  // Has to stop the test on failure, since the lines below index the first space.
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].path, repo.string());
  EXPECT_EQ(field(*host, "chats", "c1", "spaceId"), "\"" + spaces[0].id + "\"");
  EXPECT_EQ(field(*host, "chats", "c1", "cwd"), "\"" + (dir / "wt-one").string() + "\"");

  // A second worktree of the same repository finds that space.
  ASSERT_TRUE(ensure_chat_row(*host, "c2", (dir / "wt-two").string()));
  EXPECT_EQ(field(*host, "chats", "c2", "spaceId"), "\"" + spaces[0].id + "\"");
  // So does the main folder itself, by its path.
  ASSERT_TRUE(ensure_chat_row(*host, "c3", repo.string()));
  EXPECT_EQ(field(*host, "chats", "c3", "spaceId"), "\"" + spaces[0].id + "\"");
  EXPECT_EQ(host->read([](const registry::RegistryDoc& d) { return registry::space_rows(d).size(); }), 1u);

  // A `.git` file alone is no worktree of it: a folder whose `.git` names a
  // git folder of its worktrees that does not exist, or one that names
  // another back, gets a space of its own.
  for (const auto& [chat, admin] : std::vector<std::pair<std::string, std::string>>{{"c4", "nowhere"},
                                                                                    {"c5", "wt-one"}}) {
    const auto planted = dir / ("planted-" + chat);
    std::filesystem::create_directories(planted);
    // Git names a worktree's folder under .git/worktrees after the last part of its path. So
    // nowhere does not exist, while wt-one does, but its own record points back to the wt-one
    // folder and not to planted-c5.
    std::ofstream(planted / ".git") << "gitdir: " << (repo / ".git" / "worktrees" / admin).string() << "\n";
    ASSERT_TRUE(ensure_chat_row(*host, chat, planted.string()));
    EXPECT_NE(field(*host, "chats", chat, "spaceId"), "\"" + spaces[0].id + "\"") << admin;
  }
}

TEST_F(RowWriters, AWorktreeFindsASpaceRegisteredUnderAnotherPathToTheSameFolder) {
  const auto repo = dir / "repo";
  make_repo(repo);
  git(repo, "worktree add -q -b tessarin/one " + (dir / "wt").string());
  std::filesystem::create_directory_symlink(repo, dir / "link");
  // The space is registered under the link, while the worktree leads to the real repository path.
  // The two differ as text, so s1 is found only if folders are compared by what they resolve to.
  ASSERT_EQ(mutate({.registry = host},
                   R"({"op":"createSpace","spaceId":"s1","deviceId":"dev-a","path":")" + (dir / "link").string() + "\"}"),
            R"({"ok":true})");
  ASSERT_TRUE(ensure_chat_row(*host, "c1", (dir / "wt").string()));
  EXPECT_EQ(field(*host, "chats", "c1", "spaceId"), R"("s1")");
}

TEST_F(RowWriters, CreatingAChatDecidesItsDeviceAndFolder) {
  add_device("old-mac", {});
  add_device("new-mac", {"projectless-scratch-v1"});
  ASSERT_EQ(mutate({.registry = host}, R"({"op":"createSpace","spaceId":"s1","deviceId":"new-mac","path":"/p"})"),
            R"({"ok":true})");
  struct Case {
    api::CreateChat chat;
    std::string device;
    std::string cwd;
  };
  // A space supplies both device and folder unless a folder is given: a gets /p, b keeps /p/sub.
  // Without a folder, the device's capabilities decide: new-mac gets a dated scratch folder, while
  // old-mac, which lacks the capability, and gone-device, which has no row, get the plain home
  // folder. In f the home folder is asked for outright on this device and still becomes a scratch
  // folder.
  const std::vector<Case> cases = {
      {{.chat_id = "a", .space_id = "s1"}, "new-mac", "/p"},
      {{.chat_id = "b", .space_id = "s1", .cwd = "/p/sub"}, "new-mac", "/p/sub"},
      {{.chat_id = "c", .device_id = "old-mac"}, "old-mac", "~"},
      {{.chat_id = "d", .device_id = "gone-device"}, "gone-device", "~"},
      {{.chat_id = "e", .device_id = "new-mac"}, "new-mac", scratch_today("e")},
      {{.chat_id = "f", .device_id = std::string(test_device), .cwd = "~"}, "dev-a", scratch_today("f")},
      {{.chat_id = "g", .device_id = "old-mac", .cwd = "/their/folder"}, "old-mac", "/their/folder"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(create_chat(*host, c.chat)) << c.chat.chat_id;
    EXPECT_EQ(field(*host, "chats", c.chat.chat_id, "deviceId"), "\"" + c.device + "\"") << c.chat.chat_id;
    EXPECT_EQ(field(*host, "chats", c.chat.chat_id, "cwd"), "\"" + c.cwd + "\"") << c.chat.chat_id;
    EXPECT_EQ(field(*host, "chats", c.chat.chat_id, "roomGen"), "2");
  }
  EXPECT_EQ(field(*host, "chats", "a", "spaceId"), R"("s1")");
  EXPECT_EQ(field(*host, "chats", "c", "spaceId"), "absent");
}

TEST_F(RowWriters, CreatingAnExistingChatChangesNothingAndSignalsNobody) {
  ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = std::string(test_device), .cwd = "/a"}));
  const auto before = row_text(*host, "chats", "c1");
  const auto revision = host->revision();
  // Succeeds although device and folder differ from the first call: the existing row wins and the
  // new values are dropped. Unlike the guarded writers, it leaves the revision alone.
  ASSERT_TRUE(create_chat(*host, {.chat_id = "c1", .device_id = "other", .cwd = "/b"}));
  EXPECT_EQ(row_text(*host, "chats", "c1"), before);
  EXPECT_EQ(host->revision(), revision);

  auto none = create_chat(*host, {.chat_id = "c2"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "createChat needs a spaceId or a deviceId");
  auto missing = create_chat(*host, {.chat_id = "c2", .space_id = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such space: nope");
  // Checked after both refusals, so neither left a partial row behind.
  EXPECT_EQ(row_text(*host, "chats", "c2"), "none");

  // A parent id of blanks counts as no parent, and the field is left out rather than stored as
  // blanks.
  ASSERT_TRUE(create_chat(*host, {.chat_id = "c3", .device_id = std::string(test_device), .parent_chat_id = "  "}));
  EXPECT_EQ(field(*host, "chats", "c3", "parentChatId"), "absent");
}

TEST_F(RowWriters, ConcurrentCreatesOfOneChatMakeOneRow) {
  auto options = host_options(&clock);
  options.local_only = false;  // every queued write stays visible
  TempDir other;
  auto synced = load_host(other.path(), options);
  constexpr int thread_count = 8;
  std::vector<std::thread> threads;
  // The threads name different devices and folders. Looking for the row and writing it must be one
  // step, or two threads could both find none and both queue one. A thread that loses must not
  // leave a space for its own folder either.
  for (int i = 0; i < thread_count; ++i)
    threads.emplace_back([&, i] {
      (void)create_chat(*synced, {.chat_id = "same", .device_id = "dev-" + std::to_string(i)});
      (void)ensure_chat_row(*synced, "also-same", std::string("/folder-" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  // Chats are counted by id, but spaces share one key because their ids are not known here; one
  // space made per thread would show as 8 instead of 1.
  auto upserts = synced->read([](const registry::RegistryDoc& doc) {
    std::map<std::string, int> n;
    for (const auto& b : doc.pending())
      for (const auto& op : b.ops)
        if (op.kind == "chats" || op.kind == "spaces") ++n[op.kind + "/" + (op.kind == "chats" ? op.id : "*")];
    return n;
  });
  EXPECT_EQ(upserts["chats/same"], 1);
  EXPECT_EQ(upserts["chats/also-same"], 1);
  EXPECT_EQ(upserts["spaces/*"], 1);
}

TEST_F(RowWriters, DeletingRowsQueuesBothDeletesUnderOneStampRowOrNot) {
  auto options = host_options(&clock);
  options.local_only = false;
  TempDir other;
  auto synced = load_host(other.path(), options);
  // False reports that there was no row, yet the deletes are queued all the same, as the last
  // batch shows.
  EXPECT_FALSE(delete_chat_rows(*synced, "ghost"));
  auto last = synced->read([](const registry::RegistryDoc& doc) { return doc.pending().back(); });
  ASSERT_EQ(last.ops.size(), 2u);
  EXPECT_EQ(last.ops[0].kind, "chats");
  EXPECT_EQ(last.ops[1].kind, "sessions");
  EXPECT_EQ(last.ops[0].hlc, last.ops[1].hlc);

  ASSERT_TRUE(create_chat(*synced, {.chat_id = "c1", .device_id = std::string(test_device)}));
  EXPECT_TRUE(delete_chat_rows(*synced, "c1"));
  EXPECT_EQ(row_text(*synced, "chats", "c1"), "none");
}

TEST_F(RowWriters, UnarchivingMarksAChatWithUnseenMessagesAsSeen) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> message_at;
    std::optional<std::int64_t> seen_at;
    bool marked;
  };
  // Unarchiving moves the seen time to now unless the chat was seen strictly after its last
  // message. Message 100 with seen 100 is marked, message 100 with seen 150 keeps 150. A chat
  // never seen is marked even without messages; one seen at 100 without messages keeps 100.
  const std::vector<Case> cases = {
      {"unread", 200, 100, true},    {"seen-at-last", 100, 100, true}, {"never-seen", 100, std::nullopt, true},
      {"seen-after", 100, 150, false}, {"no-messages", std::nullopt, 100, false},
      {"blank", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(create_chat(*host, {.chat_id = c.id, .device_id = std::string(test_device)}));
    registry::FieldMap set;
    if (c.message_at) set.emplace("lastMessageAt", json::Value(*c.message_at));
    if (c.seen_at) set.emplace("lastSeenAt", json::Value(*c.seen_at));
    if (!set.empty())
      host->write([&](registry::RegistryDoc& doc) {
        // The map is moved out here, which is fine because each case builds its own.
        doc.queue_row_op("chats", c.id, registry::RowOpKind::Update, std::move(set));
      });
    auto r = set_chat_archived(*host, c.id, true);
    ASSERT_TRUE(r && *r);
    r = set_chat_archived(*host, c.id, false);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(field(*host, "chats", c.id, "archived"), "false");
    auto expected = c.marked ? std::to_string(clock.wall_ms()) : (c.seen_at ? std::to_string(*c.seen_at) : "absent");
    EXPECT_EQ(field(*host, "chats", c.id, "lastSeenAt"), expected) << c.id;
  }
  auto missing = set_chat_archived(*host, "ghost", true);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(RowWriters, ASessionRowIsWrittenWhole) {
  registry::Session s;
  s.chat_id = "c1";
  s.device_id = std::string(test_device);
  s.status = registry::ChatActivity::Working;
  s.updated_at = registry::registry_time(42);
  s.running_subagents = 2;
  put_session(*host, s);
  // Absent values are written as nulls, which the replica keeps as absent
  // fields with their clocks.
  EXPECT_EQ(row_text(*host, "sessions", "c1"),
            R"({"chatId":"c1","deviceId":"dev-a","runningSubagents":2,"status":"working","updatedAt":42})");
  auto clocks = host->read([](const registry::RegistryDoc& doc) { return doc.tables().at("sessions").at("c1").clocks; });
  // Five fields show in the row above but nine carry clocks: the other four were written as nulls.
  // Leaving absent values out of the write would bring this down to five.
  EXPECT_EQ(clocks.size(), 9u);
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
