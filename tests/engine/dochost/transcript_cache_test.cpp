// The transcript as the watch keeps it between changes: after every kind of
// edit (streamed text, a part added to an old message, a merge from another
// device, odd list elements, a message removed) the kept read equals a full
// read of the document, and a message no change touched is not read again.
#include <functional>

#include "base/json/codec.hpp"
#include "doc/chat/doc_values.hpp"
#include "engine/dochost/transcript_cache.hpp"
#include "engine/dochost/transcript_delta.hpp"
#include "engine/dochost/transcript_reads.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using testing::message;
using testing::text;

crdt::ContainerId messages_root() { return crdt::Document::root("messages", crdt::ContainerType::list); }

// The map of the message at `index` and the map of its part at `part`.
crdt::ContainerId message_map(const doc::ChatDoc& doc, std::size_t index) {
  return *doc.document().get_at(messages_root(), index)->get_if<crdt::ContainerId>();
}
crdt::ContainerId part_map(const doc::ChatDoc& doc, std::size_t index, std::size_t part) {
  auto parts = *doc.document().get(message_map(doc, index), "parts")->get_if<crdt::ContainerId>();
  return *doc.document().get_at(parts, part)->get_if<crdt::ContainerId>();
}

struct KeptTranscript : ::testing::Test {
  std::shared_ptr<doc::ChatDoc> doc = testing::chat_doc("c");
  TranscriptCache cache;
  crdt::Subscription notices =
      doc->document().subscribe([this](const crdt::DocEvent& event) { cache.note(event.containers); });

  KeptTranscript() { cache.follow(); }

  // Edits the document directly, as a merge or an older writer could.
  void edit(const std::function<void(crdt::Document&)>& change) {
    auto guard = doc->lock();
    change(doc->document());
    doc->document().commit();
  }
  std::vector<doc::SessionMessageEntry> kept() {
    auto read = cache.read(*doc, "c");
    EXPECT_TRUE(read);
    return read ? entry_values(*read) : std::vector<doc::SessionMessageEntry>{};
  }
  std::vector<doc::SessionMessageEntry> full() { return *read_transcript(*doc); }
};

TEST_F(KeptTranscript, EqualsAFullReadAfterEveryKindOfChange) {
  auto user = message("m1", {text("t1", "hello")});
  user.role = doc::MessageRole::User;
  std::optional<doc::StreamingMessage> streaming;
  std::shared_ptr<doc::ChatDoc> other;

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"empty", [] {}},
      {"two messages", [&] {
         testing::append(*doc, user);
         testing::append(*doc, message("m2", {text("t2a", "a"), text("t2", "b")}));
       }},
      {"a reply begins", [&] { streaming = *doc->begin_message("m3", "dev", 3); }},
      {"its text streams", [&] { ASSERT_TRUE(doc::write_message_parts(*streaming, {text("p", "Hel")})); }},
      {"and grows a part", [&] {
         ASSERT_TRUE(doc::write_message_parts(*streaming, {text("p", "Hello"), text("p2", "x")}));
       }},
      {"it finishes", [&] {
         ASSERT_TRUE(doc->finish_message_at(std::move(*streaming), {text("p", "Hello!"), text("p2", "x")},
                                            doc::MessageStatus::Complete, 50));
       }},
      {"a continuation folds in", [&] {
         auto more = message("m4", {text("c1", "more")});
         more.continuation_of = "m3";
         testing::append(*doc, more);
       }},
      {"an old message gets an error part", [&] { ASSERT_TRUE(*doc->append_error_part("m1", "e1", "oops")); }},
      {"an old message's header key set", [&] {
         edit([&](crdt::Document& d) { ASSERT_TRUE(d.map_set(message_map(*doc, 1), "durationMs", crdt::Value(99))); });
       }},
      {"text typed into an old part", [&] {
         edit([&](crdt::Document& d) {
           auto body = *d.get(part_map(*doc, 0, 0), "text")->get_if<crdt::ContainerId>();
           ASSERT_TRUE(d.text_insert(body, 0, ">> "));
         });
       }},
      {"an old part's text replaced by a new container", [&] {
         edit([&](crdt::Document& d) {
           auto body = d.map_set_container(part_map(*doc, 1, 1), "text", crdt::ContainerType::text);
           ASSERT_TRUE(body);
           ASSERT_TRUE(d.text_insert(*body, 0, "rewritten"));
         });
       }},
      {"another device edits an old message and adds one", [&] {
         auto snapshot = doc->export_snapshot();
         ASSERT_TRUE(snapshot);
         other = *doc::ChatDoc::load(*snapshot);
         ASSERT_TRUE(*other->append_error_part("m2", "e2", "from afar"));
         testing::append(*other, message("m5", {text("t5", "remote")}));
         auto update = other->document().export_since(doc->document().version());
         ASSERT_TRUE(doc->document().import(update, "sync"));
       }},
      {"a plain message value and a text among the messages", [&] {
         edit([&](crdt::Document& d) {
           auto plain = json::to_value(message("m6", {text("t6", "plain")}));
           ASSERT_TRUE(d.list_insert(messages_root(), 1, doc::json_to_doc_value(plain)));
           auto stray = d.list_insert_container(messages_root(), 2, crdt::ContainerType::text);
           ASSERT_TRUE(stray);
           ASSERT_TRUE(d.text_insert(*stray, 0, "not a message"));
         });
       }},
      {"a message removed", [&] { edit([&](crdt::Document& d) { ASSERT_TRUE(d.list_delete(messages_root(), 0, 1)); }); }},
      {"a message appended after the removal", [&] { testing::append(*doc, message("m7", {text("t7", "last")})); }},
  };
  for (const auto& step : steps) {
    step.change();
    auto expected = full();
    EXPECT_EQ(kept(), expected) << step.name;
    // A second read with nothing noted in between gives the same.
    EXPECT_EQ(kept(), expected) << step.name << " (again)";
  }
  EXPECT_EQ(full().size(), 5u);  // m6, m2, m3 with m4 folded, m5, m7
  // After forgetting, the next read is a full one.
  cache.forget();
  EXPECT_EQ(kept(), full());
}

// What makes a long chat cheap: a message no change notice names is taken
// from the last read, the list is walked only when it changed.
TEST_F(KeptTranscript, ReadsAgainOnlyWhatTheNoticesName) {
  testing::append(*doc, message("m1", {text("t1", "one")}));
  testing::append(*doc, message("m2", {text("t2", "two")}));
  const auto before = kept();
  notices.reset();  // changes from here on go untold
  edit([&](crdt::Document& d) {
    auto body = *d.get(part_map(*doc, 0, 0), "text")->get_if<crdt::ContainerId>();
    ASSERT_TRUE(d.text_insert(body, 3, "!"));
  });
  EXPECT_EQ(kept(), before);
  EXPECT_NE(full(), before);

  // Told of the one container, it reads that message again.
  auto body = *doc->document().get(part_map(*doc, 0, 0), "text")->get_if<crdt::ContainerId>();
  cache.note(std::span(&body, 1));
  EXPECT_EQ(kept(), full());
}

// A read during an open edit sees its message; once the edit is rolled back
// the element it read is gone, and an element a later edit adds (which may
// take the same id) is read for what it holds.
TEST_F(KeptTranscript, AnElementOfARolledBackEditIsNotRemembered) {
  testing::append(*doc, message("m1", {text("t1", "one")}));
  EXPECT_EQ(kept(), full());
  {
    auto guard = doc->lock();
    auto& d = doc->document();
    auto map = d.list_insert_container(messages_root(), 1, crdt::ContainerType::map);
    ASSERT_TRUE(map);
    auto open = json::to_value(message("open", {text("t2", "open")}));
    for (const auto& member : open.as_object().entries)
      ASSERT_TRUE(d.map_set(*map, member.key, doc::json_to_doc_value(member.value)));
    const auto root = messages_root();
    cache.note(std::span(&root, 1));  // commits alone deliver notices
    EXPECT_EQ(kept(), full());
    EXPECT_EQ(kept().size(), 2u);
    d.rollback();
    auto plain = json::to_value(message("plain", {text("t3", "plain")}));
    ASSERT_TRUE(d.list_insert(messages_root(), 1, doc::json_to_doc_value(plain)));
    d.commit();
  }
  auto expected = full();
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[1].id, "plain");
  EXPECT_EQ(kept(), expected);
}

// A message no change touched is handed on as the same shared entry, so the
// watch passes it by without comparing its contents.
TEST_F(KeptTranscript, UntouchedMessagesKeepTheirIdentity) {
  testing::append(*doc, message("m1", {text("t1", "one")}));
  testing::append(*doc, message("m2", {text("t2", "two")}));
  auto first = cache.read(*doc, "c");
  ASSERT_TRUE(first);
  edit([&](crdt::Document& d) {
    auto body = *d.get(part_map(*doc, 0, 0), "text")->get_if<crdt::ContainerId>();
    ASSERT_TRUE(d.text_insert(body, 3, "!"));
  });
  auto second = cache.read(*doc, "c");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_NE((*first)[0], (*second)[0]);
  EXPECT_EQ((*first)[1], (*second)[1]);

  auto diff = diff_transcript(*first, *second);
  ASSERT_TRUE(std::holds_alternative<TranscriptChanges>(diff));
  const auto& changes = std::get<TranscriptChanges>(diff);
  EXPECT_TRUE(changes.upsert.empty());
  ASSERT_EQ(changes.append.size(), 1u);
  EXPECT_EQ(changes.append[0].entry, "m1");
  EXPECT_EQ(changes.append[0].text, "!");
}

// Whether the next read is cheap enough for a runtime worker: only once a
// read of this document is kept and the notices since then did not
// overflow; never for another document, after `forget`, or unfollowed.
TEST_F(KeptTranscript, SaysWhenTheNextReadReadsOnlyWhatChanged) {
  testing::append(*doc, message("m1", {text("t1", "one")}));
  EXPECT_FALSE(cache.reads_changes_only(*doc));  // nothing kept yet
  kept();
  EXPECT_TRUE(cache.reads_changes_only(*doc));
  testing::append(*doc, message("m2", {text("t2", "two")}));
  EXPECT_TRUE(cache.reads_changes_only(*doc));
  EXPECT_EQ(kept(), full());

  auto other = testing::chat_doc("other");
  EXPECT_FALSE(cache.reads_changes_only(*other));

  // More notices than are kept: the next read is a whole one.
  std::vector<crdt::ContainerId> many;
  for (std::uint32_t i = 0; i < 70'000; ++i)
    many.push_back(crdt::Document::root("n" + std::to_string(i), crdt::ContainerType::map));
  cache.note(many);
  EXPECT_FALSE(cache.reads_changes_only(*doc));
  EXPECT_EQ(kept(), full());
  EXPECT_TRUE(cache.reads_changes_only(*doc));

  cache.forget();
  EXPECT_FALSE(cache.reads_changes_only(*doc));

  TranscriptCache unfollowed;
  EXPECT_TRUE(unfollowed.read(*doc, "c"));
  EXPECT_FALSE(unfollowed.reads_changes_only(*doc));
}

// Without `follow` every read is a full one.
TEST(TranscriptCacheUnfollowed, ReadsTheWholeDocumentEachTime) {
  auto doc = testing::chat_doc("c");
  TranscriptCache cache;
  testing::append(*doc, message("m1", {text("t1", "one")}));
  EXPECT_EQ(cache.read(*doc, "c")->size(), 1u);
  testing::append(*doc, message("m2", {text("t2", "two")}));
  EXPECT_EQ(entry_values(*cache.read(*doc, "c")), *read_transcript(*doc));
}

}  // namespace
}  // namespace tessarin::engine::dochost
