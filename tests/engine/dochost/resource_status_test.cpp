// The resources report of SyncStatus: each open document counted once for
// each reason that holds it, a document with an admitted client never
// counted as waiting, the waiting age never negative, and the members in
// their order.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/dochost/resource_status.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using testing::HostTest;

struct ResourceStatus : HostTest {};

TEST_F(ResourceStatus, EachReasonCountsTheDocumentsItHoldsAndWaitingNeverOverlapsConnected) {
  auto host = make_host();
  struct Case {
    const char* chat;
    bool active, wanted, failed;
    std::uint64_t writers;
    std::int64_t last_used_ms;
  };
  // Now is 10,000 ms on the wall.
  const Case cases[] = {
      {"idle", false, false, false, 0, 9'000},
      {"connected-and-wanted", true, true, false, 0, 1'000},  // connections only
      {"waiting-old", false, true, false, 0, 2'500},          // age 7,500
      {"waiting-future", false, true, false, 0, 50'000},      // clock went back: age 0
      {"failed-writer", false, false, true, 2, 9'000},
  };
  std::vector<std::shared_ptr<OpenChat>> chats;
  for (const auto& c : cases) {
    auto chat = open(*host, c.chat);
    ASSERT_TRUE(chat);
    chat->sync_active = c.active;
    chat->sync_wanted = c.wanted;
    chat->storage_failed = c.failed;
    chat->writer_count = c.writers;
    chat->last_used_ms = c.last_used_ms;
    chats.push_back(chat);
  }
  auto r = count_resources(chats, 10'000);
  EXPECT_EQ(r.open_documents, 5u);
  EXPECT_EQ(r.active_client_limit, 28u);
  EXPECT_EQ(r.waiting_documents, 2u);
  EXPECT_EQ(r.oldest_waiting_access_age_ms, 7'500u);
  EXPECT_EQ(r.retained_by.connections, 1u);
  EXPECT_EQ(r.retained_by.writers, 1u);
  EXPECT_EQ(r.retained_by.storage_failures, 1u);
  EXPECT_EQ(r.retained_by.views, 0u);

  // A queue watcher is a view; a failed document being watched counts in both.
  {
    auto sub = host->subscribe_queue(*chats[4]);
    auto watched = count_resources(chats, 10'000);
    EXPECT_EQ(watched.retained_by.views, 1u);
    EXPECT_EQ(watched.retained_by.storage_failures, 1u);
  }

  // Nothing open: every count is 0.
  auto none = count_resources({}, 10'000);
  EXPECT_EQ(none.open_documents + none.waiting_documents + none.oldest_waiting_access_age_ms, 0u);
  EXPECT_EQ(json::write(json::to_value(none.retained_by)),
            R"({"views":0,"writers":0,"storageFailures":0,"connections":0})");
  rt::block_on(runtime, host->shutdown());
}

TEST_F(ResourceStatus, TheWholeReportKeepsItsMemberOrderAndCountsTheStoresRows) {
  auto host = make_host();
  (void)open(*host, "c1");
  ASSERT_TRUE(store->schedule_job("c1", "wake"));
  auto got = rt::block_on(runtime, resource_status(host));
  ASSERT_TRUE(got);
  const auto& report = *got;
  const auto text = json::write(json::to_value(report));
  EXPECT_TRUE(text.starts_with(R"({"budget":{"sockets":)")) << text;
  std::size_t at = 0;
  for (const char* key : {"\"socketLimit\"", "\"dials\"", "\"dialLimit\"", "\"http\"", "\"httpLimit\"", "\"waiting\"",
                          "\"socketWaiting\"", "\"resourcePaused\"", "\"activeClientLimit\":28", "\"openDocuments\":1",
                          "\"waitingDocuments\"", "\"documentLoads\"", "\"oldestWaitingAccessAgeMs\"", "\"retainedBy\"",
                          "\"openFileDescriptors\"", "\"fileDescriptorLimit\"", "\"durable\":{\"pendingBatches\":"}) {
    const auto next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " after " << at << " in " << text;
    at = next;
  }
  EXPECT_NE(text.find(R"("pendingJobs":1})"), std::string::npos) << text;
  EXPECT_GT(report.open_file_descriptors.value_or(0), 0u);
  EXPECT_GT(report.file_descriptor_limit.value_or(0), 0u);
  rt::block_on(runtime, host->shutdown());
}

}  // namespace
}  // namespace tessarin::engine::dochost
