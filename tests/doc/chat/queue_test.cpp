/*
 * Exercises the queue of messages waiting in a chat document: how entries are stored and read
 * back, taken, gated, edited, moved, turned into commands and restored. Changes go through
 * ChatDoc, and the tests compare what read_queue or the stored JSON gives afterwards. Several
 * calls answer on two levels: the outer result tells whether the call failed, the inner value
 * whether an entry was found or changed, so an absent id is a success holding false or nothing. A
 * CommitCounter made after the setup counts the commits of the calls under test, which must stay
 * at zero when nothing changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "base/json/codec.hpp"
#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// Names the queue's container directly, for the test that writes an element past ChatDoc's own
// checks and counts the stored elements, unreadable ones included.
const crdt::ContainerId queue_root = crdt::Document::root("queue", crdt::ContainerType::movable_list);

// Leaves every field but these four at its default, so two calls with the same arguments give
// equal entries. Tests use that to show that a stored entry came back untouched, with no gate and
// no edit time.
QueuedMessageEntry entry(std::string id, std::string text = "hello") {
  QueuedMessageEntry e;
  e.id = std::move(id);
  e.request.prompt = std::move(text);
  e.issued_by = "u";
  e.issued_at = 7;
  return e;
}

// Reads through read_queue, so an element that cannot be read is missing here although it still
// counts in the list's length.
std::vector<std::string> ids(const ChatDoc& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc.read_queue()) out.push_back(e.id);
  return out;
}

// The stored keys of an entry with every field set, as older engines and
// peers read them, and the entry read back whole.
TEST(ChatDocQueue, StoredEntryKeepsItsKeys) {
  auto doc = new_chat();
  auto full = entry("f", "do this");
  full.request.attachments = {"/tmp/a.png", "/tmp/b.txt"};
  // Differs from the default on purpose: a plain entry stores no key for this field, so only a
  // true value shows the key's name.
  full.hold_for_turn_end = true;
  full.edited_at = 9;
  full.delivery_gate = gate::ReviewRequired{"l", "d", 3, "h"};
  ASSERT_TRUE(doc->append_queued_message(full));
  // Compares the whole string, so a renamed, missing or extra key fails. Keys stand in
  // alphabetical order, inside the gate as well, and the prompt is stored under "text".
  EXPECT_EQ(queue_json(*doc),
            R"([{"attachments":["/tmp/a.png","/tmp/b.txt"],)"
            R"("deliveryGate":{"baseTextHash":"h","kind":"reviewRequired","ownerDeviceId":"d","previousLeaseId":"l","sinceMs":3},)"
            R"("editedAt":9,"holdForTurnEnd":true,"id":"f","issuedAt":7,"issuedBy":"u","text":"do this"}])");
  EXPECT_EQ(doc->read_queue(), std::vector<QueuedMessageEntry>{full});
}

TEST(ChatDocQueue, AppendInsertAndBlankRules) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_queued_message(entry("a")));
  ASSERT_TRUE(doc->append_queued_message(entry("b")));
  ASSERT_TRUE(doc->insert_queued_message(0, entry("c")));
  // Index 1000 lies past the end of a queue of three; the entry lands last instead of the call
  // failing.
  ASSERT_TRUE(doc->insert_queued_message(1000, entry("d")));
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"c", "a", "b", "d"}));
  // The first 54 characters are the opening bracket and the first entry up to its closing brace.
  // That brace right after the text shows that unset fields write no keys.
  EXPECT_EQ(queue_json(*doc).substr(0, 54), R"([{"id":"c","issuedAt":7,"issuedBy":"u","text":"hello"})");
  EXPECT_EQ(doc->read_queue()[0], entry("c"));

  CommitCounter counter(*doc);
  struct Case {
    std::string id, text, error;
  };
  // When id and text are both blank, as in the third case, the id's error is the one reported.
  const Case cases[] = {{"  ", "x", "schema: queued message id required"},
                        {"e", "\n", "schema: queued message text required"},
                        {" ", " ", "schema: queued message id required"}};
  for (const auto& c : cases) {
    auto r = doc->append_queued_message(entry(c.id, c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(counter.commits, 0);
}

TEST(ChatDocQueue, EntriesAreReadLeniently) {
  struct Case {
    std::string_view element;
    std::string_view read;  // the entry's JSON form, or "" when no entry
  };
  // An entry needs an id and a text that are strings and not blank; without them nothing is read.
  // A wrong value elsewhere only loses that field: one number among the attachments drops the
  // whole list, and 1.5 is no integer, so issuedAt becomes 0 and editedAt stays unset. A gate of
  // unknown kind reads as reviewRequired with empty fields rather than as no gate, while a null
  // gate reads as none.
  const Case cases[] = {
      {R"({"text":"t"})", ""},
      {R"({"id":"  ","text":"t"})", ""},
      {R"({"id":"a","text":5})", ""},
      {R"({"id":"a","text":"   "})", ""},
      {R"({"id":" a ","text":"  t"})", R"({"id":" a ","text":"  t","issuedBy":"","issuedAt":0})"},
      {R"({"id":"a","text":"t","attachments":["x",1],"holdForTurnEnd":"true","issuedAt":1.5,"editedAt":1.5})",
       R"({"id":"a","text":"t","issuedBy":"","issuedAt":0})"},
      {R"({"id":"a","text":"t","deliveryGate":null})", R"({"id":"a","text":"t","issuedBy":"","issuedAt":0})"},
      {R"({"id":"a","text":"t","deliveryGate":{"kind":"paused"}})",
       R"({"id":"a","text":"t","issuedBy":"","issuedAt":0,"deliveryGate":{"kind":"reviewRequired","previousLeaseId":"","ownerDeviceId":"","sinceMs":0,"baseTextHash":""}})"},
      {R"([1])", ""},
  };
  for (const auto& c : cases) {
    auto read = ChatDoc::read_queued_entry(*json::parse(c.element));
    EXPECT_EQ(read ? json::write(*read) : "", c.read) << c.element;
  }
}

TEST(ChatDocQueue, TakeHonoursGatesAndNeverDeletesWhatItCannotRead) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_queued_message(entry(" padded ")));
  ASSERT_TRUE(doc->append_queued_message(entry("gated")));
  ASSERT_TRUE(doc->set_delivery_gate("gated", gate::Editing{"l", "d", "i", 1, 2, "h"}));
  // An element whose text went blank (edited by a peer) cannot be read.
  {
    auto guard = doc->lock();
    // Written through the raw document because append_queued_message refuses a blank text. Index 2
    // is the end of the list, after the two entries above.
    auto map = doc->document().list_insert_container(queue_root, 2, crdt::ContainerType::map);
    ASSERT_TRUE(map);
    ASSERT_TRUE(doc->document().map_set(*map, "id", crdt::Value("broken")));
    ASSERT_TRUE(doc->document().map_set(*map, "text", crdt::Value("  ")));
    doc->document().commit();
  }
  CommitCounter counter(*doc);
  auto none = doc->take_queued_message("absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto gated = doc->take_queued_message("gated");
  ASSERT_TRUE(gated);
  EXPECT_FALSE(*gated);
  auto broken = doc->take_queued_message("broken");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(*broken);
  EXPECT_EQ(counter.commits, 0);
  // Counts raw elements, so 3 proves that the unreadable one is still stored, not merely left
  // unreturned.
  EXPECT_EQ(*doc->document().length(queue_root), 3u);

  auto padded = doc->take_queued_message(" padded ");
  ASSERT_TRUE(padded);
  ASSERT_TRUE(*padded);
  EXPECT_EQ((*padded)->id, " padded ");
  EXPECT_EQ(counter.commits, 1);
  // The broken element is still in the list after this take, but read_queue passes over it.
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"gated"}));
}

TEST(ChatDocQueue, IdsAreStoredAndFoundByteForByte) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_queued_message(entry(" a ")));
  ASSERT_TRUE(doc->append_queued_message(entry("a")));
  ASSERT_TRUE(doc->insert_queued_message(0, entry("\tb\n")));
  // In the raw string \t is a backslash and a letter, the JSON escape of the tab. The 11
  // characters end at the b, which is enough to show that the leading tab was stored.
  EXPECT_EQ(queue_json(*doc).substr(0, 11), R"([{"id":"\tb)");
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"\tb\n", " a ", "a"}));
  EXPECT_EQ(doc->read_queue()[1], entry(" a "));

  EXPECT_EQ(doc->queue_index_of(" a "), 1u);
  EXPECT_EQ(doc->queue_index_of("a"), 2u);
  EXPECT_EQ(doc->queue_index_of("\tb\n"), 0u);
  // Ids that differ only by white space name no entry.
  CommitCounter counter(*doc);
  // Each of these would match a stored id if either side were trimmed, so each call that looks up
  // an id must miss, and without a commit.
  for (std::string_view near : {"b", " b ", "a ", " a", "  a  "}) {
    EXPECT_FALSE(doc->queue_index_of(near)) << near;
    auto taken = doc->take_queued_message(near);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken) << near;
    auto gated = doc->set_delivery_gate(near, gate::ReviewRequired{"l", "d", 1, "h"});
    ASSERT_TRUE(gated);
    EXPECT_FALSE(*gated) << near;
    auto edited = doc->finish_queued_edit(near, std::string("new"), std::nullopt, 5);
    ASSERT_TRUE(edited);
    EXPECT_FALSE(*edited) << near;
    auto guard = doc->lock();
    auto removed = doc->remove_queued_message(guard, near);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed) << near;
  }
  EXPECT_EQ(counter.commits, 0);

  // Each id reaches its own entry, whichever comes first in the list.
  ASSERT_TRUE(doc->set_delivery_gate("a", gate::ReviewRequired{"l", "d", 1, "h"}));
  // The entry " a " comes before "a" in the list, so a lookup that trimmed would have gated index
  // 1 instead of index 2.
  EXPECT_FALSE(doc->read_queue()[1].delivery_gate);
  EXPECT_TRUE(doc->read_queue()[2].delivery_gate);
  auto taken = doc->take_queued_message(" a ");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  EXPECT_EQ(**taken, entry(" a "));
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"\tb\n", "a"}));
}

TEST(ChatDocQueue, GatesEditsAndRemoval) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_queued_message(entry("a")));
  ASSERT_TRUE(doc->append_queued_message(entry("b")));
  auto absent = doc->set_delivery_gate("zz", gate::ReviewRequired{"l", "d", 1, "h"});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(doc->set_delivery_gate("a", gate::Editing{"l", "d", "i", 1, 2, "h"}));
  // A second gate replaces the first, even one of another kind; the two are not merged.
  ASSERT_TRUE(doc->set_delivery_gate("a", gate::ReviewRequired{"l", "d", 3, "h"}));
  EXPECT_EQ(doc->read_queue()[0].delivery_gate, QueueDeliveryGate(gate::ReviewRequired{"l", "d", 3, "h"}));

  // Same text, no attachments: only the gate goes.
  auto same = doc->finish_queued_edit("a", std::string("hello"), std::nullopt, 99);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  // Equality with a plain entry shows two things: the gate is gone, and edited_at was not set to
  // 99, since an unchanged text is no edit.
  EXPECT_EQ(doc->read_queue()[0], entry("a"));

  // A missing text means the text is kept. An empty attachment list is not the same as a missing
  // one: it counts as an edit, sets edited_at and is stored as an empty array.
  auto edited = doc->finish_queued_edit("a", std::nullopt, std::vector<std::string>{}, 100);
  ASSERT_TRUE(edited);
  auto read = doc->read_queue()[0];
  EXPECT_EQ(read.edited_at, 100);
  EXPECT_NE(queue_json(*doc).find(R"("attachments":[])"), std::string::npos);

  // A blank text deletes the entry, and the answer is true because the queue changed.
  auto removed = doc->finish_queued_edit("b", std::string("   "), std::nullopt, 101);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"a"}));

  auto guard = doc->lock();
  auto gone = doc->remove_queued_message(guard, "zz");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto done = doc->remove_queued_message(guard, "a");
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  guard.unlock();
  // The guard must hold the lock when it is passed in. With an unlocked guard the call itself
  // fails, whereas an absent id under a held lock succeeds with false.
  auto unlocked = doc->remove_queued_message(guard, "a");
  EXPECT_FALSE(unlocked);
}

TEST(ChatDocQueue, ConcurrentCallersTakeEachEntryOnce) {
  auto doc = new_chat();
  constexpr int writers = 4, per_writer = 50;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i)
        ASSERT_TRUE(doc->append_queued_message(entry("w" + std::to_string(w) + "-" + std::to_string(i))));
    });
  for (auto& t : threads) t.join();
  threads.clear();
  // 4 writers with 50 appends each must leave 200 entries; a lost append would show here as a
  // smaller number.
  ASSERT_EQ(doc->read_queue().size(), static_cast<std::size_t>(writers * per_writer));

  std::mutex mu;
  // A multiset keeps duplicates, so an entry handed to two threads is seen; a plain set would hide
  // it.
  std::multiset<std::string> taken;
  // All four threads walk the same 200 ids in the same order, so they compete for each entry. One
  // of them gets it and the others get an empty inner value. The mutex guards only the shared
  // record of what was taken, not the calls to the document.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int w = 0; w < writers; ++w)
        for (int i = 0; i < per_writer; ++i) {
          auto got = doc->take_queued_message("w" + std::to_string(w) + "-" + std::to_string(i));
          ASSERT_TRUE(got);
          if (*got) {
            std::lock_guard lock(mu);
            taken.insert((*got)->id);
          }
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(writers * per_writer));
  for (const auto& id : taken) EXPECT_EQ(taken.count(id), 1u) << id;
  EXPECT_TRUE(doc->read_queue().empty());
}

TEST(ChatDocQueue, UpdateAndMoveAnswerWhetherTheQueueChanged) {
  auto doc = new_chat();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(doc->append_queued_message(entry(id)));
  ASSERT_TRUE(doc->set_delivery_gate("b", gate::Editing{"l", "d", "i", 1, 2, "h"}));
  struct Case {
    std::string op, id;
    // The position the entry has after the move; update cases ignore it.
    std::size_t to_index;
    std::string text;
    bool changed;
    std::vector<std::string> after;
  };
  // The cases share one document and depend on their order: each starts from the queue the one
  // before left in `after`. Moving a to 99 ends at index 2, so the next case, moving it to 2,
  // changes nothing.
  const Case cases[] = {
      {"move", "a", 99, "", true, {"b", "c", "a"}},   // past the end: last
      {"move", "a", 2, "", false, {"b", "c", "a"}},   // already there
      {"move", "a", 0, "", true, {"a", "b", "c"}},
      {"move", "zz", 0, "", false, {"a", "b", "c"}},
      {"update", "a", 0, "hello", false, {"a", "b", "c"}},  // same text
      {"update", "b", 0, " new ", true, {"a", "b", "c"}},   // gated entries too
      {"update", "zz", 0, "x", false, {"a", "b", "c"}},
      {"update", "c", 0, " \n\t", true, {"a", "b"}},        // blank: deleted
  };
  for (const auto& c : cases) {
    // A new counter for each case, so that it sees one commit for a change and none otherwise.
    CommitCounter counter(*doc);
    auto r = c.op == "move" ? doc->move_queued_message(c.id, c.to_index) : doc->update_queued_text(c.id, c.text, 42);
    ASSERT_TRUE(r) << c.op << " " << c.id;
    EXPECT_EQ(*r, c.changed) << c.op << " " << c.id;
    EXPECT_EQ(counter.commits, c.changed ? 1 : 0) << c.op << " " << c.id;
    EXPECT_EQ(ids(*doc), c.after) << c.op << " " << c.id;
  }
  auto queue = doc->read_queue();
  // The only update to a gave the text it already had, so no edit time was recorded.
  EXPECT_EQ(queue[0].edited_at, std::nullopt);
  EXPECT_EQ(queue[1].request.prompt, " new ");  // stored as given
  EXPECT_EQ(queue[1].edited_at, 42);
  EXPECT_TRUE(queue[1].delivery_gate);

  auto one = new_chat();
  ASSERT_TRUE(one->append_queued_message(entry("only")));
  // Index 5 comes down to 0, the only place there is, and the entry is already there.
  EXPECT_FALSE(*one->move_queued_message("only", 5));
}

TEST(ChatDocQueue, TakingIntoCommandsIsOneCommit) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_queued_message(entry("a", "first")));
  ASSERT_TRUE(doc->append_queued_message(entry("g")));
  ASSERT_TRUE(doc->set_delivery_gate("g", gate::ReviewRequired{"l", "d", 1, "h"}));
  // Builds the commands from the entry being taken, so the new command can carry the message's
  // text and id.
  auto to_steer = [](const QueuedMessageEntry& e) {
    SessionCommandEntry c;
    c.id = "cmd-" + e.id;
    c.payload = SessionCommandPayload(command::Steer{e.request.prompt, e.id});
    c.issued_by = "dev";
    c.issued_at = 5;
    return std::vector<SessionCommandEntry>{c};
  };
  CommitCounter counter(*doc);
  auto gated = doc->take_queued_into_commands("g", to_steer);
  ASSERT_TRUE(gated);
  EXPECT_FALSE(*gated);
  EXPECT_EQ(counter.commits, 0);

  auto taken = doc->take_queued_into_commands("a", to_steer);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->request.prompt, "first");
  EXPECT_EQ(counter.commits, 1);  // the command and the removal travel together
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"g"}));
  auto commands = doc->read_commands();
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ((*commands)[0].id, "cmd-a");

  // A command that cannot be written leaves the message queued.
  auto broken = [](const QueuedMessageEntry&) {
    SessionCommandEntry c;
    c.id = "bad";
    c.payload = SessionCommandPayload(command::Interrupt{});
    // This status is what makes the command impossible to write, and so makes the call fail part
    // of the way through.
    c.status = static_cast<CommandStatus>(99);
    return std::vector<SessionCommandEntry>{c};
  };
  ASSERT_TRUE(doc->append_queued_message(entry("b")));
  auto failed = doc->take_queued_into_commands("b", broken);
  EXPECT_FALSE(failed);
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"g", "b"}));
  // Still the one command from the earlier take: the failed call leaves no half-written command
  // behind, just as it leaves b in the queue.
  EXPECT_EQ(doc->read_commands()->size(), 1u);
}

TEST(ChatDocQueue, RestoreBringsBackTheQueueAsReadBeforeAChange) {
  using Change = std::function<void(ChatDoc&)>;
  struct Case {
    std::string name;
    Change change;
  };
  const Case cases[] = {
      {"an appended entry leaves", [](ChatDoc& d) { ASSERT_TRUE(d.append_queued_message(entry("new"))); }},
      {"an updated text returns", [](ChatDoc& d) { ASSERT_TRUE(d.update_queued_text("b", "changed", 42)); }},
      {"a moved entry goes back", [](ChatDoc& d) { ASSERT_TRUE(d.move_queued_message("a", 2)); }},
      {"a removed entry returns at its place",
       [](ChatDoc& d) {
         // The guard ends with the lambda, so the lock is free again before the queue is restored.
         auto guard = d.lock();
         ASSERT_TRUE(d.remove_queued_message(guard, "b"));
       }},
      {"a gate set goes", [](ChatDoc& d) { ASSERT_TRUE(d.set_delivery_gate("a", gate::Editing{"l2", "d", "i", 1, 2, "h"})); }},
      {"a finished edit gets its gate and text back",
       [](ChatDoc& d) { ASSERT_TRUE(d.finish_queued_edit("c", std::string("edited"), std::vector<std::string>{"f"}, 9)); }},
      {"several changes at once",
       [](ChatDoc& d) {
         ASSERT_TRUE(d.append_queued_message(entry("new")));
         ASSERT_TRUE(d.move_queued_message("c", 0));
         ASSERT_TRUE(d.update_queued_text("a", "x", 5));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = new_chat();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(doc->append_queued_message(entry(id)));
    // Gives the starting queue a gate, so that the finished edit, which clears it, leaves a gate
    // to bring back.
    ASSERT_TRUE(doc->set_delivery_gate("c", gate::Editing{"l", "d", "i", 1, 2, "h"}));
    const auto before = doc->read_queue();
    // A failed ASSERT inside the change only leaves the lambda, and the test goes on. The
    // comparison below then stops a case whose change did nothing, for which restoring would prove
    // nothing.
    c.change(*doc);
    ASSERT_NE(doc->read_queue(), before);
    CommitCounter counter(*doc);
    auto restored = doc->restore_queue(before);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(*restored);
    // One commit even for the case with an append, a move and a text update, so the queue is never
    // committed half restored.
    EXPECT_EQ(counter.commits, 1);
    EXPECT_EQ(doc->read_queue(), before);
    // What is stored reads back the same.
    auto bytes = doc->export_snapshot();
    ASSERT_TRUE(bytes);
    auto loaded = ChatDoc::load(*bytes);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->read_queue(), before);
    // Nothing left to bring back.
    EXPECT_FALSE(*doc->restore_queue(before));
  }
}

}  // namespace
}  // namespace tessarin::doc
