/*
 * Drives the command list of a chat document and checks what lands in it and what comes back. The
 * tests vary one sample entry, then append, settle or remove commands through ChatDoc. Where a
 * damaged or unfinished entry is needed, they edit the "commands" root directly under the
 * document's lock and end the edit with a commit or a rollback.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json/codec.hpp"
#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// Issued at 10 and expiring at 20, both long past by any real clock, yet the reads below return
// the entry: reading does not drop commands by their expiry.
SessionCommandEntry run_command() {
  RunRequest request;
  request.prompt = "p";
  request.cwd = "/w";
  request.sandbox = SandboxMode::ReadOnly;
  return SessionCommandEntry{"c1", command::Run{request, "m1"}, "dev", 10, CommandBasedOn{"m0", std::nullopt}, 20,
                             CommandStatus::Pending, std::nullopt, AgentOrigin{"d2", std::nullopt}};
}

TEST(ChatDocCommands, AppendWritesTheDocumentFormAndReadsBack) {
  auto doc = new_chat();
  auto none = doc->read_commands();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  CommitCounter counter(*doc);
  ASSERT_TRUE(doc->append_command(run_command()));
  EXPECT_EQ(counter.commits, 1);
  // Empty optionals take two forms: an unset frontier, model, reasoning or resume is written as
  // null, while the agent's second field and the one after the status leave no key. Keys come out
  // sorted, so the text can be compared whole.
  EXPECT_EQ(commands_json(*doc),
            R"([{"agent":{"deviceId":"d2"},"basedOn":{"frontier":null,"turnId":"m0"},"expiresAt":20,"id":"c1",)"
            R"("issuedAt":10,"issuedBy":"dev","kind":"run","payload":{"kind":"run","messageId":"m1","request":)"
            R"({"autoApprove":false,"cwd":"/w","model":null,"modelOptions":{},"prompt":"p","reasoning":null,)"
            R"("resume":null,"sandbox":"read-only"}},"status":"pending"}])");
  auto read = doc->read_commands();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], run_command());
}

TEST(ChatDocCommands, MalformedEntriesAreSkipped) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_command(run_command()));
  {
    auto guard = doc->lock();
    auto root = crdt::Document::root("commands", crdt::ContainerType::list);
    // The map gets a kind but no id, payload or status, so it cannot be read as a command. It
    // takes list index 1 and c2 lands at index 2, yet c2 is element 1 of the result: skipped
    // entries leave no gap.
    auto map = doc->document().list_insert_container(root, 1, crdt::ContainerType::map);
    ASSERT_TRUE(map);
    ASSERT_TRUE(doc->document().map_set(*map, "kind", crdt::Value("interrupt")));
    doc->document().commit();
  }
  auto second = run_command();
  second.id = "c2";
  second.payload = command::Interrupt{};
  ASSERT_TRUE(doc->append_command(second));
  auto read = doc->read_commands();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].id, "c2");
}

// The pending read gives exactly the pending entries the full read gives,
// in order, whatever else the list holds.
TEST(ChatDocCommands, PendingReadMatchesTheFullReadsPendingEntries) {
  auto doc = new_chat();
  auto with = [](std::string id, SessionCommandPayload payload) {
    auto c = run_command();
    c.id = std::move(id);
    c.payload = std::move(payload);
    return c;
  };
  ASSERT_TRUE(doc->append_command(with("c1", command::Interrupt{})));
  ASSERT_TRUE(doc->append_command(with("c2", command::Steer{"s", std::nullopt})));
  ASSERT_TRUE(doc->append_command(run_command()));  // "c1" again: both pending entries count
  ASSERT_TRUE(doc->append_command(with("c4", command::Interrupt{})));
  ASSERT_TRUE(doc->set_command_outcome("c2", CommandStatus::Applied, std::nullopt));
  ASSERT_TRUE(doc->set_command_outcome("c4", CommandStatus::Rejected, std::string("no")));
  {
    auto guard = doc->lock();
    // After the two inserts the list holds interrupt c1, the bare map, the text "pending", c2
    // applied, run c1 and c4 rejected: two pending commands among six elements.
    auto root = crdt::Document::root("commands", crdt::ContainerType::list);
    // A pending map without its required keys, and a value that is no map.
    auto map = doc->document().list_insert_container(root, 1, crdt::ContainerType::map);
    ASSERT_TRUE(map);
    ASSERT_TRUE(doc->document().map_set(*map, "status", crdt::Value("pending")));
    ASSERT_TRUE(doc->document().list_insert(root, 2, crdt::Value("pending")));
    doc->document().commit();
  }
  auto all = doc->read_commands();
  auto pending = doc->read_pending_commands();
  ASSERT_TRUE(all);
  ASSERT_TRUE(pending);
  std::vector<SessionCommandEntry> expected;
  for (const auto& c : *all)
    if (c.status == CommandStatus::Pending) expected.push_back(c);
  EXPECT_EQ(*pending, expected);
  // The comparison above would also hold if both reads lost the same entry, so the size and the
  // two payload kinds are pinned separately.
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<command::Interrupt>((*pending)[0].payload));
  EXPECT_TRUE(std::holds_alternative<command::Run>((*pending)[1].payload));
}

// The pending read and the message ids are remembered per committed version:
// a commit shows at once, and what a read saw of an edit still open (and
// then dropped) is never served afterwards.
TEST(ChatDocCommands, RememberedReadsFollowCommitsAndForgetDroppedEdits) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_command(run_command()));
  EXPECT_EQ(doc->read_pending_commands()->size(), 1u);
  EXPECT_TRUE(doc->message_ids()->empty());
  ASSERT_TRUE(doc->set_command_outcome("c1", CommandStatus::Applied, std::nullopt));
  EXPECT_TRUE(doc->read_pending_commands()->empty());

  std::size_t seen_open = 0;
  std::size_t seen_ids = 0;
  {
    auto guard = doc->lock();
    auto root = crdt::Document::root("commands", crdt::ContainerType::list);
    auto map = doc->document().list_insert_container(root, 1, crdt::ContainerType::map);
    ASSERT_TRUE(map);
    // The entry needs its required keys, or the reader would skip it and see 0. With c1 already
    // applied, the 1 seen later can come from this entry alone.
    for (auto [key, value] : {std::pair{"id", "open"}, {"kind", "interrupt"}, {"issuedBy", "d"}, {"status", "pending"}})
      ASSERT_TRUE(doc->document().map_set(*map, key, crdt::Value(value)));
    ASSERT_TRUE(doc->document().map_set(*map, "payload", crdt::Value(crdt::ValueMap{{"kind", crdt::Value("interrupt")}})));
    ASSERT_TRUE(doc->document().map_set(*map, "issuedAt", crdt::Value(1)));
    auto messages = crdt::Document::root("messages", crdt::ContainerType::list);
    auto message = doc->document().list_insert_container(messages, 0, crdt::ContainerType::map);
    ASSERT_TRUE(message);
    ASSERT_TRUE(doc->document().map_set(*message, "id", crdt::Value("m-open")));
    // Another thread reads while the edit is open.
    std::thread reader([&] {
      seen_open = doc->read_pending_commands()->size();
      seen_ids = doc->message_ids()->size();
    });
    // Joining before the rollback keeps both reads inside the open edit and makes the two plain
    // counters visible to this thread. The guard is still held, so the reads must not wait for it,
    // or the join would never return.
    reader.join();
    doc->document().rollback();
  }
  EXPECT_EQ(seen_open, 1u);
  EXPECT_EQ(seen_ids, 1u);
  // The rollback returns to the version committed before the edit, so an answer of 1 remembered
  // under that version would surface here.
  EXPECT_TRUE(doc->read_pending_commands()->empty());
  EXPECT_TRUE(doc->message_ids()->empty());
}

TEST(ChatDocCommands, RemovingCommandsByIdLeavesTheOthers) {
  auto doc = new_chat();
  for (const char* id : {"c1", "c2", "c3"}) {
    auto c = run_command();
    c.id = id;
    ASSERT_TRUE(doc->append_command(c));
  }
  auto ids = [&] {
    std::vector<std::string> out;
    auto read = doc->read_commands();
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda returns a
    // vector.
    EXPECT_TRUE(read);
    if (read)
      for (const auto& c : *read) out.push_back(c.id);
    return out;
  };
  // The ids are given out of list order, and c2 between them must survive. The answer tells
  // whether anything was removed: true here, false below, where c1 is already gone and "missing"
  // was never there.
  auto removed = doc->remove_commands({"c3", "c1"});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ids(), std::vector<std::string>{"c2"});
  EXPECT_FALSE(*doc->remove_commands({"c1", "missing"}));
  EXPECT_EQ(ids(), std::vector<std::string>{"c2"});
}

}  // namespace
}  // namespace tessarin::doc
