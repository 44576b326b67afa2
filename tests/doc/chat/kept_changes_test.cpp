// A caller's changes kept before they are made: within a keep scope every
// writing operation of the scope's thread commits only once the keeper took
// its update, one the keeper refuses leaves nothing behind, and another
// thread's operations are not the scope's.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

QueuedMessageEntry entry(std::string id) {
  QueuedMessageEntry e;
  e.id = std::move(id);
  e.request.prompt = "text of " + e.id;
  e.issued_by = "u";
  e.issued_at = 7;
  return e;
}

std::string queue_ids(const ChatDoc& doc) {
  std::string out;
  for (const auto& e : doc.read_queue()) out += (out.empty() ? "" : " ") + e.id;
  return out;
}

TEST(ChatDocKeptChanges, AnOperationCommitsOnlyWhatItsKeeperTook) {
  auto doc = *ChatDoc::init_meta("c");
  std::vector<std::vector<std::uint8_t>> published, kept;
  auto sub = doc->document().subscribe_local_update(
      [&](std::span<const std::uint8_t> u) { published.emplace_back(u.begin(), u.end()); });
  bool refuse = false;
  {
    auto scope = doc->keep_changes([&](std::span<const std::uint8_t> u) -> Result<void> {
      kept.emplace_back(u.begin(), u.end());
      if (refuse) return fail(Error::store("no room"));
      return {};
    });
    ASSERT_TRUE(doc->append_queued_message(entry("a")));
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published.back(), kept.back());

    refuse = true;
    auto refused = doc->append_queued_message(entry("b"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Store);
    EXPECT_EQ(refused.error().message(), "store: no room");
    EXPECT_EQ(queue_ids(*doc), "a");
    EXPECT_EQ(published.size(), 1u);

    // Another thread's operation is not the scope's.
    std::thread([&] { ASSERT_TRUE(doc->append_queued_message(entry("c"))); }).join();
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(published.size(), 2u);
  }
  // Past the scope nothing is asked.
  ASSERT_TRUE(doc->append_queued_message(entry("d")));
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(queue_ids(*doc), "a c d");
}

}  // namespace
}  // namespace tessarin::doc
