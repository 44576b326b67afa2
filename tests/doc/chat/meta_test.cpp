/*
 * Checks the values a chat keeps in its "meta" map: the chat id, provider sessions, context usage,
 * and the fork and switch marks. Setters are called with new and repeated values while a counter
 * watches for commits, and values of the wrong kind are written past the setters to see what the
 * getters make of them.
 */
#include <gtest/gtest.h>

#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

TEST(ChatDocMeta, NewDocumentHoldsOnlyIdAndVersion) {
  auto doc = new_chat("c1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(meta_json(*doc), R"({"chatId":"c1","schemaVersion":1})");
  EXPECT_EQ(messages_json(*doc), "[]");
  EXPECT_EQ(commands_json(*doc), "[]");
  EXPECT_EQ(queue_json(*doc), "[]");
  EXPECT_EQ(doc->meta_chat_id(), "c1");
  // A default-made ChatDoc has no chat id; init_meta, which new_chat calls, is what writes it.
  EXPECT_EQ(chat_doc::meta_chat_id(ChatDoc()), std::nullopt);
  auto snapshot = doc->export_snapshot();
  ASSERT_TRUE(snapshot);
  auto loaded = ChatDoc::load(*snapshot);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(meta_json(**loaded), meta_json(*doc));
}

TEST(ChatDocMeta, ChatIdOfAnotherKindReadsAsNone) {
  ChatDoc doc;
  ASSERT_TRUE(doc.document().map_set(crdt::Document::root("meta", crdt::ContainerType::map), "chatId", crdt::Value(5)));
  doc.document().commit();
  EXPECT_EQ(doc.meta_chat_id(), std::nullopt);
}

TEST(ChatDocMeta, ProviderSessionsWriteOnlyOnChange) {
  auto doc = new_chat();
  CommitCounter counter(*doc);
  ASSERT_TRUE(doc->set_provider_session("opencode", {"s2", "/b", std::nullopt}));
  ASSERT_TRUE(doc->set_provider_session("claude-code", {"s1", "/a", std::nullopt}));
  EXPECT_EQ(counter.commits, 2);
  // All sessions share one meta key as JSON text, hence the escaped quotes. The claude-code entry
  // comes first although opencode was set first, and an unset seen leaves no key.
  EXPECT_EQ(meta_json(*doc),
            R"({"chatId":"c1","providerSessions":"{\"claude-code\":{\"sessionId\":\"s1\",\"cwd\":\"/a\"},)"
            R"(\"opencode\":{\"sessionId\":\"s2\",\"cwd\":\"/b\"}}","schemaVersion":1})");
  ASSERT_TRUE(doc->set_provider_session("claude-code", {"s1", "/a", std::nullopt}));
  EXPECT_EQ(counter.commits, 2);
  ASSERT_TRUE(doc->set_provider_session("claude-code", {"s1", "/a", "m1"}));
  EXPECT_EQ(counter.commits, 3);
  EXPECT_EQ(doc->provider_sessions().at("claude-code").seen, "m1");
}

TEST(ChatDocMeta, UnreadableProviderSessionsAreReplaced) {
  auto doc = new_chat();
  {
    auto guard = doc->lock();
    ASSERT_TRUE(doc->document().map_set(crdt::Document::root("meta", crdt::ContainerType::map), "providerSessions",
                                        crdt::Value("not json")));
    doc->document().commit();
  }
  // Text that does not parse reads as no sessions, so the next set starts from an empty map and
  // overwrites the text.
  EXPECT_TRUE(doc->provider_sessions().empty());
  ASSERT_TRUE(doc->set_provider_session("codex", {"s1", "/work", std::nullopt}));
  EXPECT_EQ(doc->provider_sessions().size(), 1u);
  EXPECT_EQ(meta_json(*doc),
            R"({"chatId":"c1","providerSessions":"{\"codex\":{\"sessionId\":\"s1\",\"cwd\":\"/work\"}}","schemaVersion":1})");
}

TEST(ChatDocMeta, ContextUsageMergesAndSkipsNoChange) {
  auto doc = new_chat();
  CommitCounter counter(*doc);
  ASSERT_TRUE(doc->write_context_usage(std::nullopt, std::nullopt));
  EXPECT_EQ(counter.commits, 0);
  EXPECT_FALSE(doc->read_context_usage());
  ASSERT_TRUE(doc->write_context_usage(1, 200000));
  // A window of 0 does not replace the known 200000, so {1, 200000} becomes {5, 200000}. Repeating
  // (5, 0) below merges to the same pair and commits nothing.
  ASSERT_TRUE(doc->write_context_usage(5, 0));
  EXPECT_EQ(doc->read_context_usage(), (ContextUsage{5, 200000}));
  EXPECT_EQ(counter.commits, 2);
  ASSERT_TRUE(doc->write_context_usage(5, 0));
  EXPECT_EQ(counter.commits, 2);
  EXPECT_EQ(meta_json(*doc), R"({"chatId":"c1","contextUsage":"{\"tokens\":5,\"window\":200000}","schemaVersion":1})");
}

TEST(ChatDocMeta, ForkSessionAndSwitchedFlag) {
  auto doc = new_chat();
  CommitCounter counter(*doc);
  ASSERT_TRUE(doc->set_fork_history_session("s"));
  ASSERT_TRUE(doc->set_fork_history_session("s"));
  EXPECT_EQ(counter.commits, 1);
  EXPECT_EQ(doc->fork_history_session(), "s");
  EXPECT_FALSE(doc->provider_switched());
  {
    auto guard = doc->lock();
    // The text "true" is not a boolean, so the flag still reads as unset until the setter replaces
    // it.
    ASSERT_TRUE(doc->document().map_set(crdt::Document::root("meta", crdt::ContainerType::map), "providerSwitched",
                                        crdt::Value("true")));
    doc->document().commit();
  }
  EXPECT_FALSE(doc->provider_switched());
  ASSERT_TRUE(doc->set_provider_switched());
  EXPECT_TRUE(doc->provider_switched());
}

}  // namespace
}  // namespace tessarin::doc
