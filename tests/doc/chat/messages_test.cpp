/*
 * Exercises the transcript of a chat document: reading damaged entries, seeding an empty chat with
 * older messages, and editing single parts of messages already written. Well-formed messages go in
 * through ChatDoc, damaged ones straight into the "messages" list. The edits return a result
 * holding a bool, so the tests check first that the call succeeded and then whether it found its
 * target, while a commit counter shows which calls wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/codec.hpp"
#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// A tool part with only its id and call set.
part::Tool make_tool(std::string id, ToolCall call) {
  part::Tool t;
  t.id = std::move(id);
  t.call = std::move(call);
  return t;
}

const crdt::ContainerId messages_root = crdt::Document::root("messages", crdt::ContainerType::list);

// Appends a raw value to "messages", as a damaged or foreign peer might.
void append_raw(ChatDoc& doc, const json::Value& value) {
  // The guard covers both the length and the insert, so the value lands at the end even if another
  // thread writes.
  auto guard = doc.lock();
  auto length = doc.document().length(messages_root);
  ASSERT_TRUE(doc.document().list_insert(messages_root, *length, json_to_doc_value(value)));
  doc.document().commit();
}

SessionMessageEntry message(std::string id, std::vector<MessagePart> parts) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = MessageRole::Assistant;
  e.created_at = 1;
  e.device_id = "d";
  e.parts = std::move(parts);
  return e;
}

TEST(ChatDocMessages, ReadSalvagesObjectsAndSkipsTheRest) {
  auto doc = new_chat();
  ASSERT_TRUE(doc->append_message(message("m1", {part::Text{"t0", "hi"}})));
  // No id, an unknown role and one usable part out of three: the read makes up an id, falls back
  // to Assistant and keeps just {"text":"x"}. With the 7 dropped and m3 accepted without parts,
  // four elements give three messages.
  append_raw(*doc, *json::parse(R"({"role":"wizard","createdAt":2,"deviceId":"d","parts":[{"text":"x"},5,{"foo":1}]})"));
  append_raw(*doc, json::Value(7));
  append_raw(*doc, *json::parse(R"({"id":"m3","role":"user","createdAt":3,"deviceId":"d"})"));
  auto first = doc->read_messages();
  auto second = doc->read_messages();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0], message("m1", {part::Text{"t0", "hi"}}));
  const auto& salvaged = (*first)[1];
  EXPECT_TRUE(salvaged.id.starts_with("recovered-"));
  EXPECT_EQ(salvaged.id, (*second)[1].id);  // stable across reads
  EXPECT_EQ(salvaged.role, MessageRole::Assistant);
  EXPECT_EQ(salvaged.parts, (std::vector<MessagePart>{part::Text{salvaged.id + "#recovered-0", "x"}}));
  EXPECT_EQ((*first)[2].id, "m3");
}

TEST(ChatDocMessages, AppendsIfEmptyLookAndAppendUnderOneHold) {
  std::vector<SessionMessageEntry> older;
  for (int i = 0; i < 40; ++i) older.push_back(message("old-" + std::to_string(i), {part::Text{"t", "x"}}));
  auto ids = [](const std::vector<SessionMessageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  };

  auto empty = new_chat();
  ASSERT_EQ(empty->append_messages_if_empty(older), true);
  EXPECT_EQ(ids(empty->read_messages().value()), ids(older));
  ASSERT_EQ(empty->append_messages_if_empty(older), false);
  EXPECT_EQ(empty->read_messages()->size(), older.size()) << "a transcript with messages gets none";

  // A live message written at the same moment comes wholly before (and the
  // appends are refused) or after every older one, never among them.
  for (int round = 0; round < 50; ++round) {
    auto doc = new_chat();
    // Holds the live thread back until this one is about to append, so the two calls are likely to
    // overlap.
    std::atomic<bool> go{false};
    std::thread live([&] {
      while (!go.load()) std::this_thread::yield();
      ASSERT_TRUE(doc->append_message(message("live", {part::Text{"t", "now"}})));
    });
    go.store(true);
    auto appended = doc->append_messages_if_empty(older);
    live.join();
    ASSERT_TRUE(appended);
    auto got = ids(doc->read_messages().value());
    // True means old-0 to old-39 went in first and live follows as the 41st message; false means
    // live was there already and none of the 40 was added.
    if (*appended) {
      auto expected = ids(older);
      expected.push_back("live");
      EXPECT_EQ(got, expected) << round;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"live"}) << round;
    }
  }
}

TEST(ChatDocMessages, TargetedEditsFindPartsById) {
  auto doc = new_chat();
  // Both messages hold a part T: in m1 it launches an agent, in m2 it is a plain shell call. A
  // search from the oldest message would hit m1 and answer true.
  part::Tool shell = make_tool("T", tool::Exec{"ls"});
  part::Tool agent = make_tool("T", tool::Unknown{"Agent", std::nullopt});
  ASSERT_TRUE(doc->append_message(message("m1", {agent, part::Input{"in-R", "R", {}, false}})));
  ASSERT_TRUE(doc->append_message(message("m2", {shell})));
  CommitCounter counter(*doc);

  // The newest message's matching part decides: an ordinary shell call.
  auto sub = doc->set_tool_subagent("T", std::string("ref"), std::string("running"));
  ASSERT_TRUE(sub);
  EXPECT_FALSE(*sub);
  EXPECT_EQ(counter.commits, 0);

  // T names tool parts, which this call does not resolve. R matches the input part by its second
  // field, not by the in-R it was made with, and that part reads back with R in both places.
  auto resolved = doc->mark_part_resolved("T");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(*resolved);
  resolved = doc->mark_part_resolved("R");
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(*resolved);
  EXPECT_EQ(counter.commits, 1);

  // The second call finds the same error already there: it still answers true but commits nothing,
  // so the count goes from 1 to 2 and m2 ends with two parts.
  for (int i = 0; i < 2; ++i) {
    auto appended = doc->append_error_part("m2", "recovery", "Run interrupted by engine shutdown");
    ASSERT_TRUE(appended);
    EXPECT_TRUE(*appended);
  }
  auto missing = doc->append_error_part("nope", "recovery", "x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(counter.commits, 2);

  auto read = doc->read_messages();
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].parts[1], MessagePart(part::Input{"R", "R", {}, true}));
  EXPECT_EQ((*read)[1].parts.size(), 2u);
  EXPECT_EQ((*read)[1].parts[1], MessagePart(part::Error{"recovery", "Run interrupted by engine shutdown"}));
}

TEST(ChatDocMessages, SubagentRecordedOnLaunchingPart) {
  auto doc = new_chat();
  // An Mcp call named "Agent: explore" counts as launching a subagent, unlike the Exec call in the
  // test before, so the reference is stored.
  ASSERT_TRUE(doc->append_message(message("m1", {make_tool("A", tool::Mcp{"s", "Agent: explore", std::nullopt})})));
  auto sub = doc->set_tool_subagent("A", std::string("sub-1"), std::nullopt);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(*sub);
  auto read = doc->read_messages();
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<part::Tool>((*read)[0].parts[0]).subagent_ref, "sub-1");
}

}  // namespace
}  // namespace tessarin::doc
