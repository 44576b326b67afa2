// The account-wide reconcile sweep and the device room's nudge hook that
// starts it: which chats get "wake" jobs, in what batches, and when the
// sweep ends or starts over.
#include <gtest/gtest.h>

#include "engine/chat_rooms/nudge_admission.hpp"
#include "engine/chat_rooms/reconcile_sweep.hpp"
#include "engine/support.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

registry::Chat chat(std::string id, std::string device) {
  registry::Chat c;
  c.id = std::move(id);
  c.device_id = std::move(device);
  return c;
}

std::string id_of(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "c%03d", i);
  return text;
}

TEST(ReconcileSweep, BatchesAreThisDevicesChatsAfterTheCursorInByteOrder) {
  const std::vector<registry::Chat> chats{chat("b", "here"), chat("a", "here"), chat("B", "here"),
                                          chat("c", "there"), chat("ab", "here"), chat("a", "here")};
  struct Case {
    std::string after;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"", {"B", "a", "ab", "b"}},  // upper case sorts first; a duplicate row counts once
      {"a", {"ab", "b"}},
      {"ab", {"b"}},
      {"b", {}},
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reconcile_batch(chats, "here", c.after), c.want) << "after " << c.after;
  EXPECT_TRUE(reconcile_batch(chats, "", "").empty());

  std::vector<registry::Chat> many;
  for (int i = 40; i > 0; --i) many.push_back(chat(id_of(i), "here"));
  const auto first = reconcile_batch(many, "here", "");
  ASSERT_EQ(first.size(), reconcile_batch_size);
  EXPECT_EQ(first.front(), id_of(1));
  EXPECT_EQ(first.back(), id_of(32));
}

struct ReconcileJob : ::testing::Test {
  engine::testing::TempDir dir;
  std::shared_ptr<sync::DocsStore> store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  workspace::ChatList chats;

  ReconcileJob() {
    std::vector<registry::Chat> list;
    for (int i = 1; i <= 35; ++i) list.push_back(chat(id_of(i), "here"));
    list.push_back(chat("elsewhere", "there"));
    chats = std::make_shared<const workspace::RecordList<registry::Chat>>(std::move(list));
  }
  bool woken(const std::string& id) {
    auto v = store->job_version(id, sync::DocsStore::job_wake);
    return v && v->has_value();
  }
  std::string cursor() {
    auto job = store->read_reconcile_job();
    return job && *job ? (*job)->cursor : "(none)";
  }
};

TEST_F(ReconcileJob, ANudgeForTheAccountWakesEveryHostedChatInBatchesThenEnds) {
  // Without a job the sweep does nothing.
  EXPECT_FALSE(reconcile_step(*store, chats, "here"));
  EXPECT_FALSE(woken(id_of(1)));

  NudgeAdmission nudge(store);
  ASSERT_TRUE(nudge("*"));
  EXPECT_EQ(cursor(), "");

  ASSERT_TRUE(reconcile_step(*store, chats, "here"));
  EXPECT_EQ(cursor(), id_of(32));
  EXPECT_TRUE(woken(id_of(1)));
  EXPECT_TRUE(woken(id_of(32)));
  EXPECT_FALSE(woken(id_of(33)));

  ASSERT_TRUE(reconcile_step(*store, chats, "here"));
  EXPECT_EQ(cursor(), id_of(35));
  EXPECT_TRUE(woken(id_of(35)));
  EXPECT_FALSE(woken("elsewhere"));  // hosted by another device

  // Nothing after the cursor: the job ends, and the wake jobs stay for the
  // admission to serve.
  ASSERT_TRUE(reconcile_step(*store, chats, "here"));
  EXPECT_EQ(cursor(), "(none)");
  EXPECT_FALSE(reconcile_step(*store, chats, "here"));
  EXPECT_TRUE(woken(id_of(1)));
  auto page = store->durable_work_page("", 64);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 35u);
}

TEST_F(ReconcileJob, ANewNudgeMidSweepStartsItOverFromTheFirstChat) {
  NudgeAdmission nudge(store);
  ASSERT_TRUE(nudge("*"));
  ASSERT_TRUE(reconcile_step(*store, chats, "here"));
  EXPECT_EQ(cursor(), id_of(32));
  // Served meanwhile.
  auto v1 = store->job_version(id_of(1), sync::DocsStore::job_wake);
  ASSERT_TRUE(v1 && *v1);
  ASSERT_TRUE(store->finish_job(id_of(1), sync::DocsStore::job_wake, **v1));
  ASSERT_FALSE(woken(id_of(1)));

  ASSERT_TRUE(nudge("*"));
  EXPECT_EQ(cursor(), "");
  ASSERT_TRUE(reconcile_step(*store, chats, "here"));
  EXPECT_TRUE(woken(id_of(1)));
  EXPECT_EQ(cursor(), id_of(32));
}

TEST_F(ReconcileJob, ANudgeForOneChatIsAWakeJobForThatIdOnly) {
  NudgeAdmission nudge(store);
  auto sink = nudge.sink();
  for (const std::string id : {"c1", "**", "*x"}) {
    ASSERT_TRUE(sink(id)) << id;
    EXPECT_TRUE(woken(id)) << id;
  }
  auto job = store->read_reconcile_job();
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->has_value());
  // A second nudge gives the job a newer version: a serve of the old one
  // does not remove it.
  auto before = store->job_version("c1", sync::DocsStore::job_wake);
  ASSERT_TRUE(sink("c1"));
  auto after = store->job_version("c1", sync::DocsStore::job_wake);
  ASSERT_TRUE(before && *before && after && *after);
  EXPECT_GT(**after, **before);
  ASSERT_TRUE(store->finish_job("c1", sync::DocsStore::job_wake, **before));
  EXPECT_TRUE(woken("c1"));
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
