/*
 * Checks what a refresh_views pass does with the registry: which views it publishes, which stale
 * pins it removes, and whether the chat list keeps up with changes to the rows. Tests change the
 * replica through Mutate calls, or through the document itself to play the part of the room, then
 * run a pass and look at the watch receivers. The chat list is held against a fresh decode of the
 * rows, and its encoded items against the JSON of that decode. The last test does the same for the
 * list that a load builds from a stored snapshot.
 */
#include "support.hpp"

#include "engine/workspace/chat_items.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

// No executor goes into host_options, so no worker refreshes in the background: after the load, a
// pass happens where a test calls refresh_views.
struct Views : ::testing::Test {
  TempDir dir;
  rt::SimClock clock;
  std::shared_ptr<WorkspaceHost> host;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  MutateServices services;

  // Leaves c3 as the one remaining chat but pins for c1, c2 and c3. The pins are made before the
  // deletions, so that two of them point at chats that are gone.
  void open(std::string platform = "linux") {
    auto options = host_options(&clock);
    options.platform = std::move(platform);
    host = load_host(dir.path(), options);
    services.registry = host;
    host->attach_client(client);
    for (const char* p : {R"({"op":"createChat","chatId":"c1","deviceId":"dev-a"})",
                          R"({"op":"createChat","chatId":"c2","deviceId":"dev-a"})",
                          R"({"op":"createChat","chatId":"c3","deviceId":"dev-a"})",
                          R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c1"}})",
                          R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c2"}})",
                          R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c3"}})",
                          R"({"op":"deleteChat","chatId":"c1"})", R"({"op":"deleteChat","chatId":"c2"})"})
      EXPECT_NE(mutate(services, p).find("ok"), std::string::npos) << p;
  }
  std::vector<std::string> pins() const {
    return host->read([](const registry::RegistryDoc& doc) {
      std::vector<std::string> out;
      for (auto& p : registry::sidebar_pins(doc)) out.push_back(p.id);
      return out;
    });
  }
  bool marker() const {
    return host->read([](const registry::RegistryDoc& doc) { return registry::sidebar_pins_initialized(doc); });
  }
};

TEST_F(Views, PinsOfDeletedChatsStayUntilTheRoomHasSynced) {
  open();
  // The pin changes above set the marker; take it away to see who writes it.
  host->write([](registry::RegistryDoc& doc) { doc.queue_row_deletes({{"preferences", "sidebarPins"}}); });
  refresh_views(*host, false);
  EXPECT_EQ(pins(), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_FALSE(marker());

  client->is_synced = true;
  // Both counts are taken just before the cleaning pass, so the checks below measure that pass
  // alone.
  const auto revision = host->revision();
  const int nudges = client->nudges;
  refresh_views(*host, false);
  EXPECT_EQ(pins(), std::vector<std::string>{"c3"});
  EXPECT_TRUE(marker());
  EXPECT_EQ(host->revision(), revision + 1);  // once, whatever the number of pins removed
  EXPECT_EQ(client->nudges, nudges + 1);
  // The prefs view shows the cleaned pins after the same pass, so the cleaning has to come before
  // the prefs are read for publishing.
  EXPECT_EQ(host->prefs().pinned_session_ids, std::vector<std::string>{"c3"});
  EXPECT_TRUE(host->prefs().synced);

  // Nothing left to do: no announcement.
  refresh_views(*host, false);
  EXPECT_EQ(host->revision(), revision + 1);
}

TEST_F(Views, ACloudMachineNeverCleansPins) {
  open("cloud");
  client->is_synced = true;
  // The client is synced here, so it is the platform alone that keeps the stale pins.
  refresh_views(*host, false);
  EXPECT_EQ(pins(), (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(Views, EachViewIsPublishedOnlyWhenItChanged) {
  open();
  // Publishes what open wrote before anything is subscribed, so the receivers start with no change
  // outstanding.
  refresh_views(*host, false);
  auto chats = host->watch_chats();
  auto devices = host->watch_devices();
  auto spaces = host->watch_spaces();
  auto sessions = host->watch_registry_sessions();
  auto prefs = host->watch_prefs();
  auto mesh = host->watch_mesh();

  refresh_views(*host, false);
  for (bool changed : {chats.has_changed(), devices.has_changed(), spaces.has_changed(), sessions.has_changed(),
                       prefs.has_changed(), mesh.has_changed()})
    EXPECT_FALSE(changed);
  // The flag sends out the device list even when it is equal to the last one, and leaves the chats
  // alone. Reading devices afterwards marks that value as seen, which the check after the next
  // pass relies on.
  refresh_views(*host, true);
  EXPECT_TRUE(devices.has_changed());
  EXPECT_FALSE(chats.has_changed());
  (void)devices.get();

  ASSERT_EQ(mutate(services, R"({"op":"renameChat","chatId":"c3","title":"Renamed"})"), R"({"ok":true})");
  ASSERT_EQ(mutate(services, R"({"op":"setMesh","agents":false})"), R"({"ok":true})");
  refresh_views(*host, false);
  EXPECT_TRUE(chats.has_changed());
  EXPECT_TRUE(mesh.has_changed());
  EXPECT_FALSE(devices.has_changed());
  EXPECT_FALSE(spaces.has_changed());
  ASSERT_EQ(chats.get()->size(), 1u);
  EXPECT_EQ(chats.get()->at(0).title, "Renamed");
  EXPECT_FALSE(mesh.get().agents);

  // A device's last-seen time alone is a change of the device list.
  host->write([&](registry::RegistryDoc& doc) {
    doc.queue_row_op("devices", "dev-a", registry::RowOpKind::Update, {{"lastSeenAt", json::Value(1)}});
  });
  refresh_views(*host, false);
  EXPECT_TRUE(devices.has_changed());
  // Reading the revision first gives the base: one changed preference then raises it by exactly
  // one.
  const auto before = prefs.get().revision;
  ASSERT_EQ(mutate(services, R"({"op":"setLimitResume","on":false})"), R"({"ok":true})");
  refresh_views(*host, false);
  EXPECT_EQ(prefs.get().revision, before + 1);
  EXPECT_FALSE(prefs.get().limit_resume.on);
}

TEST_F(Views, ARowChangedFromTheRoomUnderAnOlderClockIsStillSeen) {
  open();
  refresh_views(*host, false);
  // The room's copy of c3: its title written later than anything else, its
  // branch changed by a peer under a clock older than that title's.
  auto row = host->read([](const registry::RegistryDoc& doc) { return *doc.row_value("chats", "c3"); });
  row.fields["title"] = json::Value("Peer title");
  row.clocks["title"] = "9999999999999-000000-peer";
  host->with_doc([&](registry::RegistryDoc& doc) { doc.store_row(row); });
  refresh_views(*host, false);
  EXPECT_EQ(host->watch_chats().get()->at(0).title, "Peer title");
  row.fields["branch"] = json::Value("peer-branch");
  // 5000000000000 is below the title's 9999999999999, so the newest clock in the row stays the
  // same. A pass that compared just that clock would miss the new branch.
  row.clocks["branch"] = "5000000000000-000000-peer";
  host->with_doc([&](registry::RegistryDoc& doc) { doc.store_row(row); });
  refresh_views(*host, false);
  EXPECT_EQ(host->watch_chats().get()->at(0).branch, "peer-branch");
  // A row deleted by the room leaves the list.
  row.deleted = true;
  // The deleted flag is set with the clocks left as they were, so the removal too has to be
  // noticed without a newer clock.
  host->with_doc([&](registry::RegistryDoc& doc) { doc.store_row(row); });
  refresh_views(*host, false);
  EXPECT_TRUE(host->watch_chats().get()->empty());
}

// Runs a series of changes on one replica and makes a pass after each. However little of the list
// a pass rebuilds, the result must equal a full decode, and chats that did not change must keep
// their shared records.
TEST_F(Views, TheChatListMatchesAFreshReadAfterEveryKindOfChange) {
  open();
  // Ids and titles, to show a difference readably.
  auto titles = [](const std::vector<registry::Chat>& chats) {
    std::vector<std::string> out;
    for (const auto& c : chats) out.push_back(c.id + ":" + c.title.value_or(""));
    return out;
  };
  // Decodes the chat rows anew from the document, which makes it the reference for the published
  // list.
  auto fresh = [&] { return host->read([](const registry::RegistryDoc& doc) { return registry::chat_rows(doc); }); };
  // Copies c3's row under another id. The id stands both in the row and among its fields, so both
  // are replaced; the high clock makes the title the latest write.
  auto peer_row = [&](std::string id, std::string title) {
    auto row = host->read([](const registry::RegistryDoc& doc) { return *doc.row_value("chats", "c3"); });
    row.id = id;
    row.fields["id"] = json::Value(std::move(id));
    row.fields["title"] = json::Value(std::move(title));
    row.clocks["title"] = "9999999999999-000000-peer";
    return row;
  };
  // The steps build on each other, so their order matters: queueing has to be on before the queued
  // rename, that rename has to exist before its batch is dropped, and c8 has to be stored before
  // it is deleted.
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a rename stored at once",
       [&] { ASSERT_EQ(mutate(services, R"({"op":"renameChat","chatId":"c3","title":"One"})"), R"({"ok":true})"); }},
      {"the replica starts queueing its writes for the room",
       [&] { host->with_doc([](registry::RegistryDoc& doc) { doc.set_local_only(false); }); }},
      {"a queued rename",
       [&] { ASSERT_EQ(mutate(services, R"({"op":"renameChat","chatId":"c3","title":"Two"})"), R"({"ok":true})"); }},
      {"the queued writes dropped unstored",
       [&] {
         // A change is withdrawn here without a row being stored, so a list that followed stored
         // rows alone would keep the title Two.
         host->with_doc([](registry::RegistryDoc& doc) {
           for (const auto& batch : doc.take_unsent_batches()) doc.drop_batch(batch.batch);
         });
       }},
      {"a chat received from the room",
       [&] {
         auto row = peer_row("c9", "From the room");
         host->with_doc([&](registry::RegistryDoc& doc) { doc.store_row(row); });
       }},
      {"the room's full state replaces the tables",
       [&] {
         auto row = peer_row("c7", "Only this");
         // The same number is passed to queue_reseed as the first argument.
         row.seq = 5;
         host->with_doc([&](registry::RegistryDoc& doc) { (void)doc.queue_reseed(5, true, 0, {row}); });
       }},
      {"more stored rows than the replica remembers",
       [&] {
         auto row = peer_row("c8", "");
         host->with_doc([&](registry::RegistryDoc& doc) {
           // The bound is inclusive, so this makes capacity + 1 stores, one more than the log is
           // sized for, and the pass cannot rely on the log to learn what changed. A new title
           // each round makes every store a real change.
           for (std::size_t i = 0; i <= registry::RowWriteLog::capacity; ++i) {
             row.fields["title"] = json::Value("t" + std::to_string(i));
             doc.store_row(row);
           }
         });
       }},
      {"a chat deleted", [&] { ASSERT_EQ(mutate(services, R"({"op":"deleteChat","chatId":"c8"})"), R"({"ok":true})"); }},
  };
  // The bytes a WatchChats item holds.
  auto encoded = [](const std::vector<registry::Chat>& chats) {
    json::Array out;
    for (const auto& c : chats) out.push_back(json::to_value(c));
    return json::write(json::Value(std::move(out)));
  };
  refresh_views(*host, false);
  auto before = host->watch_chats().get();
  ChatItems open_stream;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    refresh_views(*host, false);
    const auto list = host->watch_chats().get();
    const auto& shown = *list;
    const auto read = fresh();
    EXPECT_EQ(titles(shown.records()), titles(read));
    EXPECT_TRUE(shown == read);
    // A stream open through every step and a new one each step join the
    // shared texts into the list as it stands.
    EXPECT_EQ(std::string(open_stream.prepare(list).value()), encoded(read));
    EXPECT_EQ(std::string(ChatItems{}.prepare(list).value()), encoded(read));
    // The call form gives a JSON value instead of joined text; written out, it must come to the
    // same bytes.
    EXPECT_EQ(json::write(ChatItems{}(list)), encoded(read));
    // A chat the step left as it was keeps its shared record, text and all.
    for (const auto& chat : list->shared()) {
      const auto& id = chat->record().id;
      auto was = std::ranges::find(before->shared(), id, [](const auto& c) { return c->record().id; });
      // This compares pointers, not contents: an equal record in a new object would mean that the
      // pass rebuilt a chat it could have shared. Chats that are new or changed in this step are
      // exempt.
      if (was != before->shared().end() && (*was)->record() == chat->record()) EXPECT_EQ(*was, chat) << id;
    }
    before = list;
  }
  // Makes sure the comparisons did not end up matching one empty list against another.
  EXPECT_FALSE(fresh().empty());
}


// A start over thousands of chats decodes the first pass on several
// threads: the list, and the items a stream joins from it, are what a
// fresh read of the replica gives, without the row that does not read or
// the deleted one.
TEST(ViewsAtLoad, ThousandsOfChatsShowAsAFreshReadShowsThem) {
  TempDir dir;
  rt::SimClock clock;
  {
    auto host = load_host(dir.path(), host_options(&clock));
    host->write([](registry::RegistryDoc& doc) {
      // Of the 2500 rows, chat-7 has a number for its title and does not read, and chat-9 is
      // deleted below, which leaves the 2498 expected after the second load.
      for (int i = 0; i < 2500; ++i) {
        const auto id = "chat-" + std::to_string(i);
        registry::FieldMap set{{"id", json::Value(id)},
                               {"deviceId", json::Value("dev-a")},
                               {"title", i == 7 ? json::Value(7) : json::Value("Chat " + std::to_string(i))},
                               {"createdAt", json::Value(1000 + i)}};
        doc.queue_row_op("chats", id, registry::RowOpKind::Upsert, std::move(set));
      }
      doc.queue_row_deletes({{"chats", "chat-9"}});
    });
    // Without an executor there is no worker to write the snapshot, so it is saved by hand before
    // this host goes out of scope.
    ASSERT_TRUE(host->save_registry_snapshot());
  }
  auto host = load_host(dir.path(), host_options(&clock));
  const auto read = host->read([](const registry::RegistryDoc& doc) { return registry::chat_rows(doc); });
  ASSERT_EQ(read.size(), 2498u);
  // No refresh_views call comes before this: the list must already be complete when load_host
  // returns.
  const auto list = host->watch_chats().get();
  EXPECT_TRUE(*list == read);
  json::Array encoded;
  for (const auto& c : read) encoded.push_back(json::to_value(c));
  EXPECT_EQ(std::string(ChatItems{}.prepare(list).value()), json::write(json::Value(std::move(encoded))));
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
