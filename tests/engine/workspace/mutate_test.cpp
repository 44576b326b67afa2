/*
 * Runs Mutate operations, given as JSON text, against a real registry host and checks three
 * things: the reply, the rows left behind and the calls made to other services. The fixture's
 * callbacks do no work; they append a line to a shared list, so the order of side effects can be
 * compared as well as their presence. A refusal is text that starts with "err: ". Rows are read
 * back as JSON text, where "none" stands for a missing row and "absent" for a missing field.
 * Operations within a test build on each other's rows, so their order matters.
 */
#include "engine/dispatch/rpc_service.hpp"
#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

// A registry with this device, an older device without the newer
// capabilities, a space of each, and chats on both.
struct Mutate : ::testing::Test {
  // The folder and the clock come before the host because members are destroyed in reverse order:
  // the host works on the folder and is given a pointer to the clock, so both must still exist
  // when it goes.
  TempDir dir;
  rt::SimClock clock;
  std::shared_ptr<WorkspaceHost> host = load_host(dir.path(), host_options(&clock));
  std::vector<std::string> calls;  // what the executor asked of the other services
  bool turn_running = false;
  MutateServices services;

  // Wires the recording callbacks first and only then runs operations, since those operations
  // already go through services. The callbacks capture this, so they are valid only as long as the
  // fixture.
  Mutate() {
    services.registry = host;
    services.end_voice_session = [this](std::string_view id) { calls.push_back("voice " + std::string(id)); };
    // Ignores the chat id: while turn_running is set, every chat counts as busy. The flag is read
    // at each call, so a test can flip it between two operations.
    services.is_turn_running = [this](std::string_view) { return turn_running; };
    services.forget_chat_doc = [this](std::string_view id) { calls.push_back("forget " + std::string(id)); };
    services.drop_design_state = [this](std::string_view id) { calls.push_back("design " + std::string(id)); };
    // One line for each call with all its ids, for example "cloud cloud-a kid1 kid2", so a test
    // can tell one call for three chats from three calls.
    services.start_cloud_teardown = [this](std::vector<std::string> ids) {
      std::string line = "cloud";
      for (auto& id : ids) line += " " + id;
      calls.push_back(line);
    };
    services.start_space_teardown = [this](std::vector<std::string> ids) {
      std::string line = "space teardown";
      for (auto& id : ids) line += " " + id;
      calls.push_back(line);
    };
    // Written straight into the registry, without a capabilities field. That gap is what makes
    // old-mac an older computer when a provider switch is checked.
    host->write([](registry::RegistryDoc& doc) {
      doc.queue_row_op("devices", "old-mac", registry::RowOpKind::Upsert,
                       {{"id", json::Value("old-mac")}, {"name", json::Value("Old")}, {"platform", json::Value("macos")}});
    });
    // Spaces come before the chats that name them, because createChat refuses an unknown space.
    for (const char* p : {R"({"op":"createSpace","spaceId":"s1","deviceId":"dev-a","path":"/p1"})",
                          R"({"op":"createSpace","spaceId":"s2","deviceId":"old-mac","path":"/p2"})",
                          R"({"op":"createChat","chatId":"c1","spaceId":"s1","config":{"harness":"mock","sandbox":"workspace-write"}})",
                          R"({"op":"createChat","chatId":"c-old","spaceId":"s2","config":{"harness":"mock","sandbox":"workspace-write"}})"})
      EXPECT_EQ(run(p), R"({"ok":true})") << p;
    // Drops whatever the set-up recorded, so that each test starts from an empty list.
    calls.clear();
  }
  std::string run(std::string_view params) { return mutate(services, params); }
  std::string chat(std::string_view id, const std::string& key) { return field(*host, "chats", id, key); }
  std::string pref(std::string_view id, const std::string& key) { return field(*host, "preferences", id, key); }
};

TEST_F(Mutate, ChatOperationsChangeTheirRowAndAnswerOk) {
  struct Case {
    std::string params;
    std::string chat;
    std::string key;
    std::string value;
  };
  // The cases run in order on the same row. createdAt is set to 10 first, and the largest 64-bit
  // value then leaves that 10 in place; the same value for lastMessageAt removes the 5000 written
  // before. Likewise, seen at 7000 is not moved back by a later 6000.
  const std::vector<Case> cases = {
      {R"({"op":"renameChat","chatId":"c1","title":"New title"})", "c1", "title", R"("New title")"},
      {R"({"op":"setChatBranch","chatId":"c1","branch":"tessarin/x"})", "c1", "branch", R"("tessarin/x")"},
      {R"({"op":"setChatCwd","chatId":"c1","cwd":"/p1/sub"})", "c1", "cwd", R"("/p1/sub")"},
      {R"({"op":"setChatHost","chatId":"c1","deviceId":"old-mac"})", "c1", "deviceId", R"("old-mac")"},
      {R"({"op":"setChatActivity","chatId":"c1","lastMessageAt":5000,"createdAt":10})", "c1", "lastMessageAt", "5000"},
      {R"({"op":"setChatActivity","chatId":"c1","createdAt":9223372036854775807})", "c1", "createdAt", "10"},
      {R"({"op":"setChatActivity","chatId":"c1","lastMessageAt":9223372036854775807})", "c1", "lastMessageAt", "absent"},
      {R"({"op":"setChatArchived","chatId":"c1","archived":true})", "c1", "archived", "true"},
      {R"({"op":"markChatSeen","chatId":"c1","at":7000})", "c1", "lastSeenAt", "7000"},
      {R"({"op":"markChatSeen","chatId":"c1","at":6000})", "c1", "lastSeenAt", "7000"},
      {R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"mock","model":"m2","sandbox":"read-only"}})", "c1",
       "config", R"({"harness":"mock","model":"m2","reasoning":null,"modelOptions":{},"sandbox":"read-only"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.params), R"({"ok":true})") << c.params;
    EXPECT_EQ(chat(c.chat, c.key), c.value) << c.params;
  }
  // Three of the eleven operations end the chat's voice session. None of them may forget its
  // document, drop design state or start a teardown.
  EXPECT_EQ(calls, (std::vector<std::string>{"voice c1", "voice c1", "voice c1"}));
}

TEST_F(Mutate, AFieldWriteOfAChatWithoutARowIsRefusedAndWritesNothing) {
  // Such a write would be dropped here and by the room alike (an update
  // makes no row): the caller is told, not answered ok.
  struct Case {
    std::string params;
    std::string key;
  };
  // Both values of archived are listed, since taking a missing chat out of the archive is refused
  // just like putting it in.
  const std::vector<Case> cases{
      {R"({"op":"renameChat","chatId":"ghost","title":"x"})", "title"},
      {R"({"op":"setChatBranch","chatId":"ghost","branch":"b"})", "branch"},
      {R"({"op":"setChatCwd","chatId":"ghost","cwd":"/p1"})", "cwd"},
      {R"({"op":"setChatHost","chatId":"ghost","deviceId":"old-mac"})", "deviceId"},
      {R"({"op":"setChatActivity","chatId":"ghost","lastMessageAt":5000})", "lastMessageAt"},
      {R"({"op":"setChatActivity","chatId":"ghost","createdAt":1})", "createdAt"},
      {R"({"op":"setChatArchived","chatId":"ghost","archived":true})", "archived"},
      {R"({"op":"setChatArchived","chatId":"ghost","archived":false})", "archived"},
      {R"({"op":"markChatSeen","chatId":"ghost","at":7000})", "lastSeenAt"},
      {R"({"op":"setChatConfig","chatId":"ghost","config":{"harness":"mock","sandbox":"read-only"}})", "config"},
  };
  // Compares the whole replica as snapshot text and not just the one row, so a write that left no
  // row but still changed other saved state would show up as well.
  const auto replica = [&] { return host->read([](const registry::RegistryDoc& d) { return d.snapshot_text(); }); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto before = replica();
    EXPECT_EQ(run(c.params), "err: Session no longer exists");
    EXPECT_EQ(chat("ghost", c.key), "none");
    EXPECT_EQ(replica(), before);
  }
  // The missing chat's sessions were left alone.
  EXPECT_TRUE(calls.empty()) << calls.front();
  // A deleted chat is refused the same way.
  ASSERT_EQ(run(R"({"op":"deleteChat","chatId":"c-old"})"), R"({"ok":true})");
  // c-old had a row until the delete above, so this shows that a late write cannot bring a deleted
  // chat back.
  EXPECT_EQ(run(R"({"op":"renameChat","chatId":"c-old","title":"x"})"), "err: Session no longer exists");
  EXPECT_EQ(run(R"({"op":"setChatCwd","chatId":"c-old","cwd":"/p2"})"), "err: Session no longer exists");
  EXPECT_EQ(chat("c-old", "title"), "none");
}

TEST_F(Mutate, CreateChatKeepsAVoiceOrchestratorOutOfTheParentAndWritesABranchEvenToAnExistingChat) {
  // Only the form with a suffix is kept out: "voice-orchestrator-x" leaves the field absent, while
  // the bare "voice-orchestrator" on the next chat is stored as its parent.
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"v1","deviceId":"dev-a","parentChatId":"voice-orchestrator-x"})"),
            R"({"ok":true})");
  EXPECT_EQ(chat("v1", "parentChatId"), "absent");
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"v2","deviceId":"dev-a","parentChatId":"voice-orchestrator"})"),
            R"({"ok":true})");
  EXPECT_EQ(chat("v2", "parentChatId"), R"("voice-orchestrator")");
  // c1 already exists on dev-a. The call is answered ok and its branch is written, but the device
  // it names is ignored, so a repeated create cannot move a chat.
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"c1","deviceId":"old-mac","branch":"tessarin/b"})"), R"({"ok":true})");
  EXPECT_EQ(chat("c1", "deviceId"), R"("dev-a")");
  EXPECT_EQ(chat("c1", "branch"), R"("tessarin/b")");

  EXPECT_EQ(run(R"({"op":"createChat","chatId":"x"})"), "err: createChat needs a spaceId or a deviceId");
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"x","spaceId":"nope"})"), "err: no such space: nope");
  // The expected text comes from the dispatch header, so the test follows the wording used there.
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"x","deviceId":"dev-a","cloud":true})"),
            "err: " + std::string(dispatch::cloud_needs_sign_in));
  // Checked once after the three refusals: none of them may leave a partly made row for x.
  EXPECT_EQ(chat("x", "id"), "none");
  // The first 16 characters are exactly "err: bad params:"; the detail after them is left open.
  EXPECT_EQ(run(R"({"op":"noSuchOp"})").substr(0, 16), "err: bad params:");
}

TEST_F(Mutate, CreateChatWithATitleMakesTheRowThatARenameRightAfterWould) {
  const std::string ok = R"({"ok":true})";
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"t1","spaceId":"s1","branch":"b","title":"Plan"})"), ok);
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"t2","spaceId":"s1","branch":"b"})"), ok);
  EXPECT_EQ(chat("t2", "title"), "absent");
  EXPECT_EQ(run(R"({"op":"renameChat","chatId":"t2","title":"Plan"})"), ok);
  EXPECT_EQ(chat("t1", "title"), R"("Plan")");
  // Turns the id in t2's row into t1 so that the two rows can be compared as a whole. The search
  // includes the quotes, hence the length of 4. The simulated clock is not advanced between the
  // creates, so the time stamps match too.
  std::string renamed = row_text(*host, "chats", "t2");
  renamed.replace(renamed.find(R"("t2")"), 4, R"("t1")");
  EXPECT_EQ(row_text(*host, "chats", "t1"), renamed);

  // An existing chat keeps its row and takes the title, as a rename would.
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"c1","deviceId":"old-mac","title":"Again"})"), ok);
  EXPECT_EQ(chat("c1", "deviceId"), R"("dev-a")");
  EXPECT_EQ(chat("c1", "title"), R"("Again")");
  // A refused createChat titles nothing.
  EXPECT_EQ(run(R"({"op":"createChat","chatId":"x","spaceId":"nope","title":"T"})"), "err: no such space: nope");
  EXPECT_EQ(chat("x", "id"), "none");
  // The array form has no position for the title.
  EXPECT_EQ(run(R"(["createChat","t3","s1",null,null,null,null,null,false])"), ok);
  EXPECT_EQ(chat("t3", "title"), "absent");
}

TEST_F(Mutate, AProviderSwitchIsRefusedWhileATurnRunsAndOnAnOlderComputer) {
  const std::string switch_c1 = R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"codex","sandbox":"workspace-write"}})";
  const std::string switch_old = R"({"op":"setChatConfig","chatId":"c-old","config":{"harness":"codex","sandbox":"workspace-write"}})";
  turn_running = true;
  EXPECT_EQ(run(switch_c1), "err: Wait for the current turn to finish before switching provider");
  // The same agent with another model is no switch.
  EXPECT_EQ(run(R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"mock","model":"m","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  // Cleared before the next call so that its refusal can only come from the older computer and not
  // from a running turn.
  turn_running = false;
  EXPECT_EQ(run(switch_old), "err: This chat's computer needs a newer Tessarin to switch provider");
  // The refused switch left the config alone. The fields that the create did not give are stored
  // as null, and modelOptions as an empty object.
  EXPECT_EQ(chat("c-old", "config"),
            R"({"harness":"mock","model":null,"reasoning":null,"modelOptions":{},"sandbox":"workspace-write"})");
  // The same request that was refused during the turn goes through now: dev-a announces the
  // provider-switch capability and nothing is running.
  EXPECT_EQ(run(switch_c1), R"({"ok":true})");
  EXPECT_TRUE(chat("c1", "config").starts_with(R"({"harness":"codex")"));
}

TEST_F(Mutate, DeletingACloudChatTakesItsCloudChildrenAndTheirMachines) {
  // The cloud- device ids need no device row. The fourth chat has the same parent but lives on
  // dev-a, which makes it the one that must survive.
  for (const char* p : {R"({"op":"createChat","chatId":"cloud-a","deviceId":"cloud-m1"})",
                        R"({"op":"createChat","chatId":"kid1","deviceId":"cloud-m2","parentChatId":"cloud-a"})",
                        R"({"op":"createChat","chatId":"kid2","deviceId":"cloud-m3","parentChatId":"cloud-a"})",
                        R"({"op":"createChat","chatId":"local-kid","deviceId":"dev-a","parentChatId":"cloud-a"})"})
    ASSERT_EQ(run(p), R"({"ok":true})");
  calls.clear();
  EXPECT_EQ(run(R"({"op":"deleteChat","chatId":"cloud-a"})"), R"({"ok":true})");
  for (const char* gone : {"cloud-a", "kid1", "kid2"}) EXPECT_EQ(chat(gone, "id"), "none") << gone;
  EXPECT_NE(chat("local-kid", "id"), "none");
  // The chat named in the call goes first, with its voice session, document and design state. Each
  // cloud child follows with voice and document only. The machines come last, in a single call for
  // all three chats.
  EXPECT_EQ(calls, (std::vector<std::string>{"voice cloud-a", "forget cloud-a", "design cloud-a", "voice kid1",
                                             "forget kid1", "voice kid2", "forget kid2", "cloud cloud-a kid1 kid2"}));
  calls.clear();
  // Deleting a chat without a row is answered ok and still clears what other services may hold for
  // the id. No cloud line follows, as there is no row that names a machine.
  EXPECT_EQ(run(R"({"op":"deleteChat","chatId":"ghost"})"), R"({"ok":true})");
  EXPECT_EQ(calls, (std::vector<std::string>{"voice ghost", "forget ghost", "design ghost"}));
}

TEST_F(Mutate, SpacesAreCreatedOnceRenamedAndDeletedWithTheirChats) {
  EXPECT_EQ(run(R"({"op":"createSpace","spaceId":"s3","deviceId":"dev-a","path":"/p1"})"), R"({"ok":true})");
  EXPECT_EQ(field(*host, "spaces", "s3", "id"), "none");  // same device and path as s1
  // The id is taken, so the call changes nothing, although its path is new: s1 stays at /p1.
  EXPECT_EQ(run(R"({"op":"createSpace","spaceId":"s1","deviceId":"dev-a","path":"/other"})"), R"({"ok":true})");
  EXPECT_EQ(field(*host, "spaces", "s1", "path"), R"("/p1")");
  EXPECT_EQ(run(R"({"op":"renameSpace","spaceId":"s1","name":"Project"})"), R"({"ok":true})");
  EXPECT_EQ(field(*host, "spaces", "s1", "name"), R"("Project")");
  // A rename without a name is how a name is taken away: the field goes, it does not become an
  // empty string.
  EXPECT_EQ(run(R"({"op":"renameSpace","spaceId":"s1"})"), R"({"ok":true})");
  EXPECT_EQ(field(*host, "spaces", "s1", "name"), "absent");

  ASSERT_EQ(run(R"({"op":"createChat","chatId":"c1b","spaceId":"s1"})"), R"({"ok":true})");
  ASSERT_EQ(run(R"({"op":"createChat","chatId":"cloud-in","spaceId":"s1","deviceId":"x"})"), R"({"ok":true})");
  // Moves cloud-in to a cloud machine by a direct write while it stays in s1, so that the delete
  // below meets local and cloud chats in one space.
  host->write([](registry::RegistryDoc& doc) {
    doc.queue_row_op("chats", "cloud-in", registry::RowOpKind::Update, {{"deviceId", json::Value("cloud-m")}});
  });
  // This chat is in no space. It can only go with s1 because its parent cloud-in does.
  ASSERT_EQ(run(R"({"op":"createChat","chatId":"cloud-kid","deviceId":"cloud-k","parentChatId":"cloud-in"})"),
            R"({"ok":true})");
  calls.clear();
  EXPECT_EQ(run(R"({"op":"deleteSpace","spaceId":"s1"})"), R"({"ok":true})");
  for (const char* gone : {"c1", "c1b", "cloud-in", "cloud-kid"}) EXPECT_EQ(chat(gone, "id"), "none") << gone;
  EXPECT_EQ(field(*host, "spaces", "s1", "id"), "none");
  EXPECT_NE(chat("c-old", "id"), "none");
  // The space's own chats are handed over together in the last call, whether local or cloud, so
  // they get no forget line of their own. The child from outside the space does, because the space
  // teardown does not list it.
  EXPECT_EQ(calls, (std::vector<std::string>{"forget cloud-kid", "cloud cloud-in", "space teardown c1 c1b cloud-in"}));
}

TEST_F(Mutate, ACloudProjectSpaceTakesTheIdentityOfALocalCloneOfItsRepository) {
  // Three local clones of one repository. l2 has a commit identity and is newer than l1, which has
  // one made from the address; l3 is the oldest, but its identity is malformed.
  host->write([](registry::RegistryDoc& doc) {
    auto space = [&](std::string id, std::string repo_id, std::int64_t created) {
      doc.queue_row_op("spaces", id, registry::RowOpKind::Upsert,
                       {{"id", json::Value(id)}, {"deviceId", json::Value("dev-a")}, {"path", json::Value("/" + id)},
                        {"githubRepo", json::Value("Acme/Widget")}, {"repositoryId", json::Value(repo_id)},
                        {"createdAt", json::Value(created)}});
    };
    space("l1", "github.com/acme/widget", 1);
    space("l2", "commit:abc", 5);
    space("l3", "bad:id:x", 0);
  });
  EXPECT_EQ(run(R"({"op":"createSpace","spaceId":"cs","deviceId":"cloud-m","path":"/w","githubRepo":"acme/WIDGET"})"),
            R"({"ok":true})");
  // l2 wins: neither l1's earlier creation nor l3's still earlier one counts here. The clones were
  // found although the call spells the repository acme/WIDGET and their rows say Acme/Widget, so
  // letter case does not matter in the match.
  EXPECT_EQ(field(*host, "spaces", "cs", "repositoryId"), R"("commit:abc")");
  EXPECT_EQ(field(*host, "spaces", "cs", "gitDetected"), "true");
  // The spelling from the call is stored as it was given; only the matching ignores case.
  EXPECT_EQ(field(*host, "spaces", "cs", "githubRepo"), R"("acme/WIDGET")");
  // The same repository again on that machine, by another id: nothing.
  EXPECT_EQ(run(R"({"op":"createSpace","spaceId":"cs2","deviceId":"cloud-m","path":"/v","githubRepo":"Acme/widget"})"),
            R"({"ok":true})");
  // The path differs from that of cs, so it is the repository on the machine that makes this a
  // duplicate here, not the path.
  EXPECT_EQ(field(*host, "spaces", "cs2", "id"), "none");
  EXPECT_EQ(run(R"({"op":"createSpace","spaceId":"cs3","deviceId":"cloud-n","path":"/w","githubRepo":"Other/Thing"})"),
            R"({"ok":true})");
  // With no local clone to copy from, the identity is made from the repository name in lower case:
  // Other/Thing becomes github.com/other/thing.
  EXPECT_EQ(field(*host, "spaces", "cs3", "repositoryId"), R"("github.com/other/thing")");
}

TEST_F(Mutate, DevicesAndTheMeshKeepTheirRules) {
  EXPECT_EQ(run(R"({"op":"renameDevice","deviceId":"old-mac","name":"Work Mac"})"), R"({"ok":true})");
  EXPECT_EQ(field(*host, "devices", "old-mac", "name"), R"("Work Mac")");
  EXPECT_EQ(run(R"({"op":"removeDevice","deviceId":"dev-a"})"), "err: bad params: cannot remove this device");
  // Removing a device that has no row is answered ok, so a repeated removal does no harm. This
  // device itself is refused above.
  EXPECT_EQ(run(R"({"op":"removeDevice","deviceId":"never-seen"})"), R"({"ok":true})");
  EXPECT_EQ(run(R"({"op":"removeDevice","deviceId":"old-mac"})"), R"({"ok":true})");
  EXPECT_EQ(field(*host, "devices", "old-mac", "id"), "none");
  // Removing a computer takes only its own row; the chats that ran on it stay.
  EXPECT_NE(chat("c-old", "id"), "none");

  const std::string pairing = "err: bad params: takesWork needs a deviceId, and a deviceId needs takesWork";
  EXPECT_EQ(run(R"({"op":"setMesh","deviceId":"d1"})"), pairing);
  EXPECT_EQ(run(R"({"op":"setMesh","agents":false,"takesWork":true})"), pairing);
  EXPECT_EQ(pref("mesh", "agents"), "false");  // written before the refusal
  EXPECT_EQ(run(R"({"op":"setMesh","deviceId":"d1","takesWork":false})"), R"({"ok":true})");
  EXPECT_EQ(pref("mesh:d1", "takesWork"), "false");
  // An empty id, one with a space and one of 252 characters are all refused. The parameters
  // themselves are well-formed, so the error comes from the document's schema and not from reading
  // them.
  for (const std::string& bad : std::vector<std::string>{"", "has space", std::string(252, 'd')})
    EXPECT_EQ(run(R"({"op":"setMesh","deviceId":")" + bad + R"(","takesWork":true})"),
              "err: doc: schema: Invalid device ID")
        << bad;
  EXPECT_EQ(run(R"({"op":"setMesh"})"), R"({"ok":true})");
  // Only d1 was stored with takesWork false. The refused ids and the call without settings left
  // nothing in this list.
  EXPECT_EQ(host->mesh_settings().refusing, std::vector<std::string>{"d1"});
}

TEST_F(Mutate, PreferenceRowsCheckTheirIdsAndTheirChats) {
  // Made only of allowed letters, so length alone can be why this id is refused.
  const std::string long_chat(250, 'c');
  struct Case {
    std::string params;
    std::string reply;
  };
  // The form of an id is checked before the chat is looked up: "bad id" has no row either, yet it
  // is answered as invalid and not as missing. A missing chat may have its snooze cleared, but may
  // not be given one.
  const std::vector<Case> cases = {
      {R"({"op":"setSettleIdleDays","days":2})", "err: doc: schema: Not an idle period we offer"},
      {R"({"op":"setSettleIdleDays","days":0})", R"({"ok":true})"},
      {R"({"op":"setSettleOnMerge","on":false})", R"({"ok":true})"},
      {R"({"op":"setLimitResume","on":false})", R"({"ok":true})"},
      {R"({"op":"setChatSnooze","chatId":"ghost","until":99})", "err: doc: schema: Session no longer exists"},
      {R"({"op":"setChatSnooze","chatId":"ghost"})", R"({"ok":true})"},
      {R"({"op":"setChatSnooze","chatId":"c1","until":99999999999999})", R"({"ok":true})"},
      {R"({"op":"setChatSnooze","chatId":"bad id","until":1})", "err: doc: schema: Invalid session ID"},
      {R"({"op":"setChatLimitResume","chatId":")" + long_chat + R"(","on":true})", "err: doc: schema: Invalid session ID"},
      {R"({"op":"setChatLimitResume","chatId":"ghost","on":true})", "err: doc: schema: Session no longer exists"},
      {R"({"op":"setChatLimitResume","chatId":"c1","on":false})", R"({"ok":true})"},
      {R"({"op":"setChatSettleOnMerge","chatId":"c1","on":false})", R"({"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.params), c.reply) << c.params;
  EXPECT_EQ(pref("settle", "idleDays"), "0");
  EXPECT_EQ(pref("settle", "onMerge"), "false");
  EXPECT_EQ(pref("limitResume", "on"), "false");
  // Clearing a snooze stores an until of 0 instead of removing the row, even for a chat that does
  // not exist.
  EXPECT_EQ(pref("snooze:ghost", "until"), "0");
  EXPECT_EQ(pref("snooze:c1", "until"), "99999999999999");
  EXPECT_EQ(pref("limitResume:c1", "on"), "false");
  EXPECT_EQ(pref("settle:c1", "onMerge"), "false");
  // Brings the views up to date before prefs() is read, since the operations above wrote rows.
  refresh_views(*host, false);
  const auto prefs = host->prefs();
  EXPECT_EQ(prefs.settle.idle_days, 0u);
  // Two snooze rows exist, but the one for ghost has an until of 0 and so does not count as a
  // snooze.
  ASSERT_EQ(prefs.snoozes.size(), 1u);
  EXPECT_EQ(prefs.snoozes[0].session_id, "c1");
}

TEST_F(Mutate, PullRequestLinksAreWrittenOnceAndDismissedByUnlinking) {
  const std::string url = "https://github.com/Acme/Widget/pull/12?tab=files";
  // The row id is built from the chat, the owner and repository in lower case, and the number, so
  // Acme/Widget/pull/12 gives acme/widget/12. Other spellings of the same link therefore meet in
  // one row.
  const std::string row = "pr:c1:acme/widget/12";
  EXPECT_EQ(run(R"({"op":"linkChatPullRequest","chatId":"c1","url":"https://example.com/x"})"),
            "err: doc: schema: Not a GitHub pull request URL");
  // Nothing was linked yet, so there is nothing to dismiss: the call is answered ok and leaves no
  // row.
  EXPECT_EQ(run(R"({"op":"unlinkChatPullRequest","chatId":"c1","url":")" + url + R"("})"), R"({"ok":true})");
  EXPECT_EQ(pref(row, "source"), "none");
  EXPECT_EQ(run(R"({"op":"linkChatPullRequest","chatId":"c1","url":")" + url + R"(","byAgent":true})"),
            R"({"ok":true})");
  EXPECT_EQ(pref(row, "source"), R"("agent")");
  // The stored address loses its query but keeps its capitals, unlike the row id.
  EXPECT_EQ(pref(row, "url"), R"("https://github.com/Acme/Widget/pull/12")");
  EXPECT_EQ(run(R"({"op":"linkChatPullRequest","chatId":"c1","url":")" + url + R"("})"), R"({"ok":true})");
  EXPECT_EQ(pref(row, "source"), R"("agent")");  // a live link stays as it is
  EXPECT_EQ(run(R"({"op":"unlinkChatPullRequest","chatId":"c1","url":")" + url + R"("})"), R"({"ok":true})");
  // Unlinking keeps the row and marks it, so that a dismissed link can be told from one that was
  // never made.
  EXPECT_EQ(pref(row, "source"), R"("dismissed")");
  EXPECT_EQ(run(R"({"op":"linkChatPullRequest","chatId":"c1","url":")" + url + R"("})"), R"({"ok":true})");
  // A link made without byAgent counts as manual, and it replaces the dismissed mark, where it had
  // left a live agent link untouched.
  EXPECT_EQ(pref(row, "source"), R"("manual")");
  EXPECT_EQ(run(R"({"op":"linkChatPullRequest","chatId":"bad id","url":")" + url + R"("})"),
            "err: doc: schema: Invalid session ID");
}

TEST_F(Mutate, SidebarChangesAnswerWithThePreferencesAfterTheChange) {
  auto reply = run(R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c1"}})");
  auto value = parse(reply);
  // Must stop the test when it fails: the lines below dereference what find returns. The reply is
  // printed because a refusal is plain text without this member.
  ASSERT_TRUE(value.find("sidebarPreferences")) << reply;
  EXPECT_EQ(json::write(*value.find("ok")), "true");
  EXPECT_EQ(json::write(*value.find("sidebarPreferences")->find("pinnedSessionIds")), R"(["c1"])");
  EXPECT_EQ(run(R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"ghost"}})"),
            "err: doc: schema: Session no longer exists");
  reply = run(R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":[{"id":"sec1","name":"Work","collapsed":false,"session_ids":["c-old"]}]}}})");
  value = parse(reply);
  ASSERT_TRUE(value.find("sidebarPreferences")) << reply;
  // The members come back in a fixed order, with session_ids before collapsed, and not in the
  // order of the request.
  EXPECT_EQ(json::write(*value.find("sidebarPreferences")->find("sections")),
            R"([{"id":"sec1","name":"Work","session_ids":["c-old"],"collapsed":false}])");
  // The import is saved at once.
  EXPECT_NE(engine::testing::read_text(dir / "registry1.json").find("sec1"), std::string::npos);
}

TEST_F(Mutate, PinsWaitForTheRoomUntilTheSidebarWasEverInitialised) {
  // Needs a host of its own in a second folder, because pins wait only on a host that is not
  // local_only.
  TempDir other;
  auto options = host_options(&clock);
  options.local_only = false;
  auto synced = load_host(other.path(), options);
  // Only the registry is set. The operations used here run without the other callbacks.
  MutateServices s;
  s.registry = synced;
  ASSERT_EQ(mutate(s, R"({"op":"createChat","chatId":"c1","deviceId":"dev-a"})"), R"({"ok":true})");
  const std::string pin = R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c1"}})";
  // The chat exists, so this refusal is about the sidebar alone: it has never been set up, and no
  // client is attached that could say whether the room already has one.
  EXPECT_EQ(mutate(s, pin), "err: Pins are still syncing");
  auto client = std::make_shared<FakeClient>();
  // Set before the client is attached, so that the host meets a room that is already in step.
  client->is_synced = true;
  synced->attach_client(client);
  EXPECT_NE(mutate(s, pin).find("sidebarPreferences"), std::string::npos);
  // The pin above has set up the sidebar. Detaching puts the host back where the first pin was
  // refused, which leaves the stored sidebar as the only difference.
  synced->detach_client();
  // Once the sidebar exists, a change no longer waits for the room.
  EXPECT_NE(mutate(s, R"({"op":"changeSidebarPin","change":{"action":"unpin","sessionId":"c1"}})").find("ok"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
