// Loading a chat whose outbox holds a batch that no longer imports: the
// batch is set aside with a warning, the chat asks for a checkpoint, and the
// chat opens, now and on every later load.
#include <gtest/gtest.h>

#include "store_test_util.hpp"
#include "sync/store/outbox_replay.hpp"

namespace tessarin::sync {
namespace {

using testing::bytes_of;
using testing::LogCapture;
using testing::ok;
using testing::open_store;

const crdt::ContainerId notes_root = crdt::Document::root("notes", crdt::ContainerType::map);

std::vector<std::uint8_t> update_setting(crdt::PeerId peer, std::string_view key) {
  crdt::Document doc(peer);
  std::vector<std::uint8_t> out;
  auto sub = doc.subscribe_local_update([&](std::span<const std::uint8_t> u) { out.assign(u.begin(), u.end()); });
  EXPECT_TRUE(doc.map_set(notes_root, key, crdt::Value(std::string(key))));
  doc.commit();
  return out;
}

TEST(OutboxReplay, ABatchThatNoLongerImportsIsSetAsideAndTheChatOpens) {
  LogCapture::instance();
  test::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store->add_outbox_batch("chat", "first", update_setting(1, "a")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "broken", bytes_of("\xC7\x74 not a blob")));
  ASSERT_TRUE(store->add_outbox_batch("chat", "third", update_setting(2, "b")));

  crdt::Document doc(9);
  auto replay = ok(replay_outbox(*store, "chat", doc));
  EXPECT_EQ(replay.imported, 2u);
  EXPECT_EQ(replay.set_aside, (std::vector<std::string>{"broken"}));
  EXPECT_EQ(replay.last_imported, "third");
  EXPECT_TRUE(doc.get(notes_root, "a").has_value());
  EXPECT_TRUE(doc.get(notes_root, "b").has_value());

  auto warned = LogCapture::instance().lines_with("chat2: outbox batch no longer imports; set aside for a checkpoint");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("batch=broken"), std::string::npos);
  EXPECT_NE(warned[0].find("chat=chat"), std::string::npos);
  EXPECT_EQ(ok(store->job_version("chat", DocsStore::job_checkpoint)), 1);
  auto aside = ok(store->load_set_aside("chat"));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].bytes, bytes_of("\xC7\x74 not a blob"));
  EXPECT_NE(aside[0].reason.find("cannot import CRDT blob"), std::string::npos) << aside[0].reason;

  // The next load meets only the good batches.
  crdt::Document again(10);
  auto second = ok(replay_outbox(*store, "chat", again));
  EXPECT_EQ(second.imported, 2u);
  EXPECT_TRUE(second.set_aside.empty());
}

}  // namespace
}  // namespace tessarin::sync
