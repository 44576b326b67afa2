// The message id read keeps what it learnt of each element between
// versions: after any mix of local writes, merged peer writes, deletions,
// rolled-back edits and reloads it must give what reading every element
// gives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

const crdt::ContainerId messages_root = crdt::Document::root("messages", crdt::ContainerType::list);

SessionMessageEntry message(std::string id) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = MessageRole::User;
  e.created_at = 1;
  e.device_id = "d";
  e.parts = {part::Text{"t", "hi"}};
  return e;
}

// Every element read in full: a map's "id" when it is a non-empty string.
std::vector<std::string> ids_by_full_read(const ChatDoc& doc) {
  std::vector<std::string> out;
  const auto& d = doc.document();
  const std::size_t length = d.length(messages_root).value_or(0);
  for (std::size_t i = 0; i < length; ++i) {
    auto element = d.get_at(messages_root, i);
    if (!element) continue;
    const auto* map = element->get_if<crdt::ContainerId>();
    if (!map || map->type != crdt::ContainerType::map) continue;
    auto id = d.get(*map, "id");
    if (!id) continue;
    const auto* text = id->get_if<std::string>();
    if (text && !text->empty()) out.push_back(*text);
  }
  return out;
}

TEST(ChatDocMessageIds, FollowsEveryKindOfChange) {
  std::mt19937 rng(20261231);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [host, peer] = host_and_peer();
    int next = 0;
    auto length_of = [](ChatDoc& doc) { return doc.document().length(messages_root).value_or(0); };
    for (int step = 0; step < 60; ++step) {
      const int kind = static_cast<int>(rng() % 9);
      SCOPED_TRACE(kind);
      switch (kind) {
        case 0:
        case 1:
          ASSERT_TRUE(host->append_message(message("h" + std::to_string(next++))));
          break;
        case 2:
          ASSERT_TRUE(peer->append_message(message("p" + std::to_string(next++))));
          break;
        case 3: {  // a plain value where a message belongs, or a map without an id
          auto guard = host->lock();
          auto& d = host->document();
          if (rng() % 2) ASSERT_TRUE(d.list_insert(messages_root, length_of(*host), crdt::Value(7.0)));
          else ASSERT_TRUE(d.list_insert_container(messages_root, 0, crdt::ContainerType::map));
          d.commit();
          break;
        }
        case 4: {  // the peer rewrites a message's id, or clears it
          const std::size_t n = length_of(*peer);
          if (n == 0) break;
          auto map = map_element(*peer, messages_root, rng() % n);
          if (!map) break;
          auto guard = peer->lock();
          if (rng() % 3) ASSERT_TRUE(peer->document().map_set(*map, "id", crdt::Value("r" + std::to_string(next++))));
          else ASSERT_TRUE(peer->document().map_delete(*map, "id"));
          peer->document().commit();
          break;
        }
        case 5: {  // a deletion on the host
          const std::size_t n = length_of(*host);
          if (n == 0) break;
          auto guard = host->lock();
          ASSERT_TRUE(host->document().list_delete(messages_root, rng() % n, 1));
          host->document().commit();
          break;
        }
        case 6: {  // merges both ways
          import_into(*host, peer->document().export_since(host->document().version()));
          import_into(*peer, host->document().export_since(peer->document().version()));
          break;
        }
        case 7: {  // an edit read from another thread while open, then rolled back
          auto guard = host->lock();
          auto& d = host->document();
          auto map = d.list_insert_container(messages_root, length_of(*host), crdt::ContainerType::map);
          ASSERT_TRUE(map);
          ASSERT_TRUE(d.map_set(*map, "id", crdt::Value(std::string("open"))));
          std::vector<std::string> during;
          std::thread reader([&] { during = *host->message_ids(); });
          reader.join();
          EXPECT_EQ(during, ids_by_full_read(*host));
          d.rollback();
          // The same element id now holds another value.
          ASSERT_TRUE(d.list_insert(messages_root, length_of(*host), crdt::Value(std::string("plain"))));
          d.commit();
          break;
        }
        case 8: {
          auto reloaded = ChatDoc::load(host->export_snapshot().value());
          ASSERT_TRUE(reloaded);
          host = *reloaded;
          break;
        }
      }
      ASSERT_EQ(*host->message_ids(), ids_by_full_read(*host));
      ASSERT_EQ(*peer->message_ids(), ids_by_full_read(*peer));
    }
  }
}

// The look at the last few elements counts elements, messages or not, and
// finds only ids among them.
TEST(ChatDocMessageIds, AmongTheLastMessagesLooksOnlyThatFarBack) {
  auto [host, peer] = host_and_peer();
  EXPECT_FALSE(host->among_last_messages("h0", 4));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(host->append_message(message("h" + std::to_string(i))));
  {
    auto guard = host->lock();
    auto& d = host->document();
    ASSERT_TRUE(d.list_insert(messages_root, d.length(messages_root).value(), crdt::Value(7.0)));
    d.commit();
  }
  struct Case {
    const char* id;
    std::size_t count;
    bool found;
  };
  for (const auto& c : {Case{"h5", 2, true}, Case{"h4", 2, false}, Case{"h4", 3, true}, Case{"h0", 7, true},
                        Case{"h0", 6, false}, Case{"nope", 100, false}, Case{"h5", 0, false}}) {
    SCOPED_TRACE(std::string(c.id) + " within " + std::to_string(c.count));
    EXPECT_EQ(host->among_last_messages(c.id, c.count), c.found);
  }
}

}  // namespace
}  // namespace tessarin::doc
