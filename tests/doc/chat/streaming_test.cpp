/*
 * Drives one chat message through its streaming life and compares the resulting document, as JSON,
 * with exact text. begin_message or reopen_message yields a handle, write_message_parts takes the
 * full list of parts and writes the difference from the handle's written_parts, and finishing
 * consumes the handle by move. CommitCounter is created after the setup writes, so its counts
 * cover the steps under test alone. Several tests also go below the chat interface, taking the
 * document's lock, editing the CRDT containers and committing, to set up states that the writer
 * itself does not produce.
 */
#include <gtest/gtest.h>

#include "base/runtime/clock.hpp"
#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// The id and command are fixed so that successive writes address the same part; a difference
// between two calls can then come only from the resolved flag or the output.
part::Tool tool_part(bool resolved, std::optional<std::string> output = {}) {
  part::Tool t;
  t.id = "T";
  t.call = tool::Exec{"ls"};
  t.resolved = resolved;
  t.output = std::move(output);
  return t;
}

// Keys come out in alphabetical order, so these three precede "parts". A finished message cannot
// reuse this prefix, because "durationMs" sorts between "deviceId" and "id".
constexpr std::string_view header = R"({"createdAt":1000,"deviceId":"d1","id":"m1",)";

TEST(StreamingMessage, WritesOnlyWhatChangedAndCommitsOncePerChange) {
  auto doc = new_chat();
  auto handle = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(handle);
  // Created after begin_message, so the commit that adds the message is not counted.
  CommitCounter counter(*doc);
  auto write = [&](std::vector<MessagePart> parts) {
    auto r = write_message_parts(*handle, parts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  };
  auto expect_parts = [&](std::string_view parts) {
    EXPECT_EQ(messages_json(*doc),
              "[" + std::string(header) + R"("parts":)" + std::string(parts) + R"(,"role":"assistant","status":"streaming"}])");
  };

  write({part::Text{"t0", "Hel"}});
  expect_parts(R"([{"id":"t0","kind":"text","text":"Hel"}])");
  EXPECT_EQ(counter.commits, 1);

  write({part::Text{"t0", "Hello"}});
  expect_parts(R"([{"id":"t0","kind":"text","text":"Hello"}])");
  EXPECT_EQ(counter.commits, 2);

  // Parts equal to what the handle last wrote must not commit, so the count stays at 2.
  write({part::Text{"t0", "Hello"}});
  EXPECT_EQ(counter.commits, 2);

  // "Help" does not extend "Hello": the shared prefix is "Hel" and the tail differs. The writer
  // has to replace text here, not merely append, and still in one commit.
  write({part::Text{"t0", "Help"}});
  expect_parts(R"([{"id":"t0","kind":"text","text":"Help"}])");
  EXPECT_EQ(counter.commits, 3);

  // An unresolved tool has neither "isError" nor "output" in the document; "isError" appears with
  // the resolution, even when it is false.
  write({part::Text{"t0", "Help"}, tool_part(false)});
  expect_parts(R"([{"id":"t0","kind":"text","text":"Help"},{"call":{"command":"ls","kind":"exec"},"id":"T","kind":"tool"}])");
  EXPECT_EQ(counter.commits, 4);

  write({part::Text{"t0", "Help"}, tool_part(true, "ok")});
  expect_parts(R"([{"id":"t0","kind":"text","text":"Help"},)"
               R"({"call":{"command":"ls","kind":"exec"},"id":"T","isError":false,"kind":"tool","output":"ok"}])");
  EXPECT_EQ(counter.commits, 5);

  // A cleared output stays in the document: unset keys are never removed.
  write({part::Text{"t0", "Help"}, tool_part(true)});
  // Dropping the output still counts as a change of the part, so it commits although the old value
  // remains readable.
  EXPECT_EQ(counter.commits, 6);
  EXPECT_NE(messages_json(*doc).find(R"("output":"ok")"), std::string::npos);

  // Fewer parts than written leaves the rest alone; no parts writes nothing.
  write({part::Text{"t0", "Help"}});
  write({});
  EXPECT_EQ(counter.commits, 6);
  // The handle keeps both entries after the shorter writes, so it still matches the document,
  // where the tool part remains.
  EXPECT_EQ(handle->written_parts.size(), 2u);

  // The last text change, the status and the duration share one commit, taking the count from 6 to
  // 7. The duration is 3500 - 1000 = 2500. The handle is moved from and must not be used
  // afterwards.
  ASSERT_TRUE(doc->finish_message_at(std::move(*handle), {part::Text{"t0", "Help!"}, tool_part(true)},
                                     MessageStatus::Complete, 3500));
  EXPECT_EQ(counter.commits, 7);
  EXPECT_EQ(messages_json(*doc),
            std::string("[") + R"({"createdAt":1000,"deviceId":"d1","durationMs":2500,"id":"m1","parts":[)"
                R"({"id":"t0","kind":"text","text":"Help!"},)"
                R"({"call":{"command":"ls","kind":"exec"},"id":"T","isError":false,"kind":"tool","output":"ok"}],)"
                R"("role":"assistant","status":"complete"}])");
}

TEST(StreamingMessage, GrowingTextIsOneSmallUpdatePerTick) {
  auto doc = new_chat();
  auto handle = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(handle);
  std::string text;
  // The part is created before counting starts, so its keys and container do not inflate the
  // measured bytes.
  ASSERT_TRUE(write_message_parts(*handle, {part::Text{"t0", "start"}}));
  CommitCounter counter(*doc);
  for (int i = 0; i < 50; ++i) {
    text += "0123456789";
    ASSERT_TRUE(write_message_parts(*handle, {part::Text{"t0", "start" + text}}));
  }
  EXPECT_EQ(counter.commits, 50);
  // Ten characters each: an update carries the suffix, never the whole text.
  EXPECT_LT(counter.bytes / 50, 80u);
}

// Replaces one key of part `part` of message 0 with a plain value.
void damage_part(ChatDoc& doc, std::size_t part, std::string_view key, crdt::Value value) {
  // The lock is held across the lookup, the edit and the commit. The lookups are dereferenced
  // unchecked, so message 0 and the given part must exist.
  auto guard = doc.lock();
  auto messages = crdt::Document::root("messages", crdt::ContainerType::list);
  auto message = doc.document().get_at(messages, 0);
  auto parts = doc.document().get(*message->get_if<crdt::ContainerId>(), "parts");
  auto map = doc.document().get_at(*parts->get_if<crdt::ContainerId>(), part);
  // Setting "text" this way puts a plain string where the text container was. The JSON can look
  // the same, but there is no longer a container to grow.
  ASSERT_TRUE(doc.document().map_set(*map->get_if<crdt::ContainerId>(), key, std::move(value)));
  doc.document().commit();
}

TEST(StreamingMessage, FinishTakesItsTimeFromTheGivenClock) {
  auto doc = new_chat();
  auto handle = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(handle);
  // The clock reads 1250 and the message began at 1000, which gives the 250 expected below.
  const rt::SimClock clock({}, 1250);
  ASSERT_TRUE(doc->finish_message(std::move(*handle), {}, MessageStatus::Complete, clock));
  EXPECT_NE(messages_json(*doc).find(R"("durationMs":250,"id":"m1")"), std::string::npos) << messages_json(*doc);
}

TEST(StreamingMessage, FinishMeasuresFromTheStartWhenKnown) {
  auto doc = new_chat();
  auto handle = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(handle);
  // Finishing at 900, before the start at 1000, would give -100; the duration is held at 0.
  ASSERT_TRUE(doc->finish_message_at(std::move(*handle), {}, MessageStatus::Complete, 900));
  EXPECT_NE(messages_json(*doc).find(R"("durationMs":0,"id":"m1")"), std::string::npos);

  auto again = doc->begin_message("m2", "d1", 1000);
  ASSERT_TRUE(again);
  ASSERT_TRUE(doc->finish_message_at(std::move(*again), {}, MessageStatus::Complete, -5));  // clock before the epoch
  EXPECT_NE(messages_json(*doc).find(R"("durationMs":0,"id":"m2")"), std::string::npos);

  // A message whose createdAt is no integer has no start: status only.
  auto third = doc->begin_message("m3", "d1", 1000);
  ASSERT_TRUE(third);
  {
    auto guard = doc->lock();
    auto messages = crdt::Document::root("messages", crdt::ContainerType::list);
    auto map = doc->document().get_at(messages, 2);
    ASSERT_TRUE(doc->document().map_set(*map->get_if<crdt::ContainerId>(), "createdAt", crdt::Value("x")));
    doc->document().commit();
  }
  auto reopened = doc->reopen_message(2, {});
  // Zero stands for an unknown start here. Finishing at 5000 must therefore leave "durationMs" out
  // instead of writing 5000.
  EXPECT_EQ(reopened.started_at, 0);
  ASSERT_TRUE(doc->finish_message_at(std::move(reopened), {}, MessageStatus::Aborted, 5000));
  auto all = messages_json(*doc);
  EXPECT_NE(all.find(R"({"createdAt":"x","deviceId":"d1","id":"m3","parts":[],"role":"assistant","status":"aborted"})"),
            std::string::npos) << all;
}

TEST(StreamingMessage, FailuresLeaveNothingForTheNextCommit) {
  auto doc = new_chat();
  auto handle = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(write_message_parts(*handle, {part::Error{"e0", "x"}, part::Text{"t1", "Hello"}}));
  // The replacement equals the text already written, so neither the JSON nor the handle's copy
  // reveals that the container is gone.
  damage_part(*doc, 1, "text", crdt::Value("Hello"));
  std::string before = messages_json(*doc);
  CommitCounter counter(*doc);
  // The error part is rewritten first, then growing the damaged text fails.
  auto r = write_message_parts(*handle, {part::Error{"e0", "changed"}, part::Text{"t1", "Hello!"}, part::Error{"e2", "y"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema: text: the part's text container is missing");
  // The first part's edit had already been made when the second failed, so it must be taken back
  // and not left pending for a later commit.
  EXPECT_EQ(counter.commits, 0);
  // The next writer's commit publishes only its own edit.
  ASSERT_TRUE(doc->set_fork_history_session("s"));
  EXPECT_EQ(messages_json(*doc), before);
  // The handle still describes what the document holds.
  ASSERT_EQ(handle->written_parts.size(), 2u);
  // The entry for the first part returns to "x" too. Had it kept "changed", a later write of
  // "changed" would see no difference and skip it.
  EXPECT_EQ(handle->written_parts[0], MessagePart(part::Error{"e0", "x"}));
  EXPECT_EQ(handle->written_parts[1], MessagePart(part::Text{"t1", "Hello"}));
}

TEST(StreamingMessage, StructuralErrors) {
  auto doc = new_chat();
  // Reopening does not check the index. The missing entry shows up at the first write, even one
  // with no parts.
  StreamingMessage past_end = doc->reopen_message(3, {});
  auto r = write_message_parts(past_end, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema: streaming entry map missing");
  auto handle = doc->begin_message("m1", "d1", 1000);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(write_message_parts(*handle, {part::Text{"t0", "a"}}));
  {
    auto guard = doc->lock();
    auto messages = crdt::Document::root("messages", crdt::ContainerType::list);
    auto message = doc->document().get_at(messages, 0);
    auto parts = doc->document().get(*message->get_if<crdt::ContainerId>(), "parts");
    auto part = doc->document().get_at(*parts->get_if<crdt::ContainerId>(), 0);
    ASSERT_TRUE(doc->document().map_set(*part->get_if<crdt::ContainerId>(), "text", crdt::Value("a")));
    doc->document().commit();
  }
  // Going from "a" to "ab" needs the text container, which the edit above replaced by a string.
  // The handle must keep "a" after the refusal.
  r = write_message_parts(*handle, {part::Text{"t0", "ab"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema: text: the part's text container is missing");
  EXPECT_EQ(std::get<part::Text>(handle->written_parts[0]).text, "a");
}

TEST(StreamingMessage, AppendedPartsUseTheDocumentForm) {
  auto doc = new_chat();
  SessionMessageEntry entry;
  entry.id = "u1";
  entry.role = MessageRole::User;
  entry.created_at = 5;
  entry.device_id = "d";
  // The input part's own id "in-R" is not stored: the document writes "R" as its id, and reading
  // fills both fields from that. The unset field of the switch is left out of the JSON.
  entry.parts = {part::Image{"i", "/a.png", "a", "image/png"}, part::Input{"in-R", "R", {}, false},
                 part::Switch{"s", "a", "b", std::nullopt, "codex"}};
  ASSERT_TRUE(doc->append_message(entry));
  EXPECT_EQ(messages_json(*doc),
            R"([{"createdAt":5,"deviceId":"d","id":"u1","parts":[)"
            R"({"id":"i","kind":"image","mimeType":"image/png","name":"a","path":"/a.png"},)"
            R"({"id":"R","kind":"input","questions":[],"resolved":false},)"
            R"({"fromProvider":"a","id":"s","kind":"switch","toHarness":"codex","toProvider":"b"}],"role":"user"}])");
  auto read = doc->read_messages();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].parts[1], MessagePart(part::Input{"R", "R", {}, false}));
}

}  // namespace
}  // namespace tessarin::doc

namespace tessarin::doc {
namespace {

TEST(StreamingMessage, KeepsWritingItsOwnMessageWhenAPeersMergesAhead) {
  // The two documents get different peer ids, 1 and 999, so their concurrent edits can be told
  // apart when merged.
  auto a = std::make_shared<ChatDoc>(std::make_unique<crdt::Document>(1));
  auto b = std::make_shared<ChatDoc>(std::make_unique<crdt::Document>(999));
  auto handle = a->begin_message("mine", "dA", 1000);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(write_message_parts(*handle, {part::Text{"t0", "Hel"}}));
  SessionMessageEntry theirs;
  theirs.id = "theirs";
  theirs.created_at = 5;
  theirs.device_id = "dB";
  ASSERT_TRUE(b->append_message(theirs));
  {
    auto guard = a->lock();
    ASSERT_TRUE(a->document().import(b->document().export_snapshot()));
  }
  auto before = a->read_messages();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);
  ASSERT_EQ((*before)[0].id, "theirs");  // the concurrent append sorts first

  // The handle was made when its message was at index 0, and the merge moved it to index 1. A
  // write that trusted the old index would land in the peer's message, which the checks below
  // require to stay without parts or status.
  ASSERT_TRUE(write_message_parts(*handle, {part::Text{"t0", "Hello"}}));
  ASSERT_TRUE(a->finish_message_at(std::move(*handle), {part::Text{"t0", "Hello!"}}, MessageStatus::Complete, 2000));
  auto after = a->read_messages();
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)[0].parts.empty());
  EXPECT_EQ((*after)[0].status, std::nullopt);
  EXPECT_EQ((*after)[1].parts, (std::vector<MessagePart>{part::Text{"t0", "Hello!"}}));
  EXPECT_EQ((*after)[1].duration_ms, 1000);
}

}  // namespace
}  // namespace tessarin::doc
